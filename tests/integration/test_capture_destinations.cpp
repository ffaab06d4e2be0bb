// Where plxce's captures may write their image: a new regular file, or an
// existing one replaced by a rename, and nothing else. Each destination of
// the table (a character device, a block device, a FIFO, a socket, a link to
// a file, a dangling link, a link or a hard link where the image is written
// beside its path, a read-only folder, a full file system) is refused
// before the capture starts, or fails with the destination's cause; the
// unit's own text and code are on standard output, one line on standard
// error names the path and the cause, and nothing in the folder changes:
// no node is replaced, no other file is written.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "image/image_header.h"
#include "tests/support/capture_fixture.h"
#include "tests/support/loop_device.h"
#include "tests/support/plxce_run.h"
#include "tests/support/tempdir.h"
#include "tests/support/wine.h"

using namespace testsupport;

namespace {

// What a folder holds, name by name: the kind, a link's target, a file's
// bytes (as text, to compare).
std::map<std::string, std::string> Snapshot(const std::string& strFolder) {
    std::map<std::string, std::string> items;
    ProcessResult ls = RunProcess({"find", strFolder, "-mindepth", "1", "-maxdepth", "1", "-printf", "%f\\n"});
    size_t nStart = 0;
    for (size_t nEnd; (nEnd = ls.strStdout.find('\n', nStart)) != std::string::npos; nStart = nEnd + 1) {
        const std::string strName = ls.strStdout.substr(nStart, nEnd - nStart);
        const std::string strPath = strFolder + "/" + strName;
        struct stat st;
        if (lstat(strPath.c_str(), &st) != 0) continue;
        std::string& item = items[strName];
        item = std::to_string(st.st_mode & S_IFMT) + " " + std::to_string(st.st_nlink);
        if (S_ISLNK(st.st_mode)) {
            char sz[4096] = {};
            item +=
                " -> " +
                std::string(sz, static_cast<size_t>(std::max<ssize_t>(0, readlink(strPath.c_str(), sz, sizeof(sz)))));
        } else if (S_ISREG(st.st_mode)) {
            const std::vector<uint8_t> bytes = ReadFileBytes(strPath);
            item += " " + std::to_string(std::hash<std::string>()(std::string(bytes.begin(), bytes.end())));
        }
    }
    return items;
}

// A path of the test's as plxce's command line takes it on both builds:
// with backslashes (a path on Wine's drive Z:, the current one, on Win32).
std::string ArgumentPath(std::string strPath) {
    std::replace(strPath.begin(), strPath.end(), '/', '\\');
    return strPath;
}

struct Destination {
    const char* pszName;
    std::string strPath;  // the destination, in the test's folder
    std::string strLine;  // the start of the line on standard error, after "plxce: "
};

// A path of the test's as the port's lines name it: as the Linux port
// resolves it, or as the Win32 port was given it.
std::string Named(const std::string& strPath) { return TestingWin32() ? ArgumentPath(strPath) : strPath; }

class CaptureDestinations : public PlxceTest {
  protected:
    void SetUp() override {
        m_unit = MakeCaptureSource(m_dir.File("unit.img"), 4, 40);
        WriteFileBytes(m_dir.File("victim.img"), std::vector<uint8_t>(4096, 0x76));
    }
    void TearDown() override {
        if (m_fdSocket >= 0) close(m_fdSocket);
        if (!m_strMounted.empty()) RunProcess({"umount", m_strMounted});
    }
    bool MakeSocket(const std::string& strPath) {
        m_fdSocket = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        if (m_fdSocket < 0 || strPath.size() >= sizeof(address.sun_path)) return false;
        memcpy(address.sun_path, strPath.c_str(), strPath.size());
        return bind(m_fdSocket, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    }
    // A capture as the one who runs the test, or as nobody where the test
    // runs as root (for whom no folder is read-only).
    ProcessResult Capture(const char* pszMode, const std::string& strDestination, bool fAsNobody = false) {
        ProcessOptions options = Options("", UnitEnv(m_unit.Device()));
        if (fAsNobody && geteuid() == 0)
            options.launcher = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
        return RunPlxce({pszMode, "-nor", strDestination}, options);
    }
    // Both captures into each destination are refused before they start: the
    // unit's own text and code, the one line about the destination, and
    // nothing in the test's folder changed.
    void ExpectEveryCaptureRefused(const std::vector<Destination>& cases, const std::string& strFolder) {
        const std::map<std::string, std::string> before = Snapshot(strFolder);
        for (const char* pszMode : {"-flatcopy", "-imgcopy"}) {
            for (const Destination& c : cases) {
                SCOPED_TRACE(std::string(pszMode) + " into a " + c.pszName);
                ProcessResult r = Capture(pszMode, ArgumentPath(c.strPath));
                const bool fFlat = std::string(pszMode) == "-flatcopy";
                EXPECT_EQ(r.nExitCode, fFlat ? 3 : 255) << r.strStdout;
                const std::string strUnit =
                    fFlat ? "***ERROR*** Failed to open image file (" + ArgumentPath(c.strPath) + ") for write!\n"
                          : "***ERROR*** Couldn't open target PLX file...\r\n";
                EXPECT_NE(r.strStdout.find(strUnit), std::string::npos) << r.strStdout;
                EXPECT_EQ(r.strStdout.find("% completed."), std::string::npos) << "refused before the capture";
                EXPECT_EQ(WithoutRunDescription(r.strStderr).rfind("plxce: " + c.strLine, 0), 0u) << r.strStderr;
                EXPECT_EQ(LineCount(WithoutRunDescription(r.strStderr)), 1) << r.strStderr;
                EXPECT_EQ(Snapshot(strFolder), before) << "something in the folder changed";
            }
        }
    }
    UnitDisk m_unit;
    int m_fdSocket = -1;
    std::string m_strMounted;
};

// What is no regular file, and a file of more names than one. The Win32
// port knows a FIFO and a device as what is not a file on a disk; Wine does
// not open a Unix socket at all (ERROR_NO_SUCH_DEVICE), which the port names
// with the system's text for it.
TEST_F(CaptureDestinations, WhatIsNoNewOrRegularFileIsRefusedBeforeTheCapture) {
    const bool fWin32 = TestingWin32();
    const std::string strVictim = m_dir.File("victim.img");
    ASSERT_EQ(mkfifo(m_dir.File("fifo.img").c_str(), 0644), 0);
    ASSERT_TRUE(MakeSocket(m_dir.File("socket.img")));
    ASSERT_EQ(link(strVictim.c_str(), m_dir.File("beside-hard.img.partial").c_str()), 0);
    const std::string strWriting = ": cannot be opened for writing: ";
    const std::string strNoDiskFile = strWriting + "it is not a regular file (a pipe, a console or a device)";
    std::vector<Destination> cases = {
        {"FIFO", m_dir.File("fifo.img"),
         Named(m_dir.File("fifo.img")) + (fWin32 ? strNoDiskFile : strWriting + "it is a FIFO, not a regular file")},
        {"socket", m_dir.File("socket.img"),
         Named(m_dir.File("socket.img")) + (fWin32 ? strWriting : strWriting + "it is a socket, not a regular file")},
        {"hard link beside", m_dir.File("beside-hard.img"),
         Named(m_dir.File("beside-hard.img.partial")) + strWriting + "it has 1 other name(s) (hard links)"},
    };
    // A character device: one made here as root, else the system's null device.
    std::string strCharacter = "/dev/null";
    if (geteuid() == 0 && mknod(m_dir.File("null.img").c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0) {
        strCharacter = m_dir.File("null.img");
    }
    cases.push_back({"character device", strCharacter,
                     Named(strCharacter) + (fWin32 ? strNoDiskFile : strWriting + "it is a character device")});
    // A block device: a loop device over a file of the test, as root.
    WriteFileBytes(m_dir.File("backing.img"), std::vector<uint8_t>(1 << 20, 0x42));
    LoopDevice loop(m_dir.File("backing.img"));
    if (!loop.Device().empty()) {
        cases.push_back(
            {"block device", loop.Device(),
             Named(loop.Device()) + strWriting + (fWin32 ? "it is not a regular file" : "it is a block device")});
    }
    ExpectEveryCaptureRefused(cases, m_dir.Path());
    struct stat st;
    EXPECT_EQ(stat("/dev/null", &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
    if (loop.Device().empty()) GTEST_SKIP() << "the block device: " << loop.Why();
}

// A symbolic link at the path or beside it, to a file or to nothing, is
// neither followed nor replaced.
TEST_F(CaptureDestinations, ALinkAtThePathOrBesideItIsRefusedNotFollowed) {
    PLXCE_SKIP_ON_WIN32(
        "Wine takes a Unix symbolic link for the file it leads to (a Windows link is a reparse "
        "point, which only a real Windows makes)");
    const std::string strVictim = m_dir.File("victim.img");
    ASSERT_EQ(symlink(strVictim.c_str(), m_dir.File("link.img").c_str()), 0);
    ASSERT_EQ(symlink(m_dir.File("nowhere.img").c_str(), m_dir.File("dangling.img").c_str()), 0);
    ASSERT_EQ(symlink(strVictim.c_str(), m_dir.File("beside-link.img.partial").c_str()), 0);
    const std::string strLink = ": cannot be opened for writing: it is a symbolic link";
    ExpectEveryCaptureRefused(
        {
            {"link to a file", m_dir.File("link.img"), m_dir.File("link.img") + strLink},
            {"dangling link", m_dir.File("dangling.img"), m_dir.File("dangling.img") + strLink},
            {"link beside", m_dir.File("beside-link.img"), m_dir.File("beside-link.img.partial") + strLink},
        },
        m_dir.Path());
}

// A folder the capture may not write in: refused before the capture with
// the cause, and nothing made there.
TEST_F(CaptureDestinations, AReadOnlyFolderRefusesTheCaptureWithItsCause) {
    PLXCE_SKIP_ON_WIN32(
        "the capture runs as another user, and Wine runs only in a prefix its user owns (the tests' "
        "prefix is the tester's)");
    ASSERT_EQ(chmod(m_dir.Path().c_str(), 0755), 0);  // reachable for the run as nobody
    ASSERT_EQ(chmod(m_unit.strPath.c_str(), 0644), 0);
    const std::string strFolder = m_dir.File("read-only");
    ASSERT_EQ(mkdir(strFolder.c_str(), 0555), 0);
    for (const char* pszMode : {"-flatcopy", "-imgcopy"}) {
        SCOPED_TRACE(std::string(pszMode) + " into a read-only folder");
        ProcessResult r = Capture(pszMode, ArgumentPath(strFolder + "/new.img"), true);
        EXPECT_NE(r.nExitCode, 0) << r.strStdout;
        EXPECT_EQ(r.strStdout.find("% completed."), std::string::npos);
        EXPECT_EQ(WithoutRunDescription(r.strStderr),
                  "plxce: " + strFolder + "/new.img.partial: cannot be created: permission denied\n");
        EXPECT_EQ(Snapshot(strFolder), (std::map<std::string, std::string>{}));
    }
}

// A file system that fills up: the capture fails with the cause; an
// earlier image at the path stays as it was, and nothing else changes.
TEST_F(CaptureDestinations, AFullFileSystemFailsTheCaptureWithItsCause) {
    if (geteuid() != 0) GTEST_SKIP() << "the full file system: mounting a small tmpfs needs root";
    const std::string strFull = m_dir.File("full");
    ASSERT_EQ(mkdir(strFull.c_str(), 0755), 0);
    ASSERT_EQ(RunProcess({"mount", "-t", "tmpfs", "-o", "size=256k", "tmpfs", strFull}).nExitCode, 0);
    m_strMounted = strFull;
    const std::vector<uint8_t> earlier(4096, 0xE1);
    WriteFileBytes(strFull + "/unit.img", earlier);
    const std::vector<uint8_t> unitBefore = ReadFileBytes(m_unit.strPath);
    for (const char* pszMode : {"-flatcopy", "-imgcopy"}) {
        SCOPED_TRACE(std::string(pszMode) + " onto a full file system");
        ProcessResult r = Capture(pszMode, ArgumentPath(strFull + "/unit.img"));
        EXPECT_NE(r.nExitCode, 0) << r.strStdout;
        EXPECT_EQ(r.strStdout.find("successfully"), std::string::npos) << r.strStdout;
        EXPECT_NE(r.strStderr.find("plxce: " + Named(strFull + "/unit.img.partial") +
                                   ": not written: its file system is full\n"),
                  std::string::npos)
            << r.strStderr << r.strStdout;
        EXPECT_EQ(ReadFileBytes(strFull + "/unit.img"), earlier);
        EXPECT_EQ(ReadFileBytes(m_unit.strPath), unitBefore);
        // What a failed flat capture leaves beside the path is refused by
        // every reader; a failed compact capture leaves nothing.
        struct stat st;
        if (lstat((strFull + "/unit.img.partial").c_str(), &st) == 0) {
            ASSERT_EQ(std::string(pszMode), "-flatcopy");
            const std::vector<uint8_t> partial = ReadFileBytes(strFull + "/unit.img.partial");
            ASSERT_GE(partial.size(), IMAGE_HEADER_BYTES);
            EXPECT_FALSE(ImageHeaderValid(partial.data()));
            remove((strFull + "/unit.img.partial").c_str());
        }
    }
}

// A file an earlier flat capture left beside the path (its placeholder
// header) is replaced by the next capture, which succeeds.
TEST_F(CaptureDestinations, WhatAFailedCaptureLeftBesideThePathIsReplaced) {
    WriteFileBytes(m_dir.File("again.img.partial"), std::vector<uint8_t>(8192, 0));
    for (const char* pszMode : {"-flatcopy", "-imgcopy"}) {
        SCOPED_TRACE(pszMode);
        ProcessResult r = Capture(pszMode, "again.img");
        EXPECT_EQ(r.nExitCode, 0) << r.strStdout << r.strStderr;
        EXPECT_EQ(WithoutRunDescription(r.strStderr), "");
        const std::vector<uint8_t> image = ReadFileBytes(m_dir.File("again.img"));
        ASSERT_GE(image.size(), IMAGE_HEADER_BYTES);
        EXPECT_TRUE(ImageHeaderValid(image.data()));
        struct stat st;
        EXPECT_NE(lstat(m_dir.File("again.img.partial").c_str(), &st), 0);
        WriteFileBytes(m_dir.File("again.img.partial"), std::vector<uint8_t>(512, 0));
    }
}

}  // namespace
