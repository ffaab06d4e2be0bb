// The host's guards as a user meets them through plxce: a disk another
// program holds is refused by every operation with the cause on standard
// error, a second plxce on a disk that a first is restoring is refused at
// once, a device that cannot be opened is named with its variable, path and
// cause, and SIGINT, SIGTERM and SIGHUP end a restore or a flat write as a
// failure that names the target as incomplete, and count as no answer at a
// prompt.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "tests/port_linux/host_fixtures.h"
#include "tests/support/capture_fixture.h"
#include "tests/support/compact_image.h"
#include "tests/support/fat_tools.h"
#include "tests/support/loop_device.h"
#include "tests/support/plxce_run.h"
#include "tests/support/tempdir.h"

using namespace testsupport;

namespace {

constexpr uint64_t kTargetSectors = 262144;
const std::vector<TreeItem> kTree = {{"README.TXT", false, "restored\r\n"},
                                     {"Windows/nk.bin", false, Pattern(1 << 20, 5)},
                                     {"Program Files/A long program name.exe", false, std::string(4000, 'p')}};

// Every byte of a file or block device, read to its end.
std::vector<uint8_t> ReadAll(const std::string& strPath) {
    std::vector<uint8_t> bytes;
    ScopedFd fd(open(strPath.c_str(), O_RDONLY | O_CLOEXEC));
    EXPECT_GE(fd.fd, 0) << strPath;
    uint8_t buffer[65536];
    ssize_t n = 0;
    while (fd.fd >= 0 && (n = read(fd.fd, buffer, sizeof(buffer))) > 0) bytes.insert(bytes.end(), buffer, buffer + n);
    return bytes;
}

// Success texts of the four operations.
bool SaysSuccess(const std::string& strOut) { return strOut.find("successfully") != std::string::npos; }

class HostExclusive : public PlxceTest {
  protected:
    void BuildImages() {
        CompactImageOptions options;
        options.bSectorsPerCluster = 8;
        options.dwVolumeSectors = kTargetSectors;
        ASSERT_GT(BuildCompactImage(m_dir.File("image.plx"), kTree, options).qwFileBytes, 0u);
        WriteFileBytes(m_dir.File("flat.img"), PatternedFlatImage(4096, 3));
    }
    std::string MakeTarget(const std::string& strName = "target.img") {
        const std::string strPath = m_dir.File(strName);
        MakeSparseFile(strPath, kTargetSectors * 512);
        return strPath;
    }
    void ExpectRestored(const std::string& strTarget) {
        EXPECT_EQ(FsckProblems(FsckVolume(strTarget, 63 * 512, (262080ull - 63) * 512)), "");
        EXPECT_EQ(DescribeTreeDifference(SortedTree(kTree), ReadVolumeTree(strTarget, 63 * 512)), "");
    }
    // Runs plxce; the first time its standard output holds strMark, act(pid)
    // is called while it runs.
    ProcessResult RunActingAt(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                              const std::string& strMark, const std::function<void(pid_t)>& act,
                              const std::string& strStdin = "") {
        ProcessOptions options = Options(strStdin, env);
        options.fKeepStdinOpen = true;
        bool fDone = false;
        options.onStdout = [&](pid_t pid, const std::string& strOut) {
            if (fDone || strOut.find(strMark) == std::string::npos) return;
            fDone = true;
            act(pid);
        };
        ProcessResult r = RunPlxce(args, options);
        EXPECT_TRUE(fDone) << "never saw \"" << strMark << "\" in\n" << r.strStdout;
        return r;
    }
};

const std::vector<std::vector<std::string>> kOperations = {{"-y", "-xb", "-nor", "image.plx"},
                                                           {"-y", "-nor", "-writeflat", "flat.img"},
                                                           {"-nor", "-flatcopy", "flat-copy.img"},
                                                           {"-nor", "-imgcopy", "compact-copy.plx"}};

// A loop device that another program holds exclusively, as a mounted file
// system does: all four operations refuse it before they touch it, and say
// why; it reads the same afterwards. Once it is free the same write works.
TEST_F(HostExclusive, ABlockDeviceAnotherProgramHoldsIsRefusedByEveryOperation) {
    BuildImages();
    const UnitDisk unit = MakeCaptureSource(m_dir.File("unit.img"), 4, 260);
    LoopDevice loop(unit.strPath);
    if (loop.Device().empty()) GTEST_SKIP() << loop.Why();
    const std::vector<uint8_t> before = ReadAll(loop.Device());
    ASSERT_EQ(before.size(), 260ull * UNIT_CYLINDER * 512);
    std::map<std::string, std::string> env = UnitEnv(loop.Device() + ",heads=16");
    {
        hosttest::ForeignHolder holder(loop.Device(), O_RDONLY | O_EXCL);
        ASSERT_TRUE(holder.Ready());
        for (const auto& args : kOperations) {
            SCOPED_TRACE(args[args.size() - 2]);
            ProcessResult r = Run(args, "", env);
            EXPECT_NE(r.nExitCode, 0);
            EXPECT_FALSE(SaysSuccess(r.strStdout)) << r.strStdout;
            EXPECT_EQ(WithoutRunDescription(r.strStderr), "plxce: DSK1: PLXCE_DSK1=" + loop.Device() +
                                       ",heads=16: cannot be opened: in use by another program, which holds it "
                                       "exclusively\n");
        }
        EXPECT_TRUE(ReadAll(loop.Device()) == before) << "the device changed";
        struct stat st;
        EXPECT_NE(stat(m_dir.File("flat-copy.img").c_str(), &st), 0);
        EXPECT_NE(stat(m_dir.File("compact-copy.plx").c_str(), &st), 0);
    }
    EXPECT_TRUE(ReadFileBytes(unit.strPath) == before) << "the disk changed";
    ProcessResult r = Run(kOperations[1], "", env);
    EXPECT_EQ(r.nExitCode, 0) << r.strStdout << r.strStderr;
}

// While one plxce restores a disk file (slowed down), a second one on the
// same disk is refused at once: it ends while the first is still copying,
// naming the first as the holder. The first finishes, and its disk passes
// fsck.fat.
TEST_F(HostExclusive, ASecondRunOnADiskBeingRestoredIsRefusedAtOnce) {
    BuildImages();
    const std::string strTarget = MakeTarget();
    const std::map<std::string, std::string> env = {{"PLXCE_DSK1", strTarget + ",heads=16,spt=63,delay=20"}};
    const std::map<std::string, std::string> envSecond = {{"PLXCE_DSK1", strTarget + ",heads=16,spt=63"}};
    ProcessResult second;
    pid_t pidFirst = 0;
    bool fFirstStillRunning = false;
    ProcessResult first = RunActingAt({"-y", "-xb", "-nor", "image.plx"}, env, "% completed.", [&](pid_t pid) {
        pidFirst = pid;
        second = Run({"-y", "-xb", "-nor", "image.plx"}, "", envSecond);
        // Refused without waiting for the first to finish: the first has
        // not ended yet (looked at without reaping it).
        siginfo_t info{};
        fFirstStillRunning = waitid(P_PID, pid, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0;
    });
    EXPECT_TRUE(fFirstStillRunning);
    ASSERT_EQ(first.nExitCode, 0) << first.strStdout << first.strStderr;
    EXPECT_EQ(second.nExitCode, 255);
    EXPECT_NE(second.strStdout.find("ERROR: The target device could not be accessed."), std::string::npos);
    EXPECT_EQ(WithoutRunDescription(second.strStderr), "plxce: DSK1: PLXCE_DSK1=" + strTarget +
                                    ",heads=16,spt=63: cannot be opened: in use by another program: process " +
                                    std::to_string(pidFirst) + " (plxce) holds a lock on it\n");
    ExpectRestored(strTarget);
}

// A device that cannot be opened is named on standard error, once, with
// its variable, its path and the cause, whichever operation needed it; the
// unit's own texts on standard output stay as they are. With -d the host's
// debug line says it instead, and a device listing says nothing of it.
TEST_F(HostExclusive, StandardErrorSaysWhyTheDeviceCannotBeOpened) {
    BuildImages();
    ASSERT_EQ(chmod(m_dir.Path().c_str(), 0755), 0);  // reachable for the unprivileged run below
    const std::string strDenied = m_dir.File("denied.img");
    MakeSparseFile(strDenied, kTargetSectors * 512);
    ASSERT_EQ(chmod(strDenied.c_str(), 0), 0);
    const std::string strHeld = MakeTarget("held.img");
    hosttest::ForeignHolder holder(strHeld, O_RDONLY, LOCK_EX);
    ASSERT_TRUE(holder.Ready());
    const struct {
        const char* pszName;
        std::string strValue;  // empty: unset
        std::string strLine;
    } cases[] = {
        {"unset", "", "plxce: DSK1: PLXCE_DSK1 is not set: no such device\n"},
        {"missing", m_dir.File("missing.img"),
         "plxce: DSK1: PLXCE_DSK1=" + m_dir.File("missing.img") + ": cannot be opened: the file does not exist\n"},
        {"no folder", m_dir.File("none/disk.img"),
         "plxce: DSK1: PLXCE_DSK1=" + m_dir.File("none/disk.img") + ": cannot be opened: its folder does not exist\n"},
        {"denied", strDenied, "plxce: DSK1: PLXCE_DSK1=" + strDenied + ": cannot be opened: permission denied\n"},
        {"held", strHeld,
         "plxce: DSK1: PLXCE_DSK1=" + strHeld + ": cannot be opened: in use by another program: process " +
             std::to_string(holder.Pid()) + " (test_host_exclu) holds a lock on it\n"},
    };
    for (const auto& c : cases) {
        for (const auto& args : kOperations) {
            SCOPED_TRACE(std::string(c.pszName) + " " + args[args.size() - 2]);
            std::map<std::string, std::string> env;
            if (!c.strValue.empty()) env["PLXCE_DSK1"] = c.strValue;
            ProcessOptions options = Options("", env);
            std::vector<std::string> argv = {PlxcePath()};
            // Root opens every file: the denied open is tried as nobody.
            if (c.strValue == strDenied && geteuid() == 0) {
                argv = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", PlxcePath()};
            }
            argv.insert(argv.end(), args.begin(), args.end());
            ProcessResult r = RunProcess(argv, options);
            EXPECT_NE(r.nExitCode, 0);
            EXPECT_EQ(WithoutRunDescription(r.strStderr), c.strLine);
            EXPECT_FALSE(SaysSuccess(r.strStdout)) << r.strStdout;
            if (args.back() == "image.plx") {
                EXPECT_NE(r.strStdout.find("ERROR: The target device could not be accessed."), std::string::npos)
                    << r.strStdout;
            }
        }
    }
    const std::map<std::string, std::string> env = {{"PLXCE_DSK1", m_dir.File("missing.img")}};
    ProcessResult debug = Run({"-d", "-y", "-nor", "-writeflat", "flat.img"}, "", env);
    EXPECT_EQ(debug.strStderr.find("plxce: DSK1:"), std::string::npos) << debug.strStderr;
    EXPECT_NE(debug.strStderr.find("host: DSK1: PLXCE_DSK1=" + m_dir.File("missing.img") +
                                   ": cannot be opened: the file does not exist\n"),
              std::string::npos)
        << debug.strStderr;
    EXPECT_EQ(Run({"-devdump"}, "", env).strStderr, "");
}

struct StopCase {
    const char* pszName;
    int nSignal;
    bool fRestore;  // else the flat write
};

class HostStopRuns : public HostExclusive, public ::testing::WithParamInterface<StopCase> {};

// SIGINT, SIGTERM or SIGHUP while a restore or a flat write copies (on a
// slowed disk): the operation fails at its next request with its own text
// and code, never a success text, and standard error names the target as
// incomplete.
TEST_P(HostStopRuns, AStoppedWriteFailsAndNamesTheTargetIncomplete) {
    const StopCase& c = GetParam();
    BuildImages();
    const std::string strTarget = MakeTarget();
    const std::map<std::string, std::string> env = {{"PLXCE_DSK1", strTarget + ",heads=16,spt=63,delay=20"}};
    const std::vector<std::string> args = c.fRestore ? kOperations[0] : kOperations[1];
    ProcessResult r = RunActingAt(args, env, "% completed.", [&](pid_t pid) { kill(pid, c.nSignal); });
    EXPECT_EQ(r.nExitCode, c.fRestore ? 255 : 4) << r.strStdout;
    EXPECT_FALSE(SaysSuccess(r.strStdout)) << r.strStdout;
    // The copy's next request fails: the image read or the disk write.
    const char* rgTexts[2][2] = {
        {"***ERROR*** Error reading the IMG file!\n", "***ERROR*** Error writing to the disk device!\n"},
        {"***ERROR*** error while reading data area from IMG file....\n",
         "***ERROR*** error while writing data to target disk....\n"}};
    const char* const* pTexts = rgTexts[c.fRestore ? 1 : 0];
    EXPECT_TRUE(r.strStdout.find(pTexts[0]) != std::string::npos || r.strStdout.find(pTexts[1]) != std::string::npos)
        << r.strStdout;
    EXPECT_EQ(WithoutRunDescription(r.strStderr), "plxce: DSK1: " + strTarget + " was not written completely (stopped by " + c.pszName +
                               ") and must not be used\n");
}

INSTANTIATE_TEST_SUITE_P(Signals, HostStopRuns,
                         ::testing::Values(StopCase{"SIGINT", SIGINT, true}, StopCase{"SIGTERM", SIGTERM, true},
                                           StopCase{"SIGHUP", SIGHUP, true}, StopCase{"SIGINT", SIGINT, false},
                                           StopCase{"SIGTERM", SIGTERM, false}, StopCase{"SIGHUP", SIGHUP, false}),
                         [](const auto& info) {
                             return std::string(info.param.pszName + 3) + (info.param.fRestore ? "Restore" : "Flat");
                         });

// A stop signal at a console prompt is no answer: at the confirmation the
// run ends with exit status 1 and the disk untouched; at the reboot notice
// after a finished write the unit is not reset.
TEST_F(HostExclusive, AStopAtAPromptIsNoAnswer) {
    BuildImages();
    const std::string strTarget = MakeTarget();
    const std::map<std::string, std::string> env = {{"PLXCE_DSK1", strTarget}};
    ProcessResult confirm = RunActingAt({"-writeflat", "flat.img"}, env,
                                        "Type NO to exit, or YES to continue: ", [](pid_t pid) { kill(pid, SIGINT); });
    EXPECT_EQ(confirm.nExitCode, 1) << confirm.strStdout;
    EXPECT_EQ(WithoutRunDescription(confirm.strStderr), "");
    EXPECT_TRUE(ReadFileBytes(strTarget) == std::vector<uint8_t>(kTargetSectors * 512, 0)) << "the disk changed";

    ProcessResult reboot = RunActingAt(
        {"-writeflat", "flat.img"}, env, "Press <enter> to continue...", [](pid_t pid) { kill(pid, SIGTERM); },
        "yes\n");
    EXPECT_EQ(reboot.nExitCode, 0) << reboot.strStdout;
    EXPECT_NE(reboot.strStdout.find("Operation completed successfully"), std::string::npos);
    EXPECT_EQ(reboot.strStderr.find("plxce: reset requested"), std::string::npos) << reboot.strStderr;
}

}  // namespace
