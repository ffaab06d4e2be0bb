// The power-cut model for every operation that writes an image or a disk:
// the run is recorded (every write, flush, create, rename and removal in
// its folder), and folders a power cut at any moment could leave are built
// from the recording (crash_model.h) and judged by programs: each image
// (the destination, and anything left beside it) is the finished one, the
// one that was there before, or refused by plxce-image check and by plxce's
// restore; a disk is the finished one, the one before, or refused by
// plxce-image verify; an image never lies beside another image's sum.
//
// PLXCE_CRASH_STATES (default 40) states are built per operation,
// PLXCE_CRASH_SEED picks them; tools/crash runs many. Each test prints its
// tally.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "tests/crash/crash_model.h"
#include "tests/support/capture_fixture.h"
#include "tests/support/fat_tools.h"
#include "tests/support/plxce_run.h"
#include "tests/support/tempdir.h"

using namespace testsupport;

namespace {

constexpr uint32_t kCylinders = 16;
constexpr const char* kTarget = "out.plx";
constexpr const char* kDisk = "disk.img";

enum class Kind { IMAGE, DISK };

struct CutOperation {
    const char* pszName;
    Kind kind;
    bool fPlxceImage;  // plxce-image, else plxce
    std::vector<std::string> args;
    bool fSum;               // plxce-image writes out.plx.sha256 beside it
    const char* pszImage;    // a disk's: the image written onto it, for verify
};

std::vector<CutOperation> Operations() {
    return {
        {"PlxceRestore", Kind::DISK, false, {"-y", "-xb", "-nor", "unit.plx"}, false, "unit.plx"},
        {"PlxceFlatWrite", Kind::DISK, false, {"-writeflat", "-y", "-xb", "-nor", "flat.plx"}, false, "flat.plx"},
        {"PlxceFlatCapture", Kind::IMAGE, false, {"-flatcopy", "-nor", kTarget}, false, nullptr},
        {"PlxceCompactCapture", Kind::IMAGE, false, {"-imgcopy", "-nor", kTarget}, false, nullptr},
        {"ImageToolWrite", Kind::DISK, true, {"write", "unit.plx", kDisk, "--yes", "-q"}, false, "unit.plx"},
        {"ImageToolCapture", Kind::IMAGE, true, {"capture", "unit.img", kTarget, "-q"}, true, nullptr},
        {"ImageToolFlatCapture", Kind::IMAGE, true, {"capture", "unit.img", kTarget, "--flat", "-q"}, true, nullptr},
        {"Convert", Kind::IMAGE, true, {"convert", "unit.img", kTarget, "-q"}, true, nullptr},
        {"Repack", Kind::IMAGE, true, {"repack", "unit.plx", kTarget, "--cluster-size", "16", "-q"}, true, nullptr},
        // An image without a header: its first sector is the MBR.
        {"RepackWithoutHeader", Kind::IMAGE, true, {"repack", "bare.plx", kTarget, "--cluster-size", "16", "-q"}, true,
         nullptr},
    };
}

long EnvNumber(const char* pszName, long nDefault) {
    const char* psz = getenv(pszName);
    return psz && *psz ? strtol(psz, nullptr, 10) : nDefault;
}

struct Tally {
    size_t nBuilt = 0;      // states built
    size_t nJudged = 0;     // distinct files put before the judges
    size_t nFinished = 0;   // states whose target is the finished one
    size_t nUntouched = 0;  // states whose target is as it was
    size_t nRefused = 0;    // states holding a file the judges refused
    size_t nPassed = 0;     // files that passed for done without being the finished one
};

class PowerCut : public PlxceTest, public ::testing::WithParamInterface<CutOperation> {
  protected:
    void SetUp() override {
        m_strWork = m_dir.File("work");
        m_strBefore = m_dir.File("before");
        m_strJudge = m_dir.File("judge");
        for (const std::string& str : {m_strWork, m_strBefore, m_strJudge}) ASSERT_EQ(mkdir(str.c_str(), 0777), 0);
        m_unit = MakeCaptureSource(m_strWork + "/unit.img", 2, kCylinders);
        // Another unit's disk: what the disk held, and what the image at
        // the destination was made of, before the run.
        ASSERT_EQ(RunShell("cp --sparse=always '" + m_unit.strPath + "' '" + m_dir.File("old.img") + "'").nExitCode, 0);
        WriteFileBytes(m_dir.File("OLD.TXT"), std::vector<uint8_t>(5000, 'o'));
        RunMtools({"mcopy", "-o", "-i", MtoolsImage(m_dir.File("old.img"), m_unit.Offset()), m_dir.File("OLD.TXT"),
                   "::/OLD.TXT"});
        ASSERT_EQ(Plxce({"-imgcopy", "-nor", "unit.plx"}, m_unit.Device()), 0);
        ASSERT_EQ(Plxce({"-flatcopy", "-nor", "flat.plx"}, m_unit.Device()), 0);
        ASSERT_EQ(RunShell("tail -c +513 '" + m_strWork + "/unit.plx' > '" + m_strWork + "/bare.plx'").nExitCode, 0);
    }

