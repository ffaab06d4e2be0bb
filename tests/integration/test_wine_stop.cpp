// The Win32 build under Wine, stopped by Ctrl+C: Wine turns SIGINT to the
// program's process into the console's CTRL_C_EVENT. A restore and a flat
// write stopped half-way fail with their own text and code, never 0, name
// the disk as not written completely, and leave no MBR on it. Runs the
// plxce.exe of build-win32/ (tools/wine-test builds it and runs this test
// after it); skipped when there is none, or no wine.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <csignal>
#include <map>
#include <string>
#include <vector>

#include "tests/support/compact_image.h"
#include "tests/support/fat_tools.h"
#include "tests/support/plxce_run.h"
#include "tests/support/process.h"
#include "tests/support/tempdir.h"

using namespace testsupport;

namespace {

constexpr uint64_t kTargetBytes = 64ull << 20;

// A Linux path as the Win32 program names it (Wine's drive Z: is /).
std::string WinePath(const std::string& strPath) {
    std::string out = "Z:" + strPath;
    for (char& c : out) c = c == '/' ? '\\' : c;
    return out;
}

bool Exists(const std::string& strPath) {
    struct stat st;
    return stat(strPath.c_str(), &st) == 0;
}

class WineStop : public ::testing::Test {
  protected:
    void SetUp() override {
        m_strExe = SourceDir() + "/build-win32/plxce.exe";
        if (!Exists(m_strExe)) GTEST_SKIP() << "no Win32 build at " << m_strExe << " (tools/wine-test makes it)";
        if (RunProcess({"sh", "-c", "command -v wine"}).nExitCode != 0) GTEST_SKIP() << "wine is not installed";
        const char* pszPrefix = getenv("WINEPREFIX");
        m_strPrefix = pszPrefix ? pszPrefix : SourceDir() + "/build-win32/wineprefix";
        if (!Exists(m_strPrefix + "/system.reg")) {
            RunProcess({"wineboot", "-i"}, Options());
            RunProcess({"wineserver", "-w"}, Options());
        }
    }
    ProcessOptions Options() const {
        ProcessOptions options;
        options.env = {{"WINEPREFIX", m_strPrefix},
                       {"WINEDEBUG", "-all"},
                       {"WINEDLLOVERRIDES", "mscoree,mshtml="},
                       {"PLXCE_NO_SLEEP", "1"}};
        options.unsetEnv = {"DISPLAY", "PLXCE_DEBUG", "PLXCE_BIOS"};
        options.strWorkDir = m_dir.Path();
        return options;
    }
    // Runs plxce.exe on a slowed DSK1: and sends SIGINT at its first
    // progress line.
    ProcessResult RunStopped(const std::vector<std::string>& args, bool* pfStopped) {
        ProcessOptions options = Options();
        options.env["PLXCE_DSK1"] = WinePath(m_dir.File("disk.img")) + ",delay=20";
        *pfStopped = false;
        options.onStdout = [pfStopped](pid_t pid, const std::string& strOut) {
            if (*pfStopped || strOut.find("% completed.") == std::string::npos) return;
            *pfStopped = true;
            kill(pid, SIGINT);
        };
        std::vector<std::string> argv = {"wine", m_strExe};
        argv.insert(argv.end(), args.begin(), args.end());
        return RunProcess(argv, options);
    }
    std::string m_strExe;
    std::string m_strPrefix;
    TempDir m_dir;
};

TEST_F(WineStop, ARestoreAndAFlatWriteStoppedByCtrlCFailAndLeaveNoMbr) {
    CompactImageOptions compact;
    compact.bSectorsPerCluster = 4;
    ASSERT_GT(BuildCompactImage(m_dir.File("image.plx"), {{"Windows/nk.bin", false, std::string(2 << 20, 'n')}},
                                compact)
                  .qwFileBytes,
              0u);
    WriteFileBytes(m_dir.File("flat.plx"), PatternedFlatImage(kTargetBytes / 512, 3));
    struct Case {
        const char* pszName;
        std::vector<std::string> args;
        int nExit;
        const char* pszFailure;
    } cases[] = {
        {"restore", {"-y", "-xb", "-nor", "image.plx"}, 255, "***ERROR***"},
        {"flat write", {"-y", "-nor", "-writeflat", "flat.plx"}, 4, "***ERROR*** Error writing to the disk device!"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pszName);
        unlink(m_dir.File("disk.img").c_str());
        MakeSparseFile(m_dir.File("disk.img"), kTargetBytes);
        bool fStopped = false;
        ProcessResult r = RunStopped(c.args, &fStopped);
        ASSERT_TRUE(fStopped) << r.strStdout << r.strStderr;
        EXPECT_EQ(r.nExitCode, c.nExit) << r.strStdout << r.strStderr;
        EXPECT_NE(r.strStdout.find(c.pszFailure), std::string::npos) << r.strStdout;
        EXPECT_EQ(r.strStdout.find("successfully"), std::string::npos) << r.strStdout;
        EXPECT_NE(r.strStderr.find("plxce: DSK1: " + WinePath(m_dir.File("disk.img")) +
                                   " was not written completely (stopped by Ctrl+C) and must not be used\n"),
                  std::string::npos)
            << r.strStderr;
        const std::vector<uint8_t> mbr = ReadFileRange(m_dir.File("disk.img"), 0, 512);
        EXPECT_FALSE(mbr[510] == 0x55 && mbr[511] == 0xAA) << "the disk carries an MBR";
    }
}

}  // namespace
