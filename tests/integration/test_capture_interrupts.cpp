// Both captures stopped by SIGINT, SIGTERM or SIGKILL at eight moments of
// their run, on a slowed disk: the unit's disk is byte for byte as it was
// the moment the process ends, with no later run needed, and an image left
// behind is either the one a clean capture makes or one that plxce-image
// check refuses.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <map>
#include <string>
#include <vector>

#include "tests/integration/capture_fixture.h"
#include "tests/integration/plxce_run.h"
#include "tests/support/tempdir.h"

using namespace testsupport;

namespace {

constexpr int kMoments = 8;
constexpr const char* kSlowDisk = ",delay=5";

struct InterruptCase {
    const char* pszName;
    const char* pszMode;
    int nSignal;
};

class CaptureInterrupts : public PlxceTest, public ::testing::WithParamInterface<InterruptCase> {
  protected:
    // Runs the capture, sends the signal after dMilliseconds, and waits for
    // the end; the exit code (128 + signal when it was killed) is returned
    // and what it wrote on standard output is in *pStrOut.
    int RunAndSignal(const UnitDisk& unit, double dMilliseconds, std::string* pStrOut) {
        const InterruptCase& c = GetParam();
        const std::string strOut = m_dir.File("stdout.txt");
        // Everything the child needs is made before the fork: it only execs.
        std::map<std::string, std::string> env = UnitEnv(unit.Device() + kSlowDisk);
        env["PLXCE_NO_SLEEP"] = "1";
        env["PLXCE_BIOS"] = m_dir.File("no-bios-window");
        std::vector<std::string> entries;
        for (char** pp = environ; *pp; ++pp) {
            const std::string strEntry = *pp;
            const std::string strName = strEntry.substr(0, strEntry.find('='));
            if (!env.count(strName) && strName != "PLXCE_DEBUG" && strName != "DISPLAY") entries.push_back(strEntry);
        }
        for (const auto& [strName, strValue] : env) entries.push_back(strName + "=" + strValue);
        std::vector<char*> envp;
        for (std::string& strEntry : entries) envp.push_back(strEntry.data());
        envp.push_back(nullptr);
        const std::string strPlxce = PlxcePath();
        std::vector<std::string> args = {strPlxce, c.pszMode, "-nor", "out.plx"};
        std::vector<char*> argv;
        for (std::string& strArg : args) argv.push_back(strArg.data());
        argv.push_back(nullptr);
        const int fd = open(strOut.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        const int fdNull = open("/dev/null", O_RDONLY | O_CLOEXEC);
        const std::string strDir = m_dir.Path();
        const pid_t pid = fork();
        if (pid == 0) {
            if (fd < 0 || fdNull < 0 || chdir(strDir.c_str()) != 0) _exit(127);
            dup2(fdNull, 0);
            dup2(fd, 1);
            dup2(fd, 2);
            execve(argv[0], argv.data(), envp.data());
            _exit(127);
        }
        close(fd);
        close(fdNull);
        EXPECT_GT(pid, 0);
        usleep(static_cast<useconds_t>(dMilliseconds * 1000));
        kill(pid, c.nSignal);
        int nStatus = 0;
        EXPECT_EQ(waitpid(pid, &nStatus, 0), pid);
        *pStrOut = ReadFileText(strOut);
        return WIFSIGNALED(nStatus) ? 128 + WTERMSIG(nStatus) : WEXITSTATUS(nStatus);
    }
    static std::string ReadFileText(const std::string& strPath) {
        const std::vector<uint8_t> bytes = ReadFileBytes(strPath);
        return std::string(bytes.begin(), bytes.end());
    }
    // True when the file is absent, is the clean image, or is refused by
    // plxce-image check.
    bool HarmlessImage(const std::string& strName, const std::vector<uint8_t>& clean) {
        struct stat st;
        const std::string strPath = m_dir.File(strName);
        if (stat(strPath.c_str(), &st) != 0) return true;
        if (ReadFileBytes(strPath) == clean) return true;
        ProcessOptions options;
        options.strWorkDir = m_dir.Path();
        return RunPlxceImage({"check", strName}, options).nExitCode != 0;
    }
};

TEST_P(CaptureInterrupts, LeaveTheUnitAsItWasAndNoImageThatPassesForDone) {
    const InterruptCase& c = GetParam();
    const UnitDisk unit = MakeCaptureSource(m_dir.File("unit.img"), 4, 40);
    const std::vector<uint8_t> unitBefore = ReadFileBytes(unit.strPath);
    const auto start = std::chrono::steady_clock::now();
    ProcessResult clean = Run({c.pszMode, "-nor", "clean.plx"}, "", UnitEnv(unit.Device() + kSlowDisk));
    const double dRunMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    ASSERT_EQ(clean.nExitCode, 0) << clean.strStdout;
    const std::vector<uint8_t> cleanImage = ReadFileBytes(m_dir.File("clean.plx"));

    int nStopped = 0;
    for (int k = 1; k <= kMoments; ++k) {
        const double dAt = dRunMs * k / (kMoments + 1);
        SCOPED_TRACE("signal after " + std::to_string(static_cast<int>(dAt)) + " ms");
        std::string strOut;
        const int nExit = RunAndSignal(unit, dAt, &strOut);
        ASSERT_EQ(ReadFileBytes(unit.strPath), unitBefore) << "the unit's disk right after the process ended";
        if (nExit == 0) {
            EXPECT_EQ(ReadFileBytes(m_dir.File("out.plx")) == cleanImage, true) << "a finished run's image" << strOut;
        } else {
            ++nStopped;
            EXPECT_EQ(strOut.find("Completed successfully"), std::string::npos) << strOut;
        }
        EXPECT_TRUE(HarmlessImage("out.plx", cleanImage));
        EXPECT_TRUE(HarmlessImage("out.plx.partial", cleanImage));
        remove(m_dir.File("out.plx").c_str());
        remove(m_dir.File("out.plx.partial").c_str());
    }
    EXPECT_GE(nStopped, kMoments / 2) << "most moments fall inside the run";
}

INSTANTIATE_TEST_SUITE_P(Captures, CaptureInterrupts,
                         ::testing::Values(InterruptCase{"CompactSigint", "-imgcopy", SIGINT},
                                           InterruptCase{"CompactSigterm", "-imgcopy", SIGTERM},
                                           InterruptCase{"CompactSigkill", "-imgcopy", SIGKILL},
                                           InterruptCase{"FlatSigint", "-flatcopy", SIGINT},
                                           InterruptCase{"FlatSigterm", "-flatcopy", SIGTERM},
                                           InterruptCase{"FlatSigkill", "-flatcopy", SIGKILL}),
                         [](const ::testing::TestParamInfo<InterruptCase>& info) {
                             return std::string(info.param.pszName);
                         });

}  // namespace
