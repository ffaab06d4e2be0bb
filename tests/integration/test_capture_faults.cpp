// Faults during the captures: a read or a write of the unit's disk fails at
// every N-th request in turn, or the image file cannot grow. The unit's disk
// is byte for byte as it was after every run; a run ends either with the
// same image a clean capture makes and exit code 0, or with a failure and no
// image a reader would take.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "image/image_header.h"
#include "tests/integration/capture_fixture.h"
#include "tests/integration/plxce_run.h"
#include "tests/support/fat_tools.h"
#include "tests/support/tempdir.h"

using namespace testsupport;

namespace {

// The file's bytes; none when there is no such file.
std::vector<uint8_t> BytesIfAny(const std::string& strPath) {
    struct stat st;
    return stat(strPath.c_str(), &st) == 0 ? ReadFileBytes(strPath) : std::vector<uint8_t>();
}

struct FaultCase {
    const char* pszName;
    bool fCompact;
    bool fWrite;  // else reads fail
};

class CaptureFaults : public PlxceTest, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(CaptureFaults, EveryRequestInTurn) {
    const FaultCase& c = GetParam();
    const UnitDisk unit = MakeCaptureSource(m_dir.File("unit.img"), 4, 40);
    const std::vector<uint8_t> unitBefore = ReadFileBytes(unit.strPath);
    const char* pszMode = c.fCompact ? "-imgcopy" : "-flatcopy";
    ProcessResult clean = Run({pszMode, "-nor", "clean.plx"}, "", UnitEnv(unit.Device()));
    ASSERT_EQ(clean.nExitCode, 0) << clean.strStdout;
    const std::vector<uint8_t> cleanImage = ReadFileBytes(m_dir.File("clean.plx"));
    const std::string strTrace = c.fWrite ? "Failed to write to device" : "Failed to read from device";

    int nHits = 0;
    for (int n = 1; n < 1000; ++n) {
        SCOPED_TRACE(std::string(c.fWrite ? "write " : "read ") + std::to_string(n) + " fails");
        std::map<std::string, std::string> env =
            UnitEnv(unit.Device() + (c.fWrite ? ",fail-write=" : ",fail-read=") + std::to_string(n));
        env["PLXCE_DEBUG"] = "1";
        const std::string strName = "run" + std::to_string(n) + ".plx";
        ProcessResult r = Run({pszMode, "-nor", strName}, "", env);
        const bool fHit = r.strStderr.find(strTrace) != std::string::npos;
        ASSERT_EQ(ReadFileBytes(unit.strPath), unitBefore) << r.strStdout;
        const std::string strImage = m_dir.File(strName);
        const std::vector<uint8_t> image = BytesIfAny(strImage);
        if (r.nExitCode == 0) {
            EXPECT_EQ(image == cleanImage, true) << "a success makes the clean capture's image";
        } else {
            EXPECT_EQ(r.strStdout.find("Completed successfully"), std::string::npos);
            if (c.fCompact) {
                EXPECT_TRUE(image.empty()) << "no compact image is left";
            } else if (image.size() >= IMAGE_HEADER_BYTES) {
                EXPECT_FALSE(ImageHeaderValid(image.data())) << "a partial flat image is never valid";
            }
        }
        remove(strImage.c_str());
        if (!fHit) break;  // past the last request of this kind
        ++nHits;
    }
    EXPECT_GT(nHits, 3);
}

INSTANTIATE_TEST_SUITE_P(Captures, CaptureFaults,
                         ::testing::Values(FaultCase{"CompactRead", true, false}, FaultCase{"CompactWrite", true, true},
                                           FaultCase{"FlatRead", false, false}, FaultCase{"FlatWrite", false, true}),
                         [](const ::testing::TestParamInfo<FaultCase>& info) {
                             return std::string(info.param.pszName);
                         });

class ImageFileFull : public PlxceTest {};

// The image file cannot grow past a limit (as on a full file system): the
// compact image is deleted, the flat image keeps its placeholder header,
// which the flat write and the restore refuse, and the unit is as it was.
TEST_F(ImageFileFull, NeverASuccessAndNothingLeftToRestore) {
    const UnitDisk unit = MakeCaptureSource(m_dir.File("unit.img"), 4, 40);
    const std::vector<uint8_t> unitBefore = ReadFileBytes(unit.strPath);
    // Limits in 512-byte blocks: above every sector the exclusion writes on
    // the unit, below the image's size.
    for (const auto& [pszMode, nBlocks] :
         std::vector<std::pair<const char*, int>>{{"-imgcopy", 512}, {"-flatcopy", 4096}}) {
        SCOPED_TRACE(pszMode);
        ProcessOptions options;
        options.env = UnitEnv(unit.Device());
        options.env["PLXCE_NO_SLEEP"] = "1";
        options.strWorkDir = m_dir.Path();
        ProcessResult r = RunProcess(
            {"/bin/sh", "-c",
             "trap '' XFSZ; ulimit -f " + std::to_string(nBlocks) + "; exec \"$0\" " + pszMode + " -y full.plx",
             PlxcePath()},
            options);
        EXPECT_NE(r.nExitCode, 0) << r.strStdout;
        EXPECT_EQ(r.strStderr.find("reset requested"), std::string::npos);
        EXPECT_EQ(ReadFileBytes(unit.strPath), unitBefore);
        const std::vector<uint8_t> image = BytesIfAny(m_dir.File("full.plx"));
        if (std::string(pszMode) == "-imgcopy") {
            EXPECT_NE(r.strStdout.find("ERROR: An error occurred, copy failed...\r\n"), std::string::npos)
                << r.strStdout;
            EXPECT_TRUE(image.empty());
            continue;
        }
        EXPECT_NE(r.strStdout.find("***ERROR*** fwrite(pBuffer,1,"), std::string::npos) << r.strStdout;
        ASSERT_GE(image.size(), IMAGE_HEADER_BYTES);
        EXPECT_FALSE(ImageHeaderValid(image.data()));
        const std::string strTarget = m_dir.File("target.img");
        MakeSparseFile(strTarget, 40320ull * 512);
        const std::vector<uint8_t> targetBefore = ReadFileBytes(strTarget);
        EXPECT_NE(Run({"-y", "-writeflat", "full.plx"}, "", {{"PLXCE_DSK1", strTarget}}).nExitCode, 0);
        EXPECT_NE(Run({"-y", "-xb", "full.plx"}, "", {{"PLXCE_DSK1", strTarget}}).nExitCode, 0);
        EXPECT_EQ(ReadFileBytes(strTarget), targetBefore);
    }
}

}  // namespace
