// -writeflat onto file-backed devices: images made by mkfs.fat and mcopy
// land byte for byte; refused images write nothing.
#include <gtest/gtest.h>

#include "ondisk/le.h"

#include <cstring>
#include <string>
#include <vector>

#include "tests/support/fat_tools.h"
#include "tests/support/plxce_run.h"
#include "tests/support/tempdir.h"

using namespace testsupport;

namespace {

// Runs plxce with -writeflat against a disk held in an ordinary file, then reads that file back
// and compares its bytes. The fixture builds one partitioned unit image for each test and keeps
// its bytes; most images under test are that data, whole or cut short, with or without a header in
// front. The target file has to exist before a run, so each test first makes it blank or
// patterned, then passes its path through PLXCE_DSK1. A success is judged by the bytes that landed
// and the console text, a refusal by the exit code, the message and a target that has not changed.
constexpr uint64_t kUnitSectors = 125056;  // 977 cylinders, 4 heads, 32 sectors

class FlatWrite : public PlxceTest {
  protected:
    // Runs before each test on a fresh fixture object, so no test sees another's files. If the
    // unit image cannot be made, the ASSERT ends the set-up and googletest skips the test body.
    void SetUp() override {
        UnitDiskRecipe plan;
        plan.qwTotalSectors = kUnitSectors;
        plan.dwPartitionStart = 32;
        plan.wHeads = 4;
        plan.wSectorsPerTrack = 32;
        // The files cover a chain of several clusters, a name that needs long-name entries, and a
        // file of length 0, which gives fsck.fat more to check than a bare volume would.
        plan.tree = {{"README.TXT", false, "flat image test\n"},
                     {"Windows/nk.bin", false, std::string(300000, 'n')},
                     {"Windows/A long file name.dat", false, std::string(5000, 'l')},
                     {"EMPTY.TXT", false, ""}};
        // Kept because the volume's offset and size for the later fsck run are worked out from the
        // same recipe.
        m_recipe = plan;
        m_strUnit = m_dir.File("unit.img");
        ASSERT_TRUE(MakeUnitDisk(m_strUnit, plan));
        m_unit = ReadFileBytes(m_strUnit);
        m_strTarget = m_dir.File("target.img");
    }
    // A blank target of the unit's size, or of dwSectors.
    void BlankTarget(uint64_t qwSectors = kUnitSectors) { MakeSparseFile(m_strTarget, qwSectors * 512); }
    // Does not create the target: the caller must have done so. The device options are appended
    // directly to the path, so they must begin with a comma. The default geometry matches the
    // recipe's 4 heads and 32 sectors, which gives cylinders of 128 sectors.
    ProcessResult Write(const std::string& strImage, const std::string& strDeviceOptions = ",heads=4,spt=32",
                        std::vector<std::string> extra = {}) {
        std::vector<std::string> args = {"-y", "-writeflat"};
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back(strImage);
        return Run(args, "", {{"PLXCE_DSK1", m_strTarget + strDeviceOptions}});
    }
    // Each percentage must exceed the one before, so a repeated value fails as well as a falling
    // one, and a 0% report is not accepted.
    void ExpectProgressRisingTo100(const std::string& strOut) {
        std::vector<int> progress = ConsoleProgress(strOut);
        // Guards back() and front() below, which are undefined on an empty vector. It leaves only
        // this helper; the calling test goes on.
        ASSERT_FALSE(progress.empty());
        for (size_t i = 1; i < progress.size(); ++i) EXPECT_LT(progress[i - 1], progress[i]);
        EXPECT_EQ(progress.back(), 100);
        EXPECT_GT(progress.front(), 0);
    }

