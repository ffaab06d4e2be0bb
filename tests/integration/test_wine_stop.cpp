// The Win32 build under Wine, stopped by Ctrl+C: Wine turns SIGINT to the
// program's process into the console's CTRL_C_EVENT. A restore and a flat
// write stopped half-way fail with their own text and code, never 0, name
// the disk as not written completely, and leave no MBR on it. Registered
// for the Win32 build only.
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <map>
#include <string>
#include <vector>

#include "tests/support/compact_image.h"
#include "tests/support/fat_tools.h"
#include "tests/support/plxce_run.h"
#include "tests/support/process.h"
#include "tests/support/tempdir.h"
#include "tests/support/wine.h"

using namespace testsupport;

namespace {

constexpr uint64_t kTargetBytes = 64ull << 20;

class WineStop : public PlxceTest {
  protected:
    // Runs plxce.exe on a slowed DSK1: and sends SIGINT at its first
    // progress line.
    ProcessResult RunStopped(const std::vector<std::string>& args, bool* pfStopped) {
        ProcessOptions options = Options("", {{"PLXCE_DSK1", m_dir.File("disk.img") + ",delay=20"}});
        *pfStopped = false;
        options.onStdout = [pfStopped](pid_t pid, const std::string& strOut) {
            if (*pfStopped || strOut.find("% completed.") == std::string::npos) return;
            *pfStopped = true;
            kill(pid, SIGINT);
        };
        return RunPlxce(args, options);
    }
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
        EXPECT_NE(r.strStderr.find("plxce: DSK1: " + ToolPath(m_dir.File("disk.img")) +
                                   " was not written completely (stopped by Ctrl+C) and must not be used\n"),
                  std::string::npos)
            << r.strStderr;
        const std::vector<uint8_t> mbr = ReadFileRange(m_dir.File("disk.img"), 0, 512);
        EXPECT_FALSE(mbr[510] == 0x55 && mbr[511] == 0xAA) << "the disk carries an MBR";
    }
}

}  // namespace
