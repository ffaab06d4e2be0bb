// The host's DSKn: devices as a user meets them through plxce: the geometry
// a file or block device gets without heads=/spt= (no sector lost where
// possible), and the host lines that say which device could not be opened.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/support/fat_tools.h"
#include "tests/support/plxce_run.h"
#include "tests/support/tempdir.h"

using namespace testsupport;

namespace {

class HostDevices : public PlxceTest {};

// A flat image of a whole disk file (no header, and with one) goes onto a
// blank disk file of the same size given without geometry options. With the
// old fixed 255 x 63 geometry the last partial cylinder was cut off and
// every one of these was refused as too small.
TEST_F(HostDevices, FlatImageOfADiskFitsADiskOfTheSameSizeWithoutGeometryOptions) {
    const struct {
        const char* pszName;
        uint64_t qwSectors;  // disk and target
        uint16_t wHeads, wSpt;
        uint32_t dwPartitionStart;
    } cases[] = {
        {"64 MiB: 4 x 32", 131072, 4, 32, 32},
        {"16 x 63 x 130 cylinders", 16 * 63 * 130, 16, 63, 63},
        {"neither: 200 x 50", 20000, 200, 50, 50},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pszName);
        UnitDiskRecipe plan;
        plan.qwTotalSectors = c.qwSectors;
        plan.dwPartitionStart = c.dwPartitionStart;
        plan.wHeads = c.wHeads;
        plan.wSectorsPerTrack = c.wSpt;
        plan.bSectorsPerCluster = 2;
        plan.tree = {{"README.TXT", false, "geometry\n"}, {"Windows/nk.bin", false, Pattern(70000, 3)}};
        const std::string strDisk = m_dir.File("disk.img");
        ASSERT_TRUE(MakeUnitDisk(strDisk, plan));
        const std::vector<uint8_t> disk = ReadFileBytes(strDisk);

        // The header, then the disk (sized first: GCC 12 at -O3 misreads an
        // insert behind a 512-byte vector as out of bounds).
        const std::vector<uint8_t> header = FlatHeader(static_cast<uint32_t>(c.qwSectors));
        std::vector<uint8_t> withHeader(header.size() + disk.size());
        std::copy(header.begin(), header.end(), withHeader.begin());
        std::copy(disk.begin(), disk.end(), withHeader.begin() + static_cast<ptrdiff_t>(header.size()));
        WriteFileBytes(m_dir.File("with-header.img"), withHeader);

        for (const char* pszImage : {"disk.img", "with-header.img"}) {
            SCOPED_TRACE(pszImage);
            const std::string strTarget = m_dir.File("target.img");
            MakeSparseFile(strTarget, c.qwSectors * 512);
            ProcessResult r = Run({"-y", "-nor", "-writeflat", pszImage}, "", {{"PLXCE_DSK1", strTarget}});
            ASSERT_EQ(r.nExitCode, 0) << r.strStdout;
            EXPECT_EQ(r.strStdout.find("too small"), std::string::npos);
            EXPECT_EQ(ReadFileBytes(strTarget), disk);
            FsckResult fsck = FsckVolume(strTarget, UnitDiskVolumeOffset(plan), UnitDiskVolumeBytes(plan));
            EXPECT_EQ(FsckProblems(fsck), "");
        }
    }
    // The same 64 MiB image against a target that reports 255 x 63 is
    // refused: its whole cylinders hold fewer sectors than the image.
    UnitDiskRecipe plan;
    plan.qwTotalSectors = 131072;
    plan.dwPartitionStart = 32;
    plan.wHeads = 4;
    plan.wSectorsPerTrack = 32;
    ASSERT_TRUE(MakeUnitDisk(m_dir.File("disk.img"), plan));
    MakeSparseFile(m_dir.File("target.img"), 131072 * 512);
    ProcessResult r = Run({"-y", "-nor", "-writeflat", "disk.img"}, "",
                          {{"PLXCE_DSK1", m_dir.File("target.img") + ",heads=255,spt=63"}});
    EXPECT_EQ(r.nExitCode, 4);
    EXPECT_NE(r.strStdout.find("***ERROR*** The target disk is too small!\n"), std::string::npos);
}

