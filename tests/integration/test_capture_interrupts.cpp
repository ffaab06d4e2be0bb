// Both captures stopped by SIGINT, SIGTERM or SIGKILL at eight moments of
// their run, on a slowed disk: the unit's disk is byte for byte as it was
// the moment the process ends, with no later run needed, and an image left
// behind is either the one a clean capture makes or one that plxce-image
// check refuses.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <map>
#include <string>
#include <vector>

#include "ondisk/le.h"
#include "tests/support/capture_fixture.h"
#include "tests/support/fat_tools.h"
#include "tests/support/plxce_run.h"
#include "tests/support/tempdir.h"
#include "tests/support/wine.h"

using namespace testsupport;

namespace {

constexpr int kMoments = 8;
constexpr const char* kSlowDisk = ",delay=5";

struct InterruptCase {
    const char* pszName;
    const char* pszMode;
    int nSignal;
};

double MillisecondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// The part of a clean run the moments are spread over, in milliseconds
// after its start: from its first output to its end. Before its first
// output the program has not begun (under Wine, a Ctrl+C then ends the
// process with Wine's default, exit status 0, before any of plxce.exe's
// own code has run).
struct RunSpan {
    double dFromMs = 0, dToMs = 0;
    double At(int k) const { return dFromMs + (dToMs - dFromMs) * k / (kMoments + 1); }
    // The shorter of two: on a loaded machine one run can take much longer
    // than the next.
    void Keep(const RunSpan& other, bool fFirst) {
        if (fFirst || other.dToMs - other.dFromMs < dToMs - dFromMs) *this = other;
    }
};

// Runs plxce in the test's folder with args and PLXCE_DSK1=strDevice, sends
// nSignal after dMilliseconds and waits for the end; the exit code (128 +
// signal when it was killed, *pfKilled then set) is returned and what it
// wrote on standard output and standard error is in *pStrOut; *pSpan, when
// given, gets the run's span. On the Win32 build SIGINT is Ctrl+C and
// SIGKILL ends the Wine process at once, as TerminateProcess does.
int RunAndSignal(const TempDir& dir, const std::vector<std::string>& plxceArgs, const std::string& strDevice,
                 int nSignal, double dMilliseconds, std::string* pStrOut, bool* pfKilled, RunSpan* pSpan = nullptr) {
    ProcessOptions options;
    options.env = UnitEnv(strDevice);
    options.env["PLXCE_NO_SLEEP"] = "1";
    options.env["PLXCE_BIOS"] = dir.File("no-bios-window");
    options.unsetEnv = {"PLXCE_DEBUG", "DISPLAY"};
    options.strWorkDir = dir.Path();
    options.nSignal = nSignal;
    options.dSignalAfterMs = dMilliseconds;
    const auto start = std::chrono::steady_clock::now();
    RunSpan span;
    span.dFromMs = -1;
    options.onStdout = [&](pid_t, const std::string&) {
        if (span.dFromMs < 0) span.dFromMs = MillisecondsSince(start);
    };
    const ProcessResult r = RunPlxce(plxceArgs, options);
    span.dToMs = MillisecondsSince(start);
    if (span.dFromMs < 0) span.dFromMs = 0;
    if (pSpan) *pSpan = span;
    *pStrOut = r.strStdout + r.strStderr;
    *pfKilled = r.nSignal != 0;
    return r.nExitCode;
}

class CaptureInterrupts : public PlxceTest, public ::testing::WithParamInterface<InterruptCase> {
  protected:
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
    if (c.nSignal == SIGTERM) PLXCE_SKIP_ON_WIN32(kNoStopSignals);
    const UnitDisk unit = MakeCaptureSource(m_dir.File("unit.img"), 4, 40);
    const std::vector<uint8_t> unitBefore = ReadFileBytes(unit.strPath);
    RunSpan span;
    for (int nRun = 0; nRun < 2; ++nRun) {
        std::string strClean;
        bool fKilled = false;
        RunSpan run;
        ASSERT_EQ(RunAndSignal(m_dir, {c.pszMode, "-nor", "clean.plx"}, unit.Device() + kSlowDisk, 0, 0, &strClean,
                               &fKilled, &run),
                  0)
            << strClean;
        span.Keep(run, nRun == 0);
    }
    const std::vector<uint8_t> cleanImage = ReadFileBytes(m_dir.File("clean.plx"));

