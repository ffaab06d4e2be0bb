// convert, repack, capture and extract stopped by SIGINT, SIGTERM, SIGHUP
// or SIGKILL at eight or more moments spread over their run: the moment is
// one of the run's own operations on its folder (the record shim raises the
// signal just before the N-th write, flush, create, rename or removal), so
// every moment lands where it is meant to, whatever the machine's speed.
// A run stopped by a signal it handles ends with its file begun beside the
// destination removed, a line saying so and exit status 1, the destination
// and its sum as they were; after SIGKILL what is left is the finished
// result, what was there before, or refused by plxce-image check and by
// plxce's restore. extract leaves every file under its own name whole.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <set>
#include <string>
#include <vector>

#include "tests/imagetool/imagetool_fixture.h"

using namespace testsupport;

namespace {

constexpr int kMoments = 8;
constexpr uint32_t kCylinders = 16;

struct Interrupted {
    const char* pszName;
    std::vector<std::string> args;  // the destination is "out.plx", or the folder "out" for extract
    bool fFolder;
};

// The files below a folder, by path relative to it, with their bytes.
std::map<std::string, std::vector<uint8_t>> FilesBelow(const std::string& strDir) {
    std::map<std::string, std::vector<uint8_t>> files;
    const std::string strList = RunShell("cd '" + strDir + "' && find . -type f | sort").strStdout;
    std::istringstream in(strList);
    std::string strPath;
    while (std::getline(in, strPath)) files[strPath] = ReadFileBytes(strDir + "/" + strPath);
    return files;
}

class Interrupts : public ImageTool, public ::testing::WithParamInterface<Interrupted> {
  protected:
    void SetUp() override {
        MakeCaptureSource(m_dir.File("unit.img"), 2, kCylinders);
        ASSERT_EQ(Run({"convert", "unit.img", "unit.plx", "-q"}, {}).nExitCode, 0);
        // What was at the destination before: another image and its sum.
        ASSERT_EQ(Run({"repack", "unit.plx", "old.plx", "--cluster-size", "4", "-q"}, {}).nExitCode, 0);
        m_old = ReadFileBytes(m_dir.File("old.plx"));
        m_oldSum = ReadFileBytes(m_dir.File("old.plx.sha256"));
    }
    ProcessResult Run(const std::vector<std::string>& args, const std::map<std::string, std::string>& env) {
        ProcessOptions options;
        options.strWorkDir = m_dir.Path();
        options.env = env;
        options.env["PLXCE_LOCAL_TIME"] = CAPTURE_TIME;
        if (!env.empty()) PreloadRecordShim(&options, m_dir.File("out-folder"));
        return RunPlxceImage(args, options);
    }
    // The destination's folder as it is before each run.
    void Prepare(const Interrupted& c) {
        RunShell("rm -rf '" + m_dir.File("out-folder") + "' && mkdir '" + m_dir.File("out-folder") + "'");
        if (c.fFolder) return;
        WriteFileBytes(m_dir.File("out-folder/out.plx"), m_old);
        // The sum names its image: out.plx, as old.plx's named old.plx.
        std::string strSum(m_oldSum.begin(), m_oldSum.end());
        strSum.replace(strSum.find("old.plx"), 7, "out.plx");
        WriteFileBytes(m_dir.File("out-folder/out.plx.sha256"), std::vector<uint8_t>(strSum.begin(), strSum.end()));
    }
    std::vector<uint8_t> m_old, m_oldSum;
};

TEST_P(Interrupts, LeaveTheFinishedResultOrWhatWasThereAndNothingThatPassesForIt) {
    const Interrupted& c = GetParam();
    // A clean run: the finished result, and how many operations it makes.
    Prepare(c);
    ASSERT_EQ(Run(c.args, {{"PLXCE_SHIM_RECORD", m_dir.File("clean.log")}}).nExitCode, 0);
    const auto finished = FilesBelow(m_dir.File("out-folder"));
    std::ifstream log(m_dir.File("clean.log"));
    const size_t nOperations =
        static_cast<size_t>(std::count(std::istreambuf_iterator<char>(log), std::istreambuf_iterator<char>(), '\n'));
    ASSERT_GE(nOperations, static_cast<size_t>(kMoments));
    const auto before = [&] {
        Prepare(c);
        return FilesBelow(m_dir.File("out-folder"));
    }();
    int nStopped = 0;
    for (int nSignal : {SIGINT, SIGTERM, SIGHUP, SIGKILL}) {
        for (int k = 0; k <= kMoments; ++k) {
            // From the first operation to the last, evenly.
            const size_t nAt = 1 + (nOperations - 1) * static_cast<size_t>(k) / kMoments;
            SCOPED_TRACE(std::string(strsignal(nSignal)) + " before operation " + std::to_string(nAt) + " of " +
                         std::to_string(nOperations));
            Prepare(c);
            const ProcessResult r =
                Run(c.args, {{"PLXCE_SHIM_SIGNAL", std::to_string(nAt) + ":" + std::to_string(nSignal)}});
            const auto after = FilesBelow(m_dir.File("out-folder"));
            if (r.nExitCode == 0) {
                EXPECT_TRUE(after == finished) << "a finished run's result";
                continue;
            }
            ++nStopped;
            if (nSignal != SIGKILL) {
                EXPECT_EQ(r.nExitCode, 1) << r.strStderr;
                EXPECT_NE(r.strStderr.find(std::string("stopped by SIG")), std::string::npos) << r.strStderr;
                EXPECT_TRUE(c.fFolder || after == before) << "the destination and its sum as they were";
            }
            for (const auto& [strPath, bytes] : after) {
                SCOPED_TRACE(strPath);
                const auto itFinished = finished.find(strPath);
                const bool fFinal = itFinished != finished.end();
                if (c.fFolder) {
                    // A file under its own name is whole; a file begun beside
                    // it is left only by a kill.
                    EXPECT_TRUE(fFinal ? bytes == itFinished->second : nSignal == SIGKILL);
                    continue;
                }
                if (fFinal && bytes == itFinished->second) continue;
                if (before.count(strPath) && bytes == before.at(strPath)) continue;
                // Anything else is what a kill left beside the destination:
                // the finished image or sum under the name it was made
                // under, or refused.
                EXPECT_EQ(nSignal, SIGKILL);
                const bool fSum = strPath.find(".sha256") != std::string::npos;
                if (bytes == finished.at(fSum ? "./out.plx.sha256" : "./out.plx")) continue;
                EXPECT_FALSE(fSum) << "a sum of something else";
                if (!fSum) {
                    EXPECT_TRUE(RefusedByCheckAndRestore(bytes, uint64_t{kCylinders} * UNIT_CYLINDER * 512,
                                                         m_dir.Path()));
                }
            }
            // The image and the sum beside it are one pair.
            if (!c.fFolder && after.count("./out.plx") && after.count("./out.plx.sha256")) {
                const bool fOld = after.at("./out.plx") == before.at("./out.plx");
                EXPECT_TRUE(after.at("./out.plx.sha256") ==
                            (fOld ? before.at("./out.plx.sha256") : finished.at("./out.plx.sha256")));
            }
        }
    }
    EXPECT_GE(nStopped, 3 * kMoments) << "the moments fall inside the run";
}

INSTANTIATE_TEST_SUITE_P(
    Commands, Interrupts,
    ::testing::Values(Interrupted{"Convert", {"convert", "unit.img", "out-folder/out.plx", "-q"}, false},
                      Interrupted{"Repack", {"repack", "unit.plx", "out-folder/out.plx", "--cluster-size", "8", "-q"},
                                  false},
                      Interrupted{"Capture", {"capture", "unit.img", "out-folder/out.plx", "-q"}, false},
                      Interrupted{"FlatCapture", {"capture", "unit.img", "out-folder/out.plx", "--flat", "-q"}, false},
                      Interrupted{"Extract", {"extract", "unit.plx", "/", "-C", "out-folder", "-q"}, true}),
    [](const ::testing::TestParamInfo<Interrupted>& info) { return std::string(info.param.pszName); });

}  // namespace