// -d (or PLXCE_DEBUG=1) shows host lines on standard error that name every
// device that could not be opened, with its variable, backing path and the
// reason, and the geometry of every device that was, with the sectors cut.
// The unit's own listing on standard output stays as it is.
TEST_F(HostDevices, DebugOutputSaysWhichDeviceAndWhy) {
    const std::string strDisk = m_dir.File("disk.img");
    MakeSparseFile(strDisk, 131072 * 512);
    const std::string strMissing = m_dir.File("missing.img");
    const std::string strFolder = m_dir.Path();
    const std::string strNoFolder = m_dir.File("no/such/folder.img");
    const std::map<std::string, std::string> env = {{"PLXCE_DSK1", strDisk},
                                                    {"PLXCE_DSK2", strMissing},
                                                    {"PLXCE_DSK3", strFolder},
                                                    {"PLXCE_DSK4", strNoFolder},
                                                    {"PLXCE_DSK5", strDisk + ",heads=255,spt=63"},
                                                    {"PLXCE_DSK6", strDisk + ",nonsense"}};
    const std::string strListing =
        "\\DSK1: TS:00020000 BS:0200 CYLS:0400 TRKS:04 SECS:20\r\n"
        "DSK2: <no device>\r\n"
        "DSK3: <no device>\r\n"
        "DSK4: <no device>\r\n"
        "\\DSK5: TS:0001F608 BS:0200 CYLS:0008 TRKS:FF SECS:3F\r\n"
        "DSK6: <no device>\r\n"
        "DSK7: <no device>\r\n"
        "DSK8: <no device>\r\n"
        "DSK9: <no device>\r\n";
    const std::vector<std::string> expectedLines = {
        "host: DSK1: PLXCE_DSK1=" + strDisk +
            ": 131072 sectors of 512 bytes; 4 heads x 32 sectors per track (chosen for the size); 1024 cylinders, "
            "0 sectors past the last whole cylinder\n",
        "host: DSK2: PLXCE_DSK2=" + strMissing + ": cannot be opened: the file does not exist\n",
        "host: DSK3: PLXCE_DSK3=" + strFolder + ": cannot be opened: not a regular file or block device\n",
        "host: DSK4: PLXCE_DSK4=" + strNoFolder + ": cannot be opened: its folder does not exist\n",
        "host: DSK5: PLXCE_DSK5=" + strDisk +
            ",heads=255,spt=63: 131072 sectors of 512 bytes; 255 heads x 63 sectors per track (from the options); "
            "8 cylinders, 2552 sectors past the last whole cylinder\n",
        "host: DSK6: PLXCE_DSK6=" + strDisk + ",nonsense: cannot be opened: unknown option\n",
        "host: DSK7: PLXCE_DSK7 is not set: no such device\n",
    };
    for (const auto& args : std::vector<std::vector<std::string>>{{"-d", "-devdump"}, {"/D", "-dd"}}) {
        ProcessResult r = Run(args, "", env);
        EXPECT_EQ(r.nExitCode, 0);
        EXPECT_EQ(r.strStdout, strListing);
        for (const std::string& strLine : expectedLines)
            EXPECT_NE(r.strStderr.find(strLine), std::string::npos) << strLine << r.strStderr;
        // The device layer's own trace comes with them.
        EXPECT_NE(r.strStderr.find("***ERROR*** Failed to open \"DSK2:\" (00000002)!\n"), std::string::npos);
    }
    std::map<std::string, std::string> debugEnv = env;
    debugEnv["PLXCE_DEBUG"] = "1";
    ProcessResult debug = Run({"-devdump"}, "", debugEnv);
    EXPECT_EQ(debug.strStdout, strListing);
    EXPECT_NE(debug.strStderr.find(expectedLines[1]), std::string::npos) << debug.strStderr;

    // Without either, and with a -d that the tool never reads, standard
    // error carries only the line about the unknown option, which is always
    // shown.
    for (const auto& args : std::vector<std::vector<std::string>>{{"-devdump"}, {"-devdump", "-d"}}) {
        ProcessResult r = Run(args, "", env);
        EXPECT_EQ(r.strStdout, strListing);
        EXPECT_EQ(r.strStderr, "plxce: PLXCE_DSK6: unknown option \"nonsense\"\n");
    }

    // An operation on a device that cannot be opened: the unit's words on
    // standard output, the host's reason on standard error.
    WriteFileBytes(m_dir.File("image.plx"), std::vector<uint8_t>(512 * 64, 0));
    ProcessResult restore = Run({"-y", "-nor", "-d", "-td:2", "image.plx"}, "", env);
    EXPECT_EQ(restore.nExitCode, 255);
    EXPECT_NE(restore.strStdout.find("ERROR: The target device could not be accessed."), std::string::npos);
    EXPECT_NE(restore.strStderr.find(expectedLines[1]), std::string::npos) << restore.strStderr;
}

// A real block device: a loop device over a 64 MiB file. The loop driver
// gives no geometry of its own (HDIO_GETGEO), so the size decides, and the
// logical sector size comes from the kernel. Needs root and losetup.
TEST_F(HostDevices, LoopDeviceGetsTheGeometryOfItsSize) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for losetup";
    const std::string strBacking = m_dir.File("backing.img");
    MakeSparseFile(strBacking, 131072 * 512);
    ProcessOptions quiet;
    ProcessResult attach = RunProcess({"losetup", "--find", "--show", strBacking}, quiet);
    if (attach.nExitCode != 0) GTEST_SKIP() << "no loop device: " << attach.strStderr;
    std::string strLoop = attach.strStdout.substr(0, attach.strStdout.find('\n'));
    struct Detach {
        std::string strDevice;
        ~Detach() { RunProcess({"losetup", "-d", strDevice}); }
    } detach{strLoop};

    ProcessResult r = Run({"-d", "-devdump"}, "", {{"PLXCE_DSK1", strLoop}});
    EXPECT_EQ(r.nExitCode, 0);
    EXPECT_EQ(r.strStdout.substr(0, r.strStdout.find('\n') + 1),
              "\\DSK1: TS:00020000 BS:0200 CYLS:0400 TRKS:04 SECS:20\r\n");
    EXPECT_NE(r.strStderr.find(strLoop + ": 131072 sectors of 512 bytes; 4 heads x 32 sectors per track"),
              std::string::npos)
        << r.strStderr;
}

}  // namespace
