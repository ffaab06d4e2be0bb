// The default run mode restores a compact image: from the command line, under
// a controlling program, from a file of the unit's own flash volume, on a BIOS
// family read from a real SeaBIOS's SMBIOS tables, and onto a disk whose
// requests fail in turn.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/integration/controller.h"
#include "tests/support/capture_fixture.h"
#include "tests/support/compact_image.h"
#include "tests/support/fat_tools.h"
#include "tests/support/plxce_run.h"
#include "tests/support/tempdir.h"
#include "tests/support/wine.h"

using namespace testsupport;

namespace {

// Each test builds a compact image from one small file tree, runs plxce on a sparse disk file, and
// compares the resulting FAT volume with that tree. The fixture carries the steps in order:
// BuildImage writes the image, Device creates the target and returns its environment entry, and
// ExpectRestored inspects the target after the run. The tests differ in how the program is driven
// and in whether the image's BIOS list admits the machine.
const std::vector<TreeItem> kTree = {{"README.TXT", false, "restored\r\n"},
                                     {"Windows/nk.bin", false, std::string(200000, 'w')},
                                     {"Program Files/A long program name.exe", false, std::string(4000, 'p')}};

class RestoreCli : public PlxceTest {
  protected:
    void BuildImage(const std::string& strList, const std::string& strName = "image.plx") {
        CompactImageOptions options;
        // Clusters are 8 * 512 = 4096 bytes, so the tree's files of 10, 200000 and 4000 bytes take
        // 1, 49 and 1 clusters, covering both single clusters and a chain.
        options.bSectorsPerCluster = 8;
        options.dwVolumeSectors = 262144;
        options.strTargetBios = strList;
        // A fatal assertion needs a void function and leaves only this helper; the calling test
        // goes on.
        ASSERT_GT(BuildCompactImage(m_dir.File(strName), kTree, options).qwFileBytes, 0u);
    }
    // Must run before ExpectRestored, which reads the path stored here.
    std::map<std::string, std::string> Device() {
        m_strTarget = m_dir.File("target.img");
        MakeSparseFile(m_strTarget, 262144ull * 512);
        return {{"PLXCE_DSK1", m_strTarget + ",heads=16,spt=63"}};
    }
    void ExpectRestored() {
        std::vector<uint8_t> mbr = ReadFileRange(m_strTarget, 0, 512);
        // The volume starts after one 63-sector track and ends on a whole cylinder: 16 * 63 = 1008
        // sectors, 262144 / 1008 gives 260 full cylinders, and 260 * 1008 = 262080. The last 64
        // sectors of the disk stay outside it.
        FsckResult fsck = FsckVolume(m_strTarget, 63 * 512, (262080ull - 63) * 512);
        EXPECT_EQ(FsckProblems(fsck), "");
        EXPECT_EQ(DescribeTreeDifference(SortedTree(kTree), ReadVolumeTree(m_strTarget, 63 * 512)), "");
    }
    std::string m_strTarget;
};

TEST_F(RestoreCli, DefaultRunModeRestoresAndReboots) {
    BuildImage("K21V2,K21Q1,K21Q0");
    std::map<std::string, std::string> env = Device();
    env["PLXCE_BIOS"] = m_dir.File("no-such-window");  // no SMBIOS: an empty family passes every list
    ProcessResult r = Run({"image.plx"}, "yes\n\n", env);
    ASSERT_EQ(r.nExitCode, 0) << r.strStdout << r.strStderr;
    EXPECT_NE(r.strStdout.find("Type NO to exit, or YES to continue: "), std::string::npos);
    EXPECT_NE(r.strStdout.find("Completed successfully! (0 seconds)\r\n"), std::string::npos);
    EXPECT_NE(r.strStdout.find("The system will now be rebooted."), std::string::npos);
    EXPECT_NE(r.strStderr.find("plxce: reset requested\n"), std::string::npos);
    ExpectRestored();
}

TEST_F(RestoreCli, ControlledRestoreReportsAsMessages) {
    PLXCE_SKIP_ON_WIN32(kSocketController);
    BuildImage("K21V2");
    Controller controller;
    ProcessOptions options;
    options.env = Device();
    options.env["PLXCE_NO_SLEEP"] = "1";
    options.strWorkDir = m_dir.Path();
    options.inheritFds = {controller.ChildFd()};
    ProcessResult r =
        RunPlxce({"-pm:" + std::to_string(controller.ChildFd()), "-y", "-xb", "-nor", "image.plx"}, options);
    std::vector<Message> messages = controller.Finish();
    ASSERT_EQ(r.nExitCode, 0);
    EXPECT_EQ(r.strStdout, "");
    EXPECT_EQ(Statuses(messages), kRestoreStatuses);
    ExpectProtocolOrder(messages, true);
    ExpectRestored();
}

TEST_F(RestoreCli, BiosFamilyFromRealFirmware) {
    // A SeaBIOS guest whose BIOS version names the family K21Q7.
    ProcessResult dump = RunProcess(
        {SourceDir() + "/tools/qemu-bios-window", m_dir.File("window.bin"), "K21Q7 V2.01.0005 test firmware"});
    ASSERT_EQ(dump.nExitCode, 0) << dump.strStderr;

    BuildImage("K21V2,K21Q1,K21Q0", "other.plx");
    // The lower-case entry must match the firmware's K21Q7, so the comparison ignores case.
    BuildImage("K21V2,k21q7", "mine.plx");
    struct Case {
        std::vector<std::string> args;
        int nExit;
    } cases[] = {
        {{"-y", "-nor", "other.plx"}, 255},
        {{"-y", "-nor", "-xb", "other.plx"}, 0},
        {{"-y", "-nor", "mine.plx"}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.back() + (c.args.size() > 3 ? " -xb" : ""));
        // The target is set up again for each case, since a successful restore fills it.
        std::map<std::string, std::string> env = Device();
        env["PLXCE_BIOS"] = m_dir.File("window.bin");
        ProcessResult r = Run(c.args, "", env);
        EXPECT_EQ(r.nExitCode, c.nExit) << r.strStdout;
        if (c.nExit != 0) {
            EXPECT_NE(r.strStdout.find("***ERROR*** The system is not supported by the image!\n"), std::string::npos);
            // A refusal must come before the first write: all 128 MiB still read as zero.
            EXPECT_EQ(ReadFileBytes(m_strTarget), std::vector<uint8_t>(262144ull * 512, 0));
        } else {
            ExpectRestored();
        }
    }
    // With -d the family read from the firmware is shown.
    std::map<std::string, std::string> env = Device();
    env["PLXCE_BIOS"] = m_dir.File("window.bin");
    ProcessResult r = Run({"-y", "-nor", "-d", "other.plx"}, "", env);
    EXPECT_NE(r.strStdout.find("BIOS = (K21Q7), ih.targetBIOS = K21V2,K21Q1,K21Q0"), std::string::npos) << r.strStdout;
}

// "\Hard Disk\UNIT.PLX" is a file of DSK1:'s flash volume, served by the
// port through the FAT engine: restored onto DSK2:, with DSK1: as it was.
TEST_F(RestoreCli, AnImageOnTheUnitsOwnVolumeRestoresOntoAnotherDisk) {
    BuildImage("K21V2");
    const UnitDisk carrier = MakeCaptureSource(m_dir.File("carrier.img"), 4, 130);
    RunMtools({"mcopy", "-i", carrier.Image(), m_dir.File("image.plx"), "::/UNIT.PLX"});
    const std::vector<uint8_t> carrierBefore = ReadFileBytes(carrier.strPath);
    std::map<std::string, std::string> env = Device();
    env["PLXCE_DSK2"] = env["PLXCE_DSK1"];
    env["PLXCE_DSK1"] = carrier.Device();
    ProcessResult r = Run({"-targetdev:2", "-y", "-xb", "-nor", "\\Hard Disk\\unit.plx"}, "", env);
    ASSERT_EQ(r.nExitCode, 0) << r.strStdout << r.strStderr;
    EXPECT_NE(r.strStdout.find("Completed successfully! (0 seconds)\r\n"), std::string::npos) << r.strStdout;
    ExpectRestored();
    EXPECT_EQ(ReadFileBytes(carrier.strPath), carrierBefore);
}

// Every read and every write request of a restore fails in turn, over a disk
// that held another unit (the request's failure is seen on the debug
// output). A run either succeeds, and the real tools pass the disk, or fails
// with no success text and leaves its first sector as it was (nothing
// written yet) or without a partition table. A write that fails always fails
// the run; a read the restore can do without (the old MBR's, which only
// suggests a geometry) may not.
TEST_F(RestoreCli, ARequestThatFailsAnywhereNeverPassesForASuccess) {
    BuildImage("K21V2");
    // The image's MBR, its partition moved to sector 63 as a unit of the
    // disk's geometry has it.
    std::vector<uint8_t> oldSector0 = ReadFileRange(m_dir.File("image.plx"), 512, 512);
    ASSERT_EQ(oldSector0[510], 0x55);
    oldSector0[454] = 63;
    struct Fault {
        const char* pszOption;
        const char* pszTrace;
    } faults[] = {{"fail-write", "Failed to write to device"}, {"fail-read", "Failed to read from device"}};
    for (const Fault& fault : faults) {
        int nHits = 0, nFailed = 0;
        for (int n = 1; n < 1000; ++n) {
            SCOPED_TRACE(std::string(fault.pszOption) + "=" + std::to_string(n));
            std::map<std::string, std::string> env = Device();
            PatchFile(m_strTarget, 0, oldSector0);
            env["PLXCE_DSK1"] += "," + std::string(fault.pszOption) + "=" + std::to_string(n);
            env["PLXCE_DEBUG"] = "1";
            ProcessResult r = Run({"-y", "-xb", "-nor", "image.plx"}, "", env);
            const bool fHit = r.strStderr.find(fault.pszTrace) != std::string::npos;
            if (r.nExitCode == 0) {
                EXPECT_TRUE(!fHit || std::string(fault.pszOption) == "fail-read") << "a failed write passed";
                ExpectRestored();
            } else {
                ++nFailed;
                EXPECT_EQ(r.strStdout.find("successfully"), std::string::npos) << r.strStdout;
                const std::vector<uint8_t> sector0 = ReadFileRange(m_strTarget, 0, 512);
                EXPECT_TRUE(sector0 == oldSector0 || !(sector0[510] == 0x55 && sector0[511] == 0xAA))
                    << "a failed restore left a partition table";
            }
            if (!fHit) break;  // past the last request of the kind
            ++nHits;
        }
        EXPECT_GE(nFailed, 3) << fault.pszOption;
        EXPECT_GE(nHits, nFailed) << fault.pszOption;
    }
}

}  // namespace
