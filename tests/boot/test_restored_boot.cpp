// A disk restored by plxce boots: the MBR template's code loads the
// partition's boot record, given with -icpbr: as a boot sector that reports
// on the debug port, and the FAT32 backup path works on a restored layout.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ondisk/le.h"
#include "tests/boot/qemu_harness.h"
#include "tests/support/compact_image.h"
#include "tests/support/process.h"
#include "tests/support/tempdir.h"
#include "tests/support/wine.h"

using namespace testsupport;

namespace {

class RestoredBoot : public ::testing::Test {
  protected:
    // Restores a compact image of a small tree onto a 64 MiB target of 16
    // heads and 63 sectors per track, with the test boot sector.
    std::string RestoreDisk(uint8_t bPartitionType) {
        std::string strImage = m_dir.File("image.plx");
        CompactImageOptions options;
        options.bSectorsPerCluster = 4;
        options.dwVolumeSectors = 131072;
        CompactImageLayout layout = BuildCompactImage(
            strImage, {{"README.TXT", false, "boot test"}, {"Windows/nk.bin", false, std::string(70000, 'k')}},
            options);
        EXPECT_GT(layout.qwFileBytes, 0u);
        // The restore keeps the image's partition type when no MBR code is given.
        PatchFile(strImage, layout.qwMbrOffset + 450, {bPartitionType});
        std::string strTarget = m_dir.File("target.img");
        MakeSparseFile(strTarget, 131072ull * 512);
        ProcessOptions run;
        run.env = {{"PLXCE_NO_SLEEP", "1"}, {"PLXCE_DSK1", strTarget + ",heads=16,spt=63"}};
        // A token that begins with '/' is an option: the image is named
        // relative to the working directory.
        run.strWorkDir = m_dir.Path();
        ProcessResult r =
            RunPlxce({"-y", "-xb", "-nor", "-icpbr:" + ToolPath(PLXCE_TEST_PBR_BIN), "image.plx"}, run);
        EXPECT_EQ(r.nExitCode, 0) << r.strStdout;
        return strTarget;
    }
    TempDir m_dir;
};

TEST_F(RestoredBoot, TemplateCodeLoadsTheRestoredBootRecord) {
    std::string strDisk = RestoreDisk(0x0E);
    QemuBootResult result = BootDisk(strDisk, QemuBootOptions{});
    ASSERT_TRUE(result.fStarted) << DescribeRun(result);
    EXPECT_EQ(result.nDebugExitValue, TEST_PBR_EXIT_VALUE) << DescribeRun(result);
    // The partition starts at the second track: hidden sectors 63.
    EXPECT_NE(result.strDebugcon.find("PLXCE-PBR OK DL=80 HID=0000003F M=00"), std::string::npos)
        << DescribeRun(result);
}

TEST_F(RestoredBoot, Fat32TypesFallBackToTheBackupBootSector) {
    std::string strDisk = RestoreDisk(0x0C);
    // The boot record loses its signature; a copy marked 0x5A lies six
    // sectors further on.
    std::vector<uint8_t> pbr = ReadFileRange(strDisk, 63 * 512, 512);
    ASSERT_EQ(pbr[510], 0x55);
    pbr[TEST_PBR_MARKER_OFFSET] = 0x5A;
    PatchFile(strDisk, (63 + 6) * 512, pbr);
    PatchFile(strDisk, 63 * 512 + 510, {0, 0});
    QemuBootResult result = BootDisk(strDisk, QemuBootOptions{});
    EXPECT_EQ(result.nDebugExitValue, TEST_PBR_EXIT_VALUE) << DescribeRun(result);
    EXPECT_NE(result.strDebugcon.find("PLXCE-PBR OK DL=80 HID=0000003F M=5A"), std::string::npos)
        << DescribeRun(result);
}

}  // namespace