    int Plxce(const std::vector<std::string>& args, const std::string& strDevice) {
        ProcessOptions options = Options("", UnitEnv(strDevice));
        options.strWorkDir = m_strWork;
        const ProcessResult r = RunPlxce(args, options);
        EXPECT_EQ(r.nExitCode, 0) << r.strStdout << r.strStderr;
        return r.nExitCode;
    }

    // The destination or disk as it was before the run.
    void PrepareTarget(const CutOperation& op) {
        const std::string strOld = m_dir.File("old.img");
        if (op.kind == Kind::DISK) {
            ASSERT_EQ(RunShell("cp --sparse=always '" + strOld + "' '" + m_strWork + "/" + kDisk + "'").nExitCode, 0);
            return;
        }
        const bool fFlat = std::find(op.args.begin(), op.args.end(), "--flat") != op.args.end() ||
                           op.args[0] == "-flatcopy";
        ASSERT_EQ(Plxce({fFlat ? "-flatcopy" : "-imgcopy", "-nor", kTarget}, strOld + ",heads=16"), 0);
        if (op.fSum) {
            ASSERT_EQ(Tool({"sum", kTarget, "-q"}).nExitCode, 0);
        }
    }

    ProcessResult Tool(const std::vector<std::string>& args) {
        ProcessOptions options;
        options.strWorkDir = m_strWork;
        return RunPlxceImage(args, options);
    }

    // Runs the operation with every change to its folder recorded.
    ProcessResult RunRecorded(const CutOperation& op) {
        ProcessOptions options = Options("", UnitEnv(m_unit.Device()));
        options.env["PLXCE_DSK1"] = op.kind == Kind::DISK ? std::string(kDisk) + ",heads=16" : m_unit.Device();
        options.strWorkDir = m_strWork;
        PreloadRecordShim(&options, m_strWork);
        options.env["PLXCE_SHIM_RECORD"] = m_dir.File("record.log");
        return op.fPlxceImage ? RunPlxceImage(op.args, options) : RunPlxce(op.args, options);
    }

    // An image: refused by plxce-image check and by plxce's restore.
    bool ImageRefused(const std::string& strBytes) {
        return RefusedByCheckAndRestore(std::vector<uint8_t>(strBytes.begin(), strBytes.end()),
                                        uint64_t{kCylinders} * UNIT_CYLINDER * 512, m_strJudge);
    }

    // A disk: refused by plxce-image verify against the image written.
    bool DiskRefused(const std::string& strBytes, const std::string& strImage) {
        const std::string strDisk = m_strJudge + "/state.img";
        WriteFileBytes(strDisk, std::vector<uint8_t>(strBytes.begin(), strBytes.end()));
        ProcessOptions options;
        options.strWorkDir = m_strJudge;
        return RunPlxceImage({"verify", m_strWork + "/" + strImage, "state.img", "-q"}, options).nExitCode != 0;
    }

    // One file of a state: as it was, the finished one, or refused
    // (judged once per distinct content). False when it passes for done.
    bool JudgeFile(const CutOperation& op, const std::string& strBytes, const std::string& strFinished,
                   bool* pfRefused) {
        if (strBytes == strFinished) return true;
        const size_t nKey = std::hash<std::string>{}(strBytes);
        auto it = m_verdicts.find(nKey);
        if (it == m_verdicts.end()) {
            ++m_tally.nJudged;
            const bool fRefused = op.kind == Kind::DISK ? DiskRefused(strBytes, op.pszImage) : ImageRefused(strBytes);
            it = m_verdicts.emplace(nKey, fRefused).first;
        }
        *pfRefused = *pfRefused || it->second;
        return it->second;
    }

    // The sum beside the destination names the destination's bytes.
    bool SumMatches(const CutFolder& state) {
        const auto itImage = state.find(kTarget), itSum = state.find(std::string(kTarget) + ".sha256");
        if (itImage == state.end() || itSum == state.end()) return true;
        return Bytes(state, itSum->first).substr(0, 64) == Sha256Of(Bytes(state, kTarget));
    }
    // A file's bytes in a state (those before the run when nothing wrote to it).
    std::string Bytes(const CutFolder& state, const std::string& strName) {
        const CutFile& file = state.at(strName);
        if (!file.fUnchanged) return file.strBytes;
        const std::vector<uint8_t> bytes = ReadFileBytes(m_strBefore + "/" + strName);
        return std::string(bytes.begin(), bytes.end());
    }
    // sha256sum's digest (each content once).
    std::string Sha256Of(const std::string& strBytes) {
        const size_t nKey = std::hash<std::string>{}(strBytes);
        auto it = m_sums.find(nKey);
        if (it != m_sums.end()) return it->second;
        const std::string strFile = m_strJudge + "/sum-input";
        WriteFileBytes(strFile, std::vector<uint8_t>(strBytes.begin(), strBytes.end()));
        return m_sums[nKey] = RunShell("sha256sum '" + strFile + "'").strStdout.substr(0, 64);
    }

