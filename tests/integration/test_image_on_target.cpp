// No image is read from the disk it is written to: a restore or a flat
// write of an image under "\Hard Disk" (DSK1:'s volume) onto DSK1:, or onto
// another DSKn: naming the same disk, is refused before its first write, with
// one line on standard error; the disk is byte for byte as it was. The same
// image restored onto another disk is written as usual.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/support/capture_fixture.h"
#include "tests/support/compact_image.h"
#include "tests/support/fat_tools.h"
#include "tests/support/plxce_run.h"
#include "tests/support/tempdir.h"
#include "tests/support/wine.h"

using namespace testsupport;

namespace {

const std::vector<TreeItem> kTree = {{"README.TXT", false, "from the unit's own volume\r\n"}};

class ImageOnTarget : public PlxceTest {
  protected:
    void SetUp() override {
        m_unit = MakeCaptureSource(m_dir.File("unit.img"), 4, 40);
        CompactImageOptions options;
        options.bSectorsPerCluster = 4;
        options.dwVolumeSectors = 65536;
        ASSERT_GT(BuildCompactImage(m_dir.File("unit.plx"), kTree, options).qwFileBytes, 0u);
        const std::vector<uint8_t> compact = ReadFileBytes(m_dir.File("unit.plx"));
        const std::vector<uint8_t> flat = PatternedFlatImage(2048, 3);
        ASSERT_TRUE(FillVolume(m_unit.strPath, m_unit.Offset(),
                               {{"UNIT.PLX", false, std::string(compact.begin(), compact.end())},
                                {"FLAT.IMG", false, std::string(flat.begin(), flat.end())}}));
    }
    UnitDisk m_unit;
};

TEST_F(ImageOnTarget, AnImageOnTheTargetsOwnVolumeIsRefusedBeforeAnyWrite) {
    ASSERT_EQ(symlink(m_unit.strPath.c_str(), m_dir.File("same.img").c_str()), 0);
    const std::vector<uint8_t> before = ReadFileBytes(m_unit.strPath);
    // The unit's own failure text of the first write; a flat write onto
    // DSK1: itself stops at its first read, as the volume it reads from is
    // off line by then.
    const struct {
        const char* pszName;
        std::vector<std::string> args;
        int nExitCode;
        std::string strUnitText[2];  // onto DSK1:, onto DSK2:
    } operations[] = {
        {"restore",
         {"-y", "-xb", "-nor", "\\Hard Disk\\UNIT.PLX"},
         255,
         {"***ERROR*** Couldn't write MBR to disk.\n", "***ERROR*** Couldn't write MBR to disk.\n"}},
        {"flat write",
         {"-y", "-nor", "-writeflat", "\\Hard Disk\\FLAT.IMG"},
         4,
         {"***ERROR*** Error reading the IMG file!\n", "***ERROR*** Error writing to the disk device!\n"}},
    };
    for (const auto& op : operations) {
        // DSK1: itself, and DSK2: naming the same disk through a link.
        for (const char* pszDevice : {"1", "2"}) {
            SCOPED_TRACE(std::string(op.pszName) + " onto DSK" + pszDevice);
            std::map<std::string, std::string> env = UnitEnv(m_unit.Device());
            std::vector<std::string> args = op.args;
            if (std::string(pszDevice) == "2") {
                env["PLXCE_DSK2"] = m_dir.File("same.img") + ",heads=16";
                args.insert(args.begin(), "-targetdev:2");
            }
            ProcessResult r = Run(args, "", env);
            EXPECT_EQ(r.nExitCode, op.nExitCode) << r.strStdout;
            EXPECT_NE(r.strStdout.find(op.strUnitText[pszDevice[0] - '1']), std::string::npos) << r.strStdout;
            EXPECT_EQ(r.strStdout.find("successfully"), std::string::npos) << r.strStdout;
            // The device's value as the tool names it (its path as the
            // build under test has it).
            EXPECT_EQ(WithoutRunDescription(r.strStderr),
                      "plxce: DSK" + std::string(pszDevice) + ": PLXCE_DSK" + pszDevice + "=" +
                          ToolPath(env["PLXCE_DSK" + std::string(pszDevice)]) +
                          ": not written: this run has a file of \\Hard Disk open, which lies on this "
                          "disk and would be overwritten; copy the image to another disk first\n");
            EXPECT_TRUE(ReadFileBytes(m_unit.strPath) == before) << "the disk changed";
        }
    }
}

TEST_F(ImageOnTarget, TheSameImageOntoAnotherDiskIsRestored) {
    const std::string strTarget = m_dir.File("target.img");
    MakeSparseFile(strTarget, 65520ull * 512);
    std::map<std::string, std::string> env = UnitEnv(m_unit.Device());
    env["PLXCE_DSK2"] = strTarget + ",heads=16,spt=63";
    ProcessResult r = Run({"-y", "-xb", "-nor", "-targetdev:2", "\\Hard Disk\\UNIT.PLX"}, "", env);
    ASSERT_EQ(r.nExitCode, 0) << r.strStdout << r.strStderr;
    EXPECT_EQ(WithoutRunDescription(r.strStderr), "");
    EXPECT_EQ(FsckProblems(FsckVolume(strTarget, 63 * 512, (65520ull - 63) * 512)), "");
    EXPECT_EQ(DescribeTreeDifference(SortedTree(kTree), ReadVolumeTree(strTarget, 63 * 512)), "");
}

}  // namespace