    UnitDiskRecipe m_recipe;
    std::string m_strUnit, m_strTarget;
    // The whole unit disk, partition table included: sector n starts at byte n * 512, and the size
    // is 125,056 * 512 = 64,028,672 bytes.
    std::vector<uint8_t> m_unit;
};

TEST_F(FlatWrite, HeaderlessAndHeaderImagesLandByteForByte) {
    std::vector<uint8_t> withHeader = FlatHeader(kUnitSectors);
    withHeader.insert(withHeader.end(), m_unit.begin(), m_unit.end());
    WriteFileBytes(m_dir.File("unit.plx"), withHeader);
    std::vector<uint8_t> compactType = FlatHeader(kUnitSectors, 3);
    compactType.insert(compactType.end(), m_unit.begin(), m_unit.end());
    WriteFileBytes(m_dir.File("typed.plx"), compactType);

    struct Case {
        const char* pszImage;
        const char* pszFirstReport;
    } cases[] = {
        {"unit.img", "WARNING: Header signature not present, assuming NOHEADER!"},
        {"unit.plx", "Validating the image header..."},
        // The type byte plays no part in a flat write.
        {"typed.plx", "Validating the image header..."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pszImage);
        // Blanked for each case, since the previous case left the very bytes that this one is
        // compared with.
        BlankTarget();
        ProcessResult r = Write(c.pszImage);
        ASSERT_EQ(r.nExitCode, 0) << r.strStdout;
        EXPECT_EQ(ReadFileBytes(m_strTarget), m_unit);
        // The two texts are joined without a line break, so anything printed between the first
        // report and the start of the copy fails the search.
        std::string strExpectedStart = std::string(c.pszFirstReport) + "Performing FLATCOPY to target device...\r";
        EXPECT_NE(r.strStdout.find(strExpectedStart), std::string::npos) << r.strStdout.substr(0, 300);
        ExpectProgressRisingTo100(r.strStdout);
        EXPECT_NE(r.strStdout.find("\r100% completed.Operation completed successfully in 0 seconds!\n"),
                  std::string::npos);
        // An exact comparison: any further message on standard error fails it. The failure tests
        // below look for the absence of this same line.
        EXPECT_EQ(WithoutRunDescription(r.strStderr), "plxce: reset requested\n");
        // The volume as fsck.fat sees it.
        FsckResult fsck = FsckVolume(m_strTarget, UnitDiskVolumeOffset(m_recipe), UnitDiskVolumeBytes(m_recipe));
        EXPECT_EQ(FsckProblems(fsck), "");
    }
}

TEST_F(FlatWrite, DebugShowsTheSectorCounts) {
    BlankTarget();
    ProcessResult r = Write("unit.img", ",heads=4,spt=32", {"-d"});
    ASSERT_EQ(r.nExitCode, 0);
    // The sector count in eight hexadecimal digits: 125,056 is 0x1E880.
    EXPECT_NE(r.strStdout.find("Total sectors to be copied = 0001E880 (0001E880)\n\n"), std::string::npos);
}

TEST_F(FlatWrite, ShortLastChunkAndHeaderOnlyImages) {
    // 1,000 sectors: 31 chunks of 32 and one of 8.
    std::vector<uint8_t> image = FlatHeader(1000);
    image.insert(image.end(), m_unit.begin(), m_unit.begin() + 1000 * 512);
    WriteFileBytes(m_dir.File("part.plx"), image);
    BlankTarget();
    ProcessResult r = Write("part.plx");
    ASSERT_EQ(r.nExitCode, 0);
    std::vector<uint8_t> target = ReadFileBytes(m_strTarget);
    EXPECT_TRUE(std::equal(m_unit.begin(), m_unit.begin() + 1000 * 512, target.begin()));
    // Past byte 512,000 the disk must still be zero. A last chunk written at the full 32 sectors
    // with leftover data would show in the 24 sectors after it.
    EXPECT_TRUE(std::all_of(target.begin() + 1000 * 512, target.end(), [](uint8_t b) { return b == 0; }));
    ExpectProgressRisingTo100(r.strStdout);

    // A header alone copies nothing and still succeeds.
    WriteFileBytes(m_dir.File("empty.plx"), FlatHeader(0));
    // Blanked again, as the previous run left 1,000 sectors of data that would break the all-zero
    // comparison below.
    BlankTarget();
    r = Write("empty.plx");
    EXPECT_EQ(r.nExitCode, 0);
    EXPECT_NE(r.strStdout.find("Operation completed successfully in 0 seconds!\n"), std::string::npos);
    // With no sectors to copy no percentage is printed, so the rising-to-100 check does not apply
    // here.
    EXPECT_TRUE(ConsoleProgress(r.strStdout).empty());
    EXPECT_EQ(ReadFileBytes(m_strTarget), std::vector<uint8_t>(kUnitSectors * 512, 0));
}

TEST_F(FlatWrite, ExactlyAsLargeAsTheDiskIsWrittenOneMoreSectorIsRefused) {
    // The disk's whole cylinders: 125,056 sectors. A 125,057-sector file on a
    // 125,100-sector device (the rest of a cylinder is not counted).
    std::vector<uint8_t> image = m_unit;
    image.resize(image.size() + 512, 0x77);
    WriteFileBytes(m_dir.File("big.img"), image);
    // At 4 heads and 32 sectors a cylinder has 128 sectors: 125,100 / 128 is 977 whole cylinders
    // with 44 sectors over. The image's 125,057 sectors would fit the file but not the 977 * 128 =
    // 125,056 that count.
    BlankTarget(125100);
    ProcessResult r = Write("big.img");
    EXPECT_EQ(r.nExitCode, 4);
    EXPECT_NE(r.strStdout.find("***ERROR*** The target disk is too small!\n"), std::string::npos);
    EXPECT_EQ(ReadFileBytes(m_strTarget), std::vector<uint8_t>(125100 * 512, 0));

    r = Write("unit.img");
    EXPECT_EQ(r.nExitCode, 0);
    std::vector<uint8_t> target = ReadFileBytes(m_strTarget);
    // Compares only the image's length, because the target file is 44 sectors longer.
    EXPECT_TRUE(std::equal(m_unit.begin(), m_unit.end(), target.begin()));
}

TEST_F(FlatWrite, RefusedImagesWriteNothing) {
    // A valid image of 64 sectors. Most cases below change it in one respect, so that the refusal
    // can be put down to that change.
    std::vector<uint8_t> good = FlatHeader(64);
    good.insert(good.end(), m_unit.begin(), m_unit.begin() + 64 * 512);
    // Works on a copy, so one case's change does not carry over into the next.
    auto variant = [&](auto mutate) {
        std::vector<uint8_t> v = good;
        mutate(v);
        return v;
    };
    // Sets byte 511 so that the 512 header bytes add up to a multiple of 256. With a sum of 1,000,
    // the remainder is 232 and the byte becomes 24, for 1,024 in all; a remainder of 0 gives 256,
    // which the cast turns into 0. Without this, the header size cases would already fail on the
    // checksum.
    auto resum = [](std::vector<uint8_t>& v) {
        unsigned sum = 0;
        for (int i = 0; i < 511; ++i) sum += v[i];
        v[511] = static_cast<uint8_t>(256 - sum % 256);
    };
    struct Case {
        const char* pszName;
        std::vector<uint8_t> image;
        int nExit;
        const char* pszMessage;
    } cases[] = {
        {"bad checksum", variant([](std::vector<uint8_t>& v) { v[511]++; }), 4, "***ERROR*** Invalid image file!\n"},
        {"headerSize 513", variant([&](std::vector<uint8_t>& v) {
             // The size is stored low byte first: 512 is 00 02, so a low byte of 1 makes it
             // 0x0201, or 513.
             v[0] = 1;
             resum(v);
         }),
         4, "***ERROR*** Invalid image file!\n"},
        {"headerSize 511", variant([&](std::vector<uint8_t>& v) {
             // 0x01FF is 511, one byte short of a sector.
             v[0] = 0xFF;
             v[1] = 1;
             resum(v);
         }),
         4, "***ERROR*** Invalid image file!\n"},
        {"length not whole sectors", variant([](std::vector<uint8_t>& v) { v.resize(v.size() + 100, 1); }), 4,
         "***ERROR*** Flat file length does not match sector size!\n"},
        {"too large for the disk", std::vector<uint8_t>((kUnitSectors + 1) * 512, 0x66), 4,
         "***ERROR*** The target disk is too small!\n"},
        {"empty file", {}, 4, "***ERROR*** read failed while testing for header!\n"},
        // The data is small, but its partition table claims one sector more
        // than the disk has (a compact image given to -writeflat, say).
        {"partition past the disk", variant([](std::vector<uint8_t>& v) {
             // The data's sector 0 starts at v[512], after the header. Its first partition entry
             // holds the start sector at 454 and the count at 458, so dwEnd is the first sector
             // after the partition. Raising the count by 125,057 - dwEnd moves that end to
             // 125,057. The header checksum needs no update, as only data bytes change.
             const uint32_t dwEnd = LeGet32(&v[512], 454) + LeGet32(&v[512], 458);
             LePut32(&v[512], 458, LeGet32(&v[512], 458) + static_cast<uint32_t>(kUnitSectors + 1 - dwEnd));
         }),
         4, "***ERROR*** The target disk is too small!\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pszName);
        WriteFileBytes(m_dir.File("bad.plx"), c.image);
        // A target full of a pattern, which must survive.
        std::vector<uint8_t> pattern(kUnitSectors * 512);
        // Marks the first byte of every 4,096 with its block number modulo 256. On an all-zero
        // target a stray write of zeros would go unnoticed.
        for (size_t i = 0; i < pattern.size(); i += 4096) pattern[i] = static_cast<uint8_t>(i / 4096);
        WriteFileBytes(m_strTarget, pattern);
        ProcessResult r = Write("bad.plx");
        EXPECT_EQ(r.nExitCode, c.nExit);
        EXPECT_NE(r.strStdout.find(c.pszMessage), std::string::npos) << r.strStdout;
        EXPECT_TRUE(ConsoleProgress(r.strStdout).empty());
        EXPECT_EQ(r.strStderr.find("reset requested"), std::string::npos);
        EXPECT_EQ(ReadFileBytes(m_strTarget), pattern);
    }
}

TEST_F(FlatWrite, DeviceFaultMidCopyStopsWithResult4) {
    BlankTarget();
    // The fifth write request fails: four chunks of 32 sectors are on the
    // disk, but for sector 0, which is written last: no partition table
    // describes the unfinished disk.
    ProcessResult r = Write("unit.img", ",heads=4,spt=32,fail-write=5");
    EXPECT_EQ(r.nExitCode, 4);
    EXPECT_NE(r.strStdout.find("***ERROR*** Error writing to the disk device!\n"), std::string::npos);
    EXPECT_EQ(r.strStdout.find("Operation completed successfully"), std::string::npos);
    EXPECT_EQ(r.strStderr.find("reset requested"), std::string::npos);
    std::vector<uint8_t> target = ReadFileBytes(m_strTarget);
    EXPECT_TRUE(std::all_of(target.begin(), target.begin() + 512, [](uint8_t b) { return b == 0; }));
    // Four chunks of 32 sectors make 128, or 65,536 bytes. The comparison starts at byte 512 to
    // leave out sector 0, which is checked for zeros above.
    EXPECT_TRUE(std::equal(m_unit.begin() + 512, m_unit.begin() + 128 * 512, target.begin() + 512));
    EXPECT_TRUE(std::all_of(target.begin() + 128 * 512, target.end(), [](uint8_t b) { return b == 0; }));

    // A device that cannot be opened: result 3.
    r = Run({"-y", "-writeflat", "unit.img"}, "", {{"PLXCE_DSK1", m_dir.File("absent.img")}});
    // Differs from the 4 given for a fault during the copy, so the two failures can be told apart
    // by exit code.
    EXPECT_EQ(r.nExitCode, 3);
}

TEST_F(FlatWrite, LargeSectorDevicesGetWholeSectors) {
    // 4096-byte sectors: the header stays 512 bytes, the data is copied in
    // device sectors.
    // The unit's first MiB without its partition table, which describes a
    // larger disk than this one.
    std::vector<uint8_t> data(m_unit.begin(), m_unit.begin() + 256 * 4096);
    // Clears the boot signature bytes at the end of the first 512, without which the table does
    // not count as one.
    data[510] = data[511] = 0;
    // The count is in device sectors: 256 * 4,096 is 1 MiB. Behind the 512-byte header the data
    // starts at a file offset that is not a multiple of the device's sector size.
    std::vector<uint8_t> image = FlatHeader(256);
    image.insert(image.end(), data.begin(), data.end());
    WriteFileBytes(m_dir.File("k4.plx"), image);
    WriteFileBytes(m_dir.File("k4.img"), data);
    for (const char* pszImage : {"k4.plx", "k4.img"}) {
        SCOPED_TRACE(pszImage);
        // 512 sectors of 4,096 bytes are 2 MiB, or 4 cylinders of 128 sectors, so the 256-sector
        // image fills half of the disk.
        MakeSparseFile(m_strTarget, 512 * 4096);
        ProcessResult r = Write(pszImage, ",sector=4096,heads=4,spt=32");
        ASSERT_EQ(r.nExitCode, 0) << r.strStdout;
        std::vector<uint8_t> target = ReadFileBytes(m_strTarget);
        EXPECT_TRUE(std::equal(data.begin(), data.end(), target.begin()));
    }
}

}  // namespace
