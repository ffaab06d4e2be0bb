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

// A host path as plxce's command line takes it (backslashes).
std::string ToolPath(std::string strPath) {
    std::replace(strPath.begin(), strPath.end(), '/', '\\');
    return strPath;
}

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
        std::vector<std::string> argv = {PlxcePath(), pszMode, "-nor", strDestination};
        if (fAsNobody && geteuid() == 0) {
            argv.insert(argv.begin(), {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
        }
        return RunProcess(argv, Options("", UnitEnv(m_unit.Device())));
    }
    UnitDisk m_unit;
    int m_fdSocket = -1;
    std::string m_strMounted;
};

struct Destination {
    const char* pszName;
    std::string strPath;  // the destination, in the test's folder
    std::string strLine;  // the start of the line on standard error, after "plxce: "
};

TEST_F(CaptureDestinations, WhatIsNoNewOrRegularFileIsRefusedBeforeTheCapture) {
    const std::string strVictim = m_dir.File("victim.img");
    ASSERT_EQ(mkfifo(m_dir.File("fifo.img").c_str(), 0644), 0);
    ASSERT_TRUE(MakeSocket(m_dir.File("socket.img")));
    ASSERT_EQ(symlink(strVictim.c_str(), m_dir.File("link.img").c_str()), 0);
    ASSERT_EQ(symlink(m_dir.File("nowhere.img").c_str(), m_dir.File("dangling.img").c_str()), 0);
    ASSERT_EQ(symlink(strVictim.c_str(), m_dir.File("beside-link.img.partial").c_str()), 0);
    ASSERT_EQ(link(strVictim.c_str(), m_dir.File("beside-hard.img.partial").c_str()), 0);
    const std::string strWriting = ": cannot be opened for writing: ";
    std::vector<Destination> cases = {
        {"FIFO", m_dir.File("fifo.img"), m_dir.File("fifo.img") + strWriting + "it is a FIFO, not a regular file"},
        {"socket", m_dir.File("socket.img"),
         m_dir.File("socket.img") + strWriting + "it is a socket, not a regular file"},
        {"link to a file", m_dir.File("link.img"), m_dir.File("link.img") + strWriting + "it is a symbolic link"},
        {"dangling link", m_dir.File("dangling.img"),
         m_dir.File("dangling.img") + strWriting + "it is a symbolic link"},
        {"link beside", m_dir.File("beside-link.img"),
         m_dir.File("beside-link.img.partial") + strWriting + "it is a symbolic link"},
        {"hard link beside", m_dir.File("beside-hard.img"),
         m_dir.File("beside-hard.img.partial") + strWriting + "it has 1 other name(s) (hard links)"},
    };
    // A character device: one made here as root, else the system's null device.
    std::string strCharacter = "/dev/null";
    if (geteuid() == 0 && mknod(m_dir.File("null.img").c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0) {
        strCharacter = m_dir.File("null.img");
    }
    cases.push_back({"character device", strCharacter, strCharacter + strWriting + "it is a character device"});
    // A block device: a loop device over a file of the test, as root.
    WriteFileBytes(m_dir.File("backing.img"), std::vector<uint8_t>(1 << 20, 0x42));
    LoopDevice loop(m_dir.File("backing.img"));
    if (!loop.Device().empty()) {
        cases.push_back({"block device", loop.Device(), loop.Device() + strWriting + "it is a block device"});
    }
    const std::map<std::string, std::string> before = Snapshot(m_dir.Path());
    for (const char* pszMode : {"-flatcopy", "-imgcopy"}) {
        for (const Destination& c : cases) {
            SCOPED_TRACE(std::string(pszMode) + " into a " + c.pszName);
            ProcessResult r = Capture(pszMode, ToolPath(c.strPath));
            const bool fFlat = std::string(pszMode) == "-flatcopy";
            EXPECT_EQ(r.nExitCode, fFlat ? 3 : 255) << r.strStdout;
            const std::string strUnit =
                fFlat ? "***ERROR*** Failed to open image file (" + ToolPath(c.strPath) + ") for write!\n"
                      : "***ERROR*** Couldn't open target PLX file...\r\n";
            EXPECT_NE(r.strStdout.find(strUnit), std::string::npos) << r.strStdout;
            EXPECT_EQ(r.strStdout.find("% completed."), std::string::npos) << "refused before the capture";
            EXPECT_EQ(WithoutRunDescription(r.strStderr).rfind("plxce: " + c.strLine, 0), 0u) << r.strStderr;
            EXPECT_EQ(LineCount(WithoutRunDescription(r.strStderr)), 1) << r.strStderr;
            EXPECT_EQ(Snapshot(m_dir.Path()), before) << "something in the folder changed";
        }
    }
    struct stat st;
    EXPECT_EQ(stat("/dev/null", &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
    if (loop.Device().empty()) GTEST_SKIP() << "the block device: " << loop.Why();
}

// A folder the capture may not write in, and a file system that fills up:
// refused before the capture with the cause, or failing with it; an earlier
// image at the path stays as it was, and nothing else changes.
TEST_F(CaptureDestinations, AReadOnlyFolderOrAFullFileSystemFailsWithItsCause) {
    ASSERT_EQ(chmod(m_dir.Path().c_str(), 0755), 0);  // reachable for the run as nobody
    ASSERT_EQ(chmod(m_unit.strPath.c_str(), 0644), 0);
    const std::string strFolder = m_dir.File("read-only");
    ASSERT_EQ(mkdir(strFolder.c_str(), 0555), 0);
    for (const char* pszMode : {"-flatcopy", "-imgcopy"}) {
        SCOPED_TRACE(std::string(pszMode) + " into a read-only folder");
        ProcessResult r = Capture(pszMode, ToolPath(strFolder + "/new.img"), true);
        EXPECT_NE(r.nExitCode, 0) << r.strStdout;
        EXPECT_EQ(r.strStdout.find("% completed."), std::string::npos);
        EXPECT_EQ(WithoutRunDescription(r.strStderr), "plxce: " + strFolder + "/new.img.partial: cannot be created: permission denied\n");
        EXPECT_EQ(Snapshot(strFolder), (std::map<std::string, std::string>{}));
    }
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
        ProcessResult r = Capture(pszMode, ToolPath(strFull + "/unit.img"));
        EXPECT_NE(r.nExitCode, 0) << r.strStdout;
        EXPECT_EQ(r.strStdout.find("successfully"), std::string::npos) << r.strStdout;
        EXPECT_NE(r.strStderr.find("plxce: " + strFull + "/unit.img.partial: not written: its file system is full\n"),
                  std::string::npos)
            << r.strStderr;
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