    std::string m_strWork, m_strBefore, m_strJudge;
    UnitDisk m_unit;
    Tally m_tally;
    std::map<size_t, bool> m_verdicts;
    std::map<size_t, std::string> m_sums;
};

// The cuts to make, nStates of them: first right before flushes, syncs and
// renames (where the order of the writes matters), each keeping all but one
// of the writes not yet durable; then anywhere, keeping what chance gives.
std::vector<std::pair<size_t, int>> CutPoints(const CrashModel& model, size_t nStates, std::mt19937& rng) {
    std::vector<std::pair<size_t, int>> points;
    for (size_t i = 0; i < model.Operations(); ++i) {
        const char c = model.Op(i).cKind;
        if (c == 'F' || c == 'D' || c == 'S' || c == 'R') points.push_back({i, CUT_ALL_BUT_ONE});
    }
    std::shuffle(points.begin(), points.end(), rng);
    points.resize(std::min(points.size(), nStates / 2));
    std::uniform_int_distribution<size_t> anywhere(0, model.Operations());
    while (points.size() < nStates) points.push_back({anywhere(rng), -1});
    return points;
}

TEST_P(PowerCut, NoStateItCouldLeavePassesForDoneUnlessFinished) {
    const CutOperation& op = GetParam();
    PrepareTarget(op);
    // The folder before the run, and a copy of its files' bytes.
    const FolderBefore before = LookAtFolder(m_strWork);
    ASSERT_EQ(RunShell("cp -a --sparse=always '" + m_strWork + "/.' '" + m_strBefore + "'").nExitCode, 0);
    const ProcessResult run = RunRecorded(op);
    ASSERT_EQ(run.nExitCode, 0) << run.strStdout << run.strStderr;
    std::vector<RecordedOp> ops;
    std::string strData;
    ASSERT_TRUE(ReadRecording(m_dir.File("record.log"), &ops, &strData));
    ASSERT_FALSE(ops.empty());
    const CrashModel model(before, m_strBefore, ops, strData);

    // The model replays the whole run into what the run left.
    const std::string strTarget = op.kind == Kind::DISK ? kDisk : kTarget;
    const CutFolder finished = model.Finished();
    ASSERT_EQ(finished.count(strTarget), 1u);
    const std::vector<uint8_t> actual = ReadFileBytes(m_strWork + "/" + strTarget);
    const std::string strFinished = finished.at(strTarget).strBytes;
    ASSERT_TRUE(strFinished == std::string(actual.begin(), actual.end())) << "the model's replay of the run";
    std::string strBeforeBytes;
    if (before.files.count(strTarget)) {
        const std::vector<uint8_t> bytes = ReadFileBytes(m_strBefore + "/" + strTarget);
        strBeforeBytes.assign(bytes.begin(), bytes.end());
    }

    std::mt19937 rng(static_cast<unsigned>(EnvNumber("PLXCE_CRASH_SEED", 21)));
    for (const auto& [nIssued, nMode] :
         CutPoints(model, static_cast<size_t>(EnvNumber("PLXCE_CRASH_STATES", 40)), rng)) {
        const CutFolder state = model.Cut(nIssued, rng, nMode);
        ++m_tally.nBuilt;
        bool fRefused = false;
        for (const auto& [strName, file] : state) {
            if (file.fFolder || file.fUnchanged) continue;
            const bool fNew = !before.files.count(strName);
            const bool fTargetFile = strName == strTarget;
            // A sum file (or one begun beside it) is judged with its image.
            if (!fTargetFile && strName.find(".sha256") != std::string::npos) continue;
            if (!fTargetFile && !fNew) continue;
            if (fTargetFile && file.strBytes == strBeforeBytes) continue;
            const bool fJudged = JudgeFile(op, file.strBytes, strFinished, &fRefused);
            if (!fJudged) ++m_tally.nPassed;
            EXPECT_TRUE(fJudged) << strName << " passes for done after a cut after " << nIssued << " of "
                                 << model.Operations() << " operations";
        }
        EXPECT_TRUE(SumMatches(state)) << "an image beside another image's sum, cut after " << nIssued;
        const std::string strNow = state.count(strTarget) ? Bytes(state, strTarget) : std::string();
        m_tally.nFinished += strNow == strFinished;
        m_tally.nUntouched += strNow != strFinished && strNow == strBeforeBytes;
        m_tally.nRefused += fRefused;
    }
    std::cout << "power-cut " << op.pszName << ": " << model.Operations() << " operations recorded, "
              << m_tally.nBuilt << " states built, " << m_tally.nJudged << " distinct files judged; "
              << m_tally.nFinished << " finished, " << m_tally.nUntouched << " as before, " << m_tally.nRefused
              << " with a file refused, " << m_tally.nPassed << " passing for done unfinished\n";
    EXPECT_EQ(m_tally.nPassed, 0u);
    // The run's own middle was reached: some state held a half-made file.
    EXPECT_GT(m_tally.nRefused + m_tally.nFinished, 0u);
}

INSTANTIATE_TEST_SUITE_P(Operations, PowerCut, ::testing::ValuesIn(Operations()),
                         [](const ::testing::TestParamInfo<CutOperation>& info) {
                             return std::string(info.param.pszName);
                         });

}  // namespace
