// plxce-image.exe, the x86-64 Windows build, under Wine: every subcommand
// that reads images gives what the Linux build gives on the same files; a
// capture is byte for byte the Linux build's; write lays one image onto
// three disk files at once, each judged by the Linux build's verify,
// fsck.fat and mtools; and a disk file one run holds is refused at once to
// a second run, plxce-image.exe's or plxce.exe's, naming the holder, while
// the first's disk comes out sound. The station checks its image once and
// waits (Wine enumerates no whole disk, so none arrives) until Ctrl+C.
// Skipped by name without the Windows build (PLXCE_WIN64_BUILD), wine or
// 64-bit Wine.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "tests/imagetool/imagetool_fixture.h"
#include "tests/imagetool/written_disks.h"
#include "tests/support/wine.h"

using namespace testsupport;

namespace {

constexpr uint64_t kMiB = 1ull << 20;

std::string ImageToolExe() { return Win64BuildDir() + "/imagetool/plxce-image.exe"; }

// Wine's console on a terminal draws text with cursor controls between the
// characters and blanks: the text alone, without controls or blanks.
std::string BareText(const std::string& strTerminal) {
    const std::string strPlain = std::regex_replace(strTerminal, std::regex("\x1b\\[[0-9;?]*[A-Za-z]"), "");
    std::string strBare;
    for (char c : strPlain) {
        if (c != ' ' && c != '\r' && c != '\n') strBare += c;
    }
    return strBare;
}

// The process of plxce-image.exe itself that runs in strDir, or -1: Wine
// starts an x86-64 program through start.exe, which passes no Ctrl+C on,
// so a signal meant for the program goes to its own process.
pid_t ImageToolProcessIn(const std::string& strFolder) {
    char szDir[PATH_MAX];
    if (!realpath(strFolder.c_str(), szDir)) return -1;
    const std::string strDir = szDir;
    pid_t found = -1;
    DIR* pProc = opendir("/proc");
    while (dirent* pEntry = pProc ? readdir(pProc) : nullptr) {
        const std::string strPid = pEntry->d_name;
        if (strPid.find_first_not_of("0123456789") != std::string::npos) continue;
        char szCwd[PATH_MAX];
        const ssize_t n = readlink(("/proc/" + strPid + "/cwd").c_str(), szCwd, sizeof(szCwd) - 1);
        if (n <= 0 || std::string(szCwd, static_cast<size_t>(n)) != strDir) continue;
        std::ifstream cmdline("/proc/" + strPid + "/cmdline");
        std::string strProgram;
        std::getline(cmdline, strProgram, '\0');
        const std::string strName = "plxce-image.exe";
        if (strProgram.size() >= strName.size() &&
            strProgram.compare(strProgram.size() - strName.size(), strName.size(), strName) == 0 &&
            strProgram.find("start.exe") == std::string::npos) {
            found = static_cast<pid_t>(std::stol(strPid));
        }
    }
    if (pProc) closedir(pProc);
    return found;
}

class ImageToolWine : public ::testing::Test {
  protected:
    void SetUp() override {
        const std::string strWhy = Wine64Unavailable();
        if (!strWhy.empty()) GTEST_SKIP() << strWhy;
        m_unit = MakeCaptureSource(m_dir.File("unit.img"), 4, 60);
        m_expected = CapturedTree(ReadVolumeTree(m_unit.strPath, m_unit.Offset()));
    }
    ProcessOptions Options() const {
        ProcessOptions options;
        options.strWorkDir = m_dir.Path();
        options.env["PLXCE_LOCAL_TIME"] = CAPTURE_TIME;
        options.env["TZ"] = "UTC";
        return options;
    }
    ProcessResult Windows(const std::vector<std::string>& args) const {
        return RunWineProgram(ImageToolExe(), args, Options());
    }
    ProcessResult Linux(const std::vector<std::string>& args) const { return RunPlxceImage(args, Options()); }
    // A fresh sparse disk file of qwBytes in the test's folder; its path.
    std::string BlankDisk(const std::string& strName, uint64_t qwBytes) const {
        const std::string strPath = m_dir.File(strName);
        unlink(strPath.c_str());
        MakeSparseFile(strPath, qwBytes);
        return strPath;
    }
    // The image on the disk as the Linux build's verify reads it, and its
    // volume as fsck.fat and mtools read it.
    void ExpectWritten(const std::string& strImage, const std::string& strDisk) const {
        const ProcessResult verify = Linux({"verify", strImage, strDisk});
        EXPECT_EQ(verify.nExitCode, 0) << strDisk << ": " << verify.strStdout << verify.strStderr;
        ExpectDiskHolds(strDisk, m_expected);
    }
    TempDir m_dir;
    UnitDisk m_unit;
    std::vector<TreeItem> m_expected;
};

TEST_F(ImageToolWine, ReadsCapturesAndWritesAsTheLinuxBuildDoes) {
    const ProcessResult capture = Windows({"capture", "unit.img", "win.plx"});
    ASSERT_EQ(capture.nExitCode, 0) << capture.strStderr;
    ASSERT_EQ(Linux({"capture", "unit.img", "linux.plx"}).nExitCode, 0);
    EXPECT_EQ(ReadFileBytes(m_dir.File("win.plx")), ReadFileBytes(m_dir.File("linux.plx")));
    // Its sum, by the system's SHA-256, is sha256sum's.
    const std::vector<uint8_t> sum = ReadFileBytes(m_dir.File("win.plx.sha256"));
    EXPECT_EQ(std::string(sum.begin(), sum.end()), Sha256sum(m_dir.File("win.plx")) + "  win.plx\n");

    // The same words and exit codes on the same files.
    const std::vector<std::vector<std::string>> readings = {
        {"info", "win.plx"},
        {"info", "unit.img"},
        {"check", "win.plx"},
        {"ls", "win.plx", "-l"},
        {"verify", "win.plx", "unit.img"},
        {"info", "win.plx", "--json"},
        {"check", "missing.plx"},
    };
    for (const std::vector<std::string>& args : readings) {
        SCOPED_TRACE(args[0] + " " + args[1]);
        const ProcessResult windows = Windows(args);
        const ProcessResult linux = Linux(args);
        EXPECT_EQ(windows.nExitCode, linux.nExitCode) << windows.strStderr;
        EXPECT_EQ(windows.strStdout, linux.strStdout);
    }

    mkdir(m_dir.File("out").c_str(), 0777);
    const ProcessResult extract = Windows({"extract", "win.plx", "/", "-C", "out"});
    ASSERT_EQ(extract.nExitCode, 0) << extract.strStderr;
    std::vector<TreeItem> extracted;
    ReadHostTree(m_dir.File("out"), "", &extracted);
    EXPECT_EQ(DescribeTreeDifference(m_expected, SortedTree(extracted)), "");

    // One image onto three disk files of three sizes at once.
    const std::vector<std::string> disks = {BlankDisk("a.img", 64 * kMiB), BlankDisk("b.img", 100 * kMiB),
                                            BlankDisk("c.img", 256 * kMiB)};
    const ProcessResult write = Windows({"write", "win.plx", "a.img", "b.img", "c.img", "--yes"});
    ASSERT_EQ(write.nExitCode, 0) << write.strStdout << write.strStderr;
    for (const std::string& strDisk : disks) ExpectWritten("win.plx", strDisk);
}

// A whole disk or a partition named where a disk file is meant, and a disk
// that is no file: refused before anything is opened for writing.
TEST_F(ImageToolWine, WriteRefusesWhatIsNoDiskFile) {
    ASSERT_EQ(Linux({"capture", "unit.img", "unit.plx"}).nExitCode, 0);
    const std::string strDisk = BlankDisk("d.img", 64 * kMiB);
    mkdir(m_dir.File("folder").c_str(), 0777);
    const struct {
        const char* pszDisk;
        const char* pszWhy;
    } rgCases[] = {
        {"folder", "not a disk file or a whole disk"},
        {"nowhere.img", "no such disk or disk file"},
        {"unit.plx", "is the image itself"},
    };
    for (const auto& c : rgCases) {
        SCOPED_TRACE(c.pszDisk);
        const ProcessResult r = Windows({"write", "unit.plx", c.pszDisk, "d.img", "--yes"});
        EXPECT_NE(r.nExitCode, 0);
        EXPECT_NE(r.strStderr.find(c.pszWhy), std::string::npos) << r.strStderr;
    }
    EXPECT_TRUE(Untouched(strDisk));
}

// A name that Windows would take for something else (a device, whatever
// its extension) is no file to extract into: it is skipped and said, and
// the rest is extracted; the Linux build extracts it as a file.
TEST_F(ImageToolWine, ExtractSkipsNamesWindowsTakesForDevices) {
    const std::string strData = m_dir.File("data.txt");
    MakeSparseFile(strData, 0);
    RunMtools({"mcopy", "-i", m_unit.Image(), strData, "::/NUL.TXT"});
    RunMtools({"mcopy", "-i", m_unit.Image(), strData, "::/com1.log"});
    mkdir(m_dir.File("out").c_str(), 0777);
    const ProcessResult r = Windows({"extract", "unit.img", "/", "-C", "out"});
    EXPECT_EQ(r.nExitCode, 1);
    for (const char* pszName : {"/NUL.TXT", "/com1.log"}) {
        EXPECT_NE(r.strStderr.find(std::string(pszName) + ": the name cannot be a file name here; skipped"),
                  std::string::npos)
            << r.strStderr;
    }
    std::vector<TreeItem> extracted;
    ReadHostTree(m_dir.File("out"), "", &extracted);
    const std::vector<TreeItem> unit = ReadVolumeTree(m_unit.strPath, m_unit.Offset());
    std::vector<TreeItem> expected;
    for (const TreeItem& item : unit) {
        if (item.strPath != "NUL.TXT" && item.strPath != "com1.log") expected.push_back(item);
    }
    EXPECT_EQ(DescribeTreeDifference(expected, SortedTree(extracted)), "");
    mkdir(m_dir.File("linux").c_str(), 0777);
    EXPECT_EQ(Linux({"extract", "unit.img", "/", "-C", "linux"}).nExitCode, 0);
}

class ImageToolWineHolds : public ImageToolWine {};

// plxce-image.exe write holds its disk file from the moment it opens it:
// while it waits at its question (on a terminal: script(1) gives Wine one),
// a second plxce-image.exe and a plxce.exe are refused at once, naming it;
// answered, it writes the disk, which comes out sound.
TEST_F(ImageToolWineHolds, ASecondRunOnTheDiskFileOfAWriteIsRefusedNamingIt) {
    ASSERT_EQ(Linux({"capture", "unit.img", "unit.plx"}).nExitCode, 0);
    const std::string strDisk = BlankDisk("held.img", 64 * kMiB);
    const std::string strAnswers = m_dir.File("answers");
    ASSERT_EQ(mkfifo(strAnswers.c_str(), 0600), 0);
    ProcessOptions options = Options();
    AddWineEnvironment(&options);
    ProcessResult second, plxce;
    bool fAsked = false;
    int fdAnswers = -1;
    options.onStart = [&](pid_t) { fdAnswers = open(strAnswers.c_str(), O_WRONLY | O_CLOEXEC); };
    options.onStdout = [&](pid_t, const std::string& strOut) {
        if (fAsked || BareText(strOut).find("onto1disk?[y/N]") == std::string::npos) return;
        fAsked = true;
        second = Windows({"write", "unit.plx", "held.img", "--yes"});
        if (!Win32BuildDir().empty() && WineUnavailable({"plxce.exe"}).empty()) {
            ProcessOptions plxceOptions = Options();
            plxceOptions.env["PLXCE_DSK1"] = WinePath(strDisk);
            plxce = RunWine("plxce.exe", {"-y", "-xb", "-nor", "unit.plx"}, plxceOptions);
        }
        // The console takes a line's end as a carriage return.
        ASSERT_EQ(write(fdAnswers, "y\r", 2), 2);
    };
    // script's own input is the answers, which it types on the terminal.
    const std::string strCommand = "exec script -qfec \"exec wine '" + ImageToolExe() +
                                   "' write unit.plx held.img\" /dev/null <'" + strAnswers + "'";
    const ProcessResult first = RunProcess({"/bin/sh", "-c", strCommand}, options);
    if (fdAnswers >= 0) close(fdAnswers);
    ASSERT_TRUE(fAsked) << BareText(first.strStdout);
    EXPECT_EQ(first.nExitCode, 0) << BareText(first.strStdout);
    EXPECT_NE(second.nExitCode, 0);
    EXPECT_TRUE(std::regex_search(second.strStderr, std::regex("held\\.img: in use by another program: process [0-9]+ "
                                                               "\\(plxce-image\\.exe\\) holds it")))
        << second.strStderr;
    if (plxce.nExitCode >= 0) {
        EXPECT_NE(plxce.nExitCode, 0);
        EXPECT_TRUE(std::regex_search(plxce.strStderr, std::regex("cannot be opened: in use by another program: "
                                                                  "process [0-9]+ \\(plxce-image\\.exe\\) holds it")))
            << plxce.strStderr;
    }
    ExpectWritten("unit.plx", strDisk);
}

// While plxce.exe restores a disk file (slowed down), plxce-image.exe write
// on it is refused at once, naming plxce.exe; the restore finishes sound.
TEST_F(ImageToolWineHolds, WriteOnTheDiskFileOfARestoreIsRefusedNamingIt) {
    const std::string strWhy = WineUnavailable({"plxce.exe"});
    if (!strWhy.empty()) GTEST_SKIP() << strWhy;
    ASSERT_EQ(Linux({"capture", "unit.img", "unit.plx"}).nExitCode, 0);
    const std::string strDisk = BlankDisk("restored.img", 64 * kMiB);
    ProcessOptions options = Options();
    AddWineEnvironment(&options);
    options.env["PLXCE_DSK1"] = WinePath(strDisk) + ",delay=20";
    ProcessResult second;
    bool fRan = false;
    options.onStdout = [&](pid_t, const std::string& strOut) {
        if (fRan || strOut.find("% completed") == std::string::npos) return;
        fRan = true;
        second = Windows({"write", "unit.plx", "restored.img", "--yes"});
    };
    const ProcessResult first =
        RunProcess({"wine", Win32BuildDir() + "/plxce.exe", "-y", "-xb", "-nor", "unit.plx"}, options);
    ASSERT_TRUE(fRan) << first.strStdout << first.strStderr;
    EXPECT_EQ(first.nExitCode, 0) << first.strStdout << first.strStderr;
    EXPECT_NE(second.nExitCode, 0);
    EXPECT_TRUE(std::regex_search(second.strStderr, std::regex("restored\\.img: in use by another program: process "
                                                               "[0-9]+ \\(plxce\\.exe\\) holds it")))
        << second.strStderr;
    const Partition p = PartitionOf(strDisk);
    EXPECT_EQ(FsckProblems(FsckVolume(strDisk, p.qwStart * 512, p.qwSectors * 512)), "");
    EXPECT_EQ(DescribeTreeDifference(m_expected, ReadVolumeTree(strDisk, p.qwStart * 512)), "");
}

// The station checks the image against its sum once, before it waits: an
// image changed since its sum was written starts no station (the same
// line and exit code as the Linux build's, naming both sums); a sound one
// says what it writes and what it waits for, opens its log, and stops at
// Ctrl+C with its count, having taken no disk.
TEST_F(ImageToolWine, StationChecksItsImageOnceAndStopsAtCtrlC) {
    ASSERT_EQ(Linux({"capture", "unit.img", "unit.plx"}).nExitCode, 0);
    ASSERT_EQ(Linux({"capture", "unit.img", "changed.plx"}).nExitCode, 0);
    const std::string strSum = Sha256sum(m_dir.File("changed.plx"));
    std::vector<uint8_t> changed = ReadFileBytes(m_dir.File("changed.plx"));
    changed.back() ^= 0x01;
    WriteFileBytes(m_dir.File("changed.plx"), changed);
    const ProcessResult windows = Windows({"station", "changed.plx", "--log", "bad.jsonl"});
    const ProcessResult linux = Linux({"station", "changed.plx", "--log", "bad.jsonl", "--loop"});
    EXPECT_EQ(windows.nExitCode, 1);
    EXPECT_EQ(windows.nExitCode, linux.nExitCode);
    const std::string strRefusal = "changed.plx: does not match changed.plx.sha256: the sum file holds " + strSum +
                                   ", the image's bytes give " + Sha256sum(m_dir.File("changed.plx")) +
                                   "; no disk is written";
    EXPECT_NE(windows.strStderr.find(strRefusal), std::string::npos) << windows.strStderr;
    EXPECT_NE(linux.strStderr.find(strRefusal), std::string::npos) << linux.strStderr;
    EXPECT_EQ(windows.strStdout.find("Waiting for disks"), std::string::npos) << windows.strStdout;
    struct stat sb;
    EXPECT_NE(stat(m_dir.File("bad.jsonl").c_str(), &sb), 0) << "a station that did not start made its log";

    bool fStopped = false;
    ProcessOptions options = Options();
    options.onStdout = [this, &fStopped](pid_t, const std::string& strOut) {
        if (fStopped || strOut.find("Waiting for disks") == std::string::npos) return;
        const pid_t program = ImageToolProcessIn(m_dir.Path());
        ASSERT_GT(program, 0);
        fStopped = true;
        kill(program, SIGINT);
    };
    const ProcessResult r = RunWineProgram(ImageToolExe(), {"station", "unit.plx", "--log", "log.jsonl"}, options);
    ASSERT_TRUE(fStopped) << r.strStdout << r.strStderr;
    EXPECT_EQ(r.nExitCode, 0) << r.strStdout << r.strStderr;
    for (const std::string& strLine : {
             std::string("Station: unit.plx ("),
             std::string(", matches unit.plx.sha256) onto every new removable disk, 4 at once; log log.jsonl\n"),
             std::string("Waiting for disks (the disks Windows enumerates, read every 250 ms); the disks here now "
                         "are left alone; Ctrl+C stops\n"),
             std::string("  stopping (Ctrl+C): no disk is taken any more\n"),
             std::string("Stopped: 0 disks verified, 0 failed, 0 refused\n"),
         }) {
        EXPECT_NE(r.strStdout.find(strLine), std::string::npos) << strLine << " in:\n" << r.strStdout;
    }
    // Opened to append, and nothing in it: no disk came.
    ASSERT_EQ(stat(m_dir.File("log.jsonl").c_str(), &sb), 0);
    EXPECT_EQ(sb.st_size, 0);
}

}  // namespace