    int nStopped = 0, nHandled = 0;
    for (int k = 1; k <= kMoments; ++k) {
        const double dAt = span.At(k);
        SCOPED_TRACE("signal after " + std::to_string(static_cast<int>(dAt)) + " ms");
        std::string strOut;
        bool fKilled = false;
        const int nExit = RunAndSignal(m_dir, {c.pszMode, "-nor", "out.plx"}, unit.Device() + kSlowDisk, c.nSignal, dAt,
                                       &strOut, &fKilled);
        ASSERT_EQ(ReadFileBytes(unit.strPath), unitBefore) << "the unit's disk right after the process ended";
        // Success is reported only once the image is on stable storage, so a
        // kill that lands after the report (the process on its way out) finds
        // the whole image in place.
        const bool fReported = strOut.find("Completed successfully") != std::string::npos;
        if (nExit == 0 || (fReported && c.nSignal == SIGKILL)) {
            EXPECT_EQ(ReadFileBytes(m_dir.File("out.plx")) == cleanImage, true) << "a finished run's image" << strOut;
        } else {
            ++nStopped;
            EXPECT_EQ(strOut.find("Completed successfully"), std::string::npos) << strOut;
            if (c.nSignal != SIGKILL && fKilled) {
                // Ended by the signal itself: it came before the handler was
                // there (a slow start), before anything was made.
                struct stat st;
                EXPECT_NE(stat(m_dir.File("out.plx").c_str(), &st), 0);
                EXPECT_NE(stat(m_dir.File("out.plx.partial").c_str(), &st), 0);
            } else if (c.nSignal != SIGKILL) {
                // Stopped at its next request, as a failed request: its own
                // failure text and code, its partial compact image deleted.
                ++nHandled;
                EXPECT_NE(strOut.find("ERROR"), std::string::npos) << strOut;
                if (std::string(c.pszMode) == "-imgcopy") {
                    struct stat st;
                    EXPECT_NE(stat(m_dir.File("out.plx.partial").c_str(), &st), 0);
                }
            }
        }
        EXPECT_TRUE(HarmlessImage("out.plx", cleanImage));
        EXPECT_TRUE(HarmlessImage("out.plx.partial", cleanImage));
        remove(m_dir.File("out.plx").c_str());
        remove(m_dir.File("out.plx.partial").c_str());
    }
    EXPECT_GE(nStopped, 2) << "moments fall inside the run";
    if (c.nSignal != SIGKILL) {
        EXPECT_GE(nHandled, 1) << "a stop signal handled as a failed request";
    }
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

class WriteInterrupts : public PlxceTest, public ::testing::WithParamInterface<InterruptCase> {};

// A restore or a flat write stopped by SIGINT or killed by SIGKILL at eight
// moments, over a disk that held another unit: the disk carries no valid
// partition table afterwards unless the run finished, and a finished run's
// disk passes fsck.fat.
TEST_P(WriteInterrupts, LeaveNoPartitionTableUnlessFinished) {
    const InterruptCase& c = GetParam();
    const UnitDisk unit = MakeCaptureSource(m_dir.File("unit.img"), 4, 40);
    const bool fFlat = std::string(c.pszMode) == "-writeflat";
    ASSERT_EQ(Run({fFlat ? "-flatcopy" : "-imgcopy", "-nor", "image.plx"}, "", UnitEnv(unit.Device())).nExitCode, 0);
    const std::vector<uint8_t> oldDisk = ReadFileBytes(unit.strPath);
    std::vector<std::string> args = {"-y", "-xb", "-nor", "image.plx"};
    if (fFlat) args.insert(args.begin(), "-writeflat");
    const std::string strTarget = m_dir.File("target.img");
    // The flat write makes 32-sector requests, many more than the restore.
    const std::string strDevice = strTarget + ",heads=16" + (fFlat ? ",delay=1" : kSlowDisk);
    std::string strOut;
    bool fKilled = false;
    RunSpan span;
    for (int nRun = 0; nRun < 2; ++nRun) {
        WriteFileBytes(strTarget, oldDisk);
        RunSpan run;
        ASSERT_EQ(RunAndSignal(m_dir, args, strDevice, 0, 0, &strOut, &fKilled, &run), 0) << strOut;
        span.Keep(run, nRun == 0);
    }
    int nStopped = 0;
    for (int k = 1; k <= kMoments; ++k) {
        const double dAt = span.At(k);
        SCOPED_TRACE("signal after " + std::to_string(static_cast<int>(dAt)) + " ms");
        WriteFileBytes(strTarget, oldDisk);
        const int nExit = RunAndSignal(m_dir, args, strDevice, c.nSignal, dAt, &strOut, &fKilled);
        const std::vector<uint8_t> mbr = ReadFileRange(strTarget, 0, 512);
        const bool fTable = mbr[510] == 0x55 && mbr[511] == 0xAA;
        // The partition table is cleared first and written last, after
        // everything else is on stable storage: a process ended by the
        // signal with a table on the disk had not begun (the signal came
        // before its handler) or had finished.
        if (nExit == 0 || (fKilled && fTable)) {
            ASSERT_TRUE(fTable);
            const uint64_t qwStart = uint64_t(LeGet32(mbr.data(), 454)) * 512;
            EXPECT_EQ(FsckProblems(FsckVolume(strTarget, qwStart, uint64_t(LeGet32(mbr.data(), 458)) * 512)), "");
            continue;
        }
        ++nStopped;
        EXPECT_FALSE(fTable) << "an unfinished disk carries a partition table";
        EXPECT_EQ(strOut.find("ompleted successfully"), std::string::npos) << strOut;
        if (!fKilled) {
            EXPECT_NE(strOut.find("was not written completely"), std::string::npos) << strOut;
        }
    }
    EXPECT_GE(nStopped, 2) << "moments fall inside the run";
}

INSTANTIATE_TEST_SUITE_P(Writes, WriteInterrupts,
                         ::testing::Values(InterruptCase{"RestoreSigint", "-restore", SIGINT},
                                           InterruptCase{"RestoreSigkill", "-restore", SIGKILL},
                                           InterruptCase{"FlatWriteSigint", "-writeflat", SIGINT},
                                           InterruptCase{"FlatWriteSigkill", "-writeflat", SIGKILL}),
                         [](const ::testing::TestParamInfo<InterruptCase>& info) {
                             return std::string(info.param.pszName);
                         });

}  // namespace
