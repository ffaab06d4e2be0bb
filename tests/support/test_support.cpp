// Self-checks of the test fixtures: processes, files, disks made by the FAT
// tools and compact images, each judged by mtools, fsck.fat or by values
// worked out by hand.
#include <fcntl.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>

#include "ondisk/fat_layout.h"
#include "ondisk/le.h"
#include "tests/support/compact_image.h"
#include "tests/support/fat_tools.h"
#include "tests/support/process.h"
#include "tests/support/tempdir.h"

using namespace testsupport;

namespace {

// The assembled MBR template once the build has it, else a stand-in with
// the same partition entry and signature.
std::vector<uint8_t> MbrForTests() {
    struct stat st;
    if (stat(PLXCE_MBR_TEMPLATE_BIN, &st) == 0) return MbrTemplateBytes();
    std::vector<uint8_t> mbr(SECTOR_BYTES, 0);
    // Active, start CHS 0/1/1, type 0x0E, end bytes 03 E0 D0: head 3, sector 0xE0 & 63 = 32,
    // cylinder 3 x 256 + 208 = 976. Then first sector 32 and 0x1E860 = 125024 sectors, so the last
    // one is 32 + 125024 - 1 = 125055, which is the same place on 4 heads x 32 sectors.
    const uint8_t entry[16] = {0x80, 0x01, 0x01, 0x00, 0x0E, 0x03, 0xE0, 0xD0,
                               0x20, 0x00, 0x00, 0x00, 0x60, 0xE8, 0x01, 0x00};
    memcpy(&mbr[MBR_PART1], entry, sizeof(entry));
    mbr[510] = 0x55;
    mbr[511] = 0xAA;
    return mbr;
}

// Files and folders of the kinds the tests use: long names, an empty file,
// a file of several clusters (2 KiB clusters), an empty folder, nine levels.
std::vector<TreeItem> VarietyTree() {
    // L1 to L9, Program Files and its Tool folder are not listed themselves: they are implied by
    // the paths below them. At 2 KiB per cluster big.bin takes 3 clusters and tool.exe 35, while
    // empty.dat takes none.
    return {
        {"README.TXT", false, "x"},
        {"Windows", true, ""},
        {"Windows/My Long File Name.txt", false, Pattern(300, 1)},
        {"Windows/big.bin", false, Pattern(5000, 2)},
        {"Windows/System", true, ""},
        {"empty.dat", false, ""},
        {"L1/L2/L3/L4/L5/L6/L7/L8/L9/deep.txt", false, "bottom"},
        {"Program Files/Tool/tool.exe", false, Pattern(70000, 3)},
        {"Program Files/Caf\u00e9 \u00dcber.txt", false, "utf-8 name"},
    };
}

// st_blocks counts units of 512 bytes whatever the block size of the file system, so holes do not
// add to it. The huge value on failure makes the upper limits in the tests fail instead of
// passing.
uint64_t AllocatedBytes(const std::string& strPath) {
    struct stat st;
    if (stat(strPath.c_str(), &st) != 0) return UINT64_MAX;
    return static_cast<uint64_t>(st.st_blocks) * 512;
}

// The length including holes, to be set against AllocatedBytes. The value on failure equals none
// of the expected sizes.
uint64_t FileBytes(const std::string& strPath) {
    struct stat st;
    if (stat(strPath.c_str(), &st) != 0) return UINT64_MAX;
    return static_cast<uint64_t>(st.st_size);
}

// The 32 bytes of a directory entry at a file offset.
std::vector<uint8_t> EntryAt(const std::string& strPath, uint64_t qwOffset) {
    // An offset close to or past the end of the file gives fewer than 32 bytes, which the callers'
    // indexing does not check.
    return ReadFileRange(strPath, qwOffset, DIR_ENTRY_BYTES);
}

// Eight name bytes and three extension bytes, padded with spaces and without a dot: A.TXT reads "A
// TXT". The vector must hold at least 11 bytes.
std::string EntryName(const std::vector<uint8_t>& e) { return std::string(e.begin(), e.begin() + 11); }

}  // namespace

// ---- processes -------------------------------------------------------------

TEST(RunProcess, PassesEnvironmentStdinAndWorkDirAndKeepsOutputsApart) {
    TempDir dir;
    char szReal[PATH_MAX];
    // The script prints its directory with pwd -P, which resolves symbolic links; the expected
    // path must be resolved too in case the temporary directory lies behind one.
    ASSERT_NE(realpath(dir.Path().c_str(), szReal), nullptr);
    // Set in this process, so that the child would inherit it if the unsetEnv list were ignored.
    setenv("PLXCE_SUPPORT_DROPPED", "still here", 1);
    ProcessOptions options;
    options.env["PLXCE_SUPPORT_ADDED"] = "bar";
    options.unsetEnv = {"PLXCE_SUPPORT_DROPPED"};
    options.strStdin = "line one\n";
    options.strWorkDir = dir.Path();
    // ${NAME-unset} prints "unset" just when the variable does not exist; one merely set to an
    // empty string would print nothing and fail the comparison.
    ProcessResult result =
        RunProcess({"sh", "-c",
                    "printf '%s|%s|' \"$PLXCE_SUPPORT_ADDED\" \"${PLXCE_SUPPORT_DROPPED-unset}\"; pwd -P; cat; "
                    "echo to-stderr >&2; exit 3"},
                   options);
    unsetenv("PLXCE_SUPPORT_DROPPED");
    EXPECT_EQ(result.nExitCode, 3);
    EXPECT_EQ(result.strStdout, "bar|unset|" + std::string(szReal) + "\nline one\n");
    EXPECT_EQ(result.strStderr, "to-stderr\n");
}

TEST(RunProcess, FeedsStdinWhileDrainingBothOutputs) {
    // tee writes every block to both pipes as it reads it: a runner that
    // wrote all of stdin before reading would deadlock once the pipes fill.
    ProcessOptions options;
    // 3 MiB is far more than a pipe holds, so neither side can finish on buffering alone.
    options.strStdin = Pattern(3 << 20, 7);
    ProcessResult result = RunProcess({"sh", "-c", "tee /dev/stderr"}, options);
    EXPECT_EQ(result.nExitCode, 0);
    // Compared inside EXPECT_TRUE so that a mismatch prints the length and not megabytes of
    // pattern; other large comparisons here do the same.
    EXPECT_TRUE(result.strStdout == options.strStdin) << result.strStdout.size() << " bytes on stdout";
    EXPECT_TRUE(result.strStderr == options.strStdin) << result.strStderr.size() << " bytes on stderr";
}

TEST(RunProcess, ReportsExitStatus) {
    struct Case {
        std::vector<std::string> argv;
        int nExpected;
    };
    // Expected codes follow the shell's convention: 128 plus the signal number for a killed
    // process, 127 for a program that was not found, be it looked up in PATH or named by a path.
    const Case cases[] = {
        {{"sh", "-c", "exit 0"}, 0},
        {{"sh", "-c", "exit 7"}, 7},
        {{"sh", "-c", "kill -TERM $$"}, 128 + SIGTERM},
        {{"plxce-support-no-such-program"}, 127},
        {{"/nonexistent/program"}, 127},
    };
    for (const Case& c : cases) EXPECT_EQ(RunProcess(c.argv).nExitCode, c.nExpected) << c.argv.back();
    ProcessOptions options;
    options.nTimeoutSeconds = 1;
    // Both sleeps inherit the shell's output pipes. Killing the shell alone would leave the pipes
    // open, and a runner waiting for their end would sit there for up to a minute.
    EXPECT_EQ(RunProcess({"sh", "-c", "sleep 60 & sleep 60; echo late"}, options).nExitCode, 128 + SIGKILL);
}

TEST(RunProcess, LeavesOpenOnlyTheListedDescriptors) {
    int inherited[2], other[2];
    // This pipe is close-on-exec, so its write end reaches the child just if the runner passes it
    // on deliberately. Together with the plain pipe below, both directions of the rule are tested.
    ASSERT_EQ(pipe2(inherited, O_CLOEXEC), 0);
    ASSERT_EQ(pipe(other), 0);  // not close-on-exec: the runner itself must close it
    ProcessOptions options;
    options.inheritFds = {inherited[1]};
    // The probe runs in a subshell because a failed redirection on the builtin ":" may end a
    // non-interactive shell, and then "closed" would not be printed.
    std::string strScript = "echo yes >&" + std::to_string(inherited[1]) + "; if (: >&" + std::to_string(other[1]) +
                            ") 2>/dev/null; then echo open; else echo closed; fi";
    ProcessResult result = RunProcess({"sh", "-c", strScript}, options);
    // The write end must be closed here before reading: if the child wrote nothing, the read would
    // otherwise wait forever on this process's own descriptor.
    close(inherited[1]);
    close(other[1]);
    char buffer[16] = {};
    ssize_t n = read(inherited[0], buffer, sizeof(buffer) - 1);
    close(inherited[0]);
    close(other[0]);
    EXPECT_EQ(std::string(buffer, n > 0 ? static_cast<size_t>(n) : 0), "yes\n");
    EXPECT_EQ(result.strStdout, "closed\n");
}

TEST(RunShell, FailsTheTestWithTheOutput) {
    // The macro catches the failure that RunShell raises, so this test passes exactly when one
    // non-fatal failure containing the command's output was reported.
    EXPECT_NONFATAL_FAILURE(RunShell("echo visible-output; exit 4"), "visible-output");
}

// ---- files ----------------------------------------------------------------

TEST(TempDir, IsRemovedWithEverythingInIt) {
    if (getenv("PLXCE_KEEP_TEMP")) GTEST_SKIP() << "PLXCE_KEEP_TEMP keeps test directories";
    std::string strPath;
    {
        TempDir dir;
        // Copied out because the path is checked after dir is destroyed at the end of the block.
        // The file inside a subfolder makes the removal recursive.
        strPath = dir.Path();
        ASSERT_EQ(mkdir(dir.File("sub").c_str(), 0755), 0);
        WriteFileBytes(dir.File("sub/file"), {1, 2, 3});
        EXPECT_EQ(ReadFileBytes(dir.File("sub/file")), (std::vector<uint8_t>{1, 2, 3}));
    }
    struct stat st;
    EXPECT_NE(stat(strPath.c_str(), &st), 0);
}

TEST(FileHelpers, PatchReadRangesAndCopySparsely) {
    TempDir dir;
    const std::string strFrom = dir.File("from"), strTo = dir.File("to");
    MakeSparseFile(strFrom, 1 << 20);
    // Two islands of data in a hole: the block at 10 x 4096 and the very last byte of the source.
    PatchFile(strFrom, 40960, {0xAB, 0xCD});
    PatchFile(strFrom, (1 << 20) - 1, {0xEE});
    EXPECT_EQ(FileBytes(strFrom), uint64_t(1) << 20);
    EXPECT_EQ(ReadFileRange(strFrom, (1 << 20) - 2, 10), (std::vector<uint8_t>{0x00, 0xEE}));

    // From 32768, past the source's end: the tail counts as zeros.
    MakeSparseFile(strTo, 2 << 20);
    // The range asks for 2 MiB but the source ends after 1 MiB. The destination offset 100 is off
    // any block boundary, so a copy that assumed aligned targets would misplace the bytes.
    CopySparseRange(strFrom, 32768, 2 << 20, strTo, 100);
    // 40960 - 32768 = 8192 bytes into the range, shifted by the destination offset.
    EXPECT_EQ(ReadFileRange(strTo, 100 + 8192, 3), (std::vector<uint8_t>{0xAB, 0xCD, 0x00}));
    EXPECT_EQ(ReadFileRange(strTo, 100 + (1 << 20) - 1 - 32768, 1), (std::vector<uint8_t>{0xEE}));
    EXPECT_EQ(FileBytes(strTo), uint64_t(2) << 20);
    // Two non-zero 4 KiB blocks are written, each touching two blocks on a file system with 4 KiB
    // blocks: about 16 KiB. The limit leaves room for other block sizes, yet lies far below the 2
    // MiB length.
    EXPECT_LE(AllocatedBytes(strTo), 64u * 1024) << "the copy is not sparse";
}

// ---- disks made by the FAT tools ------------------------------------------

TEST(MakeUnitDisk, MakesAnMbrAndAVolumeThatTheToolsAccept) {
    TempDir dir;
    UnitDiskRecipe plan;
    plan.tree = VarietyTree();
    const std::string strDisk = dir.File("disk.img");
    ASSERT_TRUE(MakeUnitDisk(strDisk, plan));
    const uint64_t qwOffset = UnitDiskVolumeOffset(plan);
    // The volume begins at sector 63, one whole track of 63 sectors behind the MBR; 131072 sectors
    // make a disk of 64 MiB.
    EXPECT_EQ(qwOffset, 63u * 512);
    EXPECT_EQ(FileBytes(strDisk), 131072u * 512);

    FsckResult fsck = FsckVolume(strDisk, qwOffset, UnitDiskVolumeBytes(plan));
    EXPECT_EQ(fsck.nExitCode, 0) << fsck.strOutput;
    EXPECT_EQ(FsckProblems(fsck), "");
    EXPECT_EQ(DescribeTreeDifference(plan.tree, ReadVolumeTree(strDisk, qwOffset)), "");

    // Partition 1: active, type 0x0E, LBA 63, 131009 sectors; CHS 0/1/1 to
    // LBA 131071 = cylinder 8, head 40, sector 32 on 255 heads x 63.
    std::vector<uint8_t> mbr = ReadFileRange(strDisk, 0, 512);
    ASSERT_EQ(mbr.size(), 512u);
    // The first of four 16-byte entries. The size field is 131072 - 63 = 131009 = 0x1FFC1, stored
    // low byte first as C1 FF 01 00. The end follows from 131071 = 8 x 16065 + 40 x 63 + 31, and
    // sectors count from 1.
    const std::vector<uint8_t> entry(mbr.begin() + 446, mbr.begin() + 462);
    EXPECT_EQ(entry, (std::vector<uint8_t>{0x80, 0x01, 0x01, 0x00, 0x0E, 40, 32, 8, 63, 0, 0, 0, 0xC1, 0xFF, 0x01, 0}));
    // The other three partition entries must be unused.
    EXPECT_EQ(std::vector<uint8_t>(mbr.begin() + 462, mbr.begin() + 510), std::vector<uint8_t>(48, 0));
    EXPECT_EQ(mbr[510], 0x55);
    EXPECT_EQ(mbr[511], 0xAA);

    std::vector<uint8_t> pbr = ReadFileRange(strDisk, qwOffset, 512);
    // The boot sector repeats the partition's start, so this has to agree with the first-sector
    // field checked above.
    EXPECT_EQ(LeGet32(pbr.data(), BPB_HiddSec), 63u);
    EXPECT_EQ(LeGet8(pbr.data(), BPB_SecPerClus), 4u);
    EXPECT_EQ(LeGet16(pbr.data(), BPB_RootEntCnt), 512u);
    EXPECT_EQ(LeGet16(pbr.data(), BPB_RsvdSecCnt), 1u);
    EXPECT_EQ(LeGet16(pbr.data(), BPB_NumHeads), 255u);
    EXPECT_EQ(LeGet16(pbr.data(), BPB_SecPerTrk), 63u);
    // A serial number that differed from run to run would break the IsReproducible test below.
    EXPECT_EQ(LeGet32(pbr.data(), BS_VolID), 0x12345678u);
}

TEST(MakeUnitDisk, IsReproducible) {
    TempDir dir;
    UnitDiskRecipe plan;
    plan.tree = VarietyTree();
    ASSERT_TRUE(MakeUnitDisk(dir.File("a.img"), plan));
    ASSERT_TRUE(MakeUnitDisk(dir.File("b.img"), plan));
    // Equality of all bytes also covers timestamps in the directory entries, so nothing taken from
    // the clock may reach the disk.
    EXPECT_TRUE(ReadFileBytes(dir.File("a.img")) == ReadFileBytes(dir.File("b.img")));
}

TEST(LbaToChs, FollowsTheGeometryAndSaturates) {
    // The three bytes are the head, the sector with cylinder bits 8 and 9 on top, and the low
    // cylinder byte. For 125055 on 4 x 32: cylinder 976, head 3, sector 32, so 03, 32 + 3 x 64 =
    // E0, and 976 - 768 = D0.
    struct Case {
        uint32_t dwLba;
        uint16_t wHeads, wSpt;
        uint8_t expected[3];
    };
    // The cylinder field has 10 bits, so 1023 is its limit. Sector 16450560 = 1024 x 16065 would
    // need cylinder 1024 and gets the last address that can be expressed: highest head, sector 63,
    // cylinder 1023. With 16 heads that is head 15, hence 0F FF FF.
    const Case cases[] = {
        {32, 4, 32, {0x01, 0x01, 0x00}},      // the template's start
        {125055, 4, 32, {0x03, 0xE0, 0xD0}},  // the template's end: cylinder 976
        {63, 255, 63, {0x01, 0x01, 0x00}},       {0, 255, 63, {0x00, 0x01, 0x00}},
        {16450559, 255, 63, {0xFE, 0xFF, 0xFF}},  // last sector of cylinder 1023
        {16450560, 255, 63, {0xFE, 0xFF, 0xFF}},  // past it
        {200000000, 16, 63, {0x0F, 0xFF, 0xFF}},
    };
    for (const Case& c : cases) {
        // Filled with a pattern that no case expects, so a byte left unwritten shows up.
        uint8_t chs[3] = {0xAA, 0xAA, 0xAA};
        LbaToChs(c.dwLba, c.wHeads, c.wSpt, chs);
        EXPECT_EQ(std::vector<uint8_t>(chs, chs + 3), std::vector<uint8_t>(c.expected, c.expected + 3)) << c.dwLba;
    }
}

TEST(FsckVolume, ReportsADamagedVolumeAndLeavesTheDiskAlone) {
    TempDir dir;
    UnitDiskRecipe plan;
    plan.tree = {{"A.TXT", false, "abc"}};
    const std::string strDisk = dir.File("disk.img");
    ASSERT_TRUE(MakeUnitDisk(strDisk, plan));
    // Cluster 100 marked in use in the first FAT only.
    const uint64_t qwFat1 = UnitDiskVolumeOffset(plan) + 512;
    // A FAT16 entry takes two bytes, so cluster 100 is at byte 200. The second copy still says
    // free, which is the difference fsck.fat has to report.
    PatchFile(strDisk, qwFat1 + 200, {0xFF, 0xFF});
    // Taken after the patch, so the last comparison shows whether the check itself changed the
    // disk, for instance by repairing it.
    std::vector<uint8_t> before = ReadFileBytes(strDisk);
    FsckResult fsck = FsckVolume(strDisk, UnitDiskVolumeOffset(plan), UnitDiskVolumeBytes(plan));
    EXPECT_NE(fsck.nExitCode, 0) << fsck.strOutput;
    EXPECT_NE(FsckProblems(fsck, true).find("FATs differ"), std::string::npos) << fsck.strOutput;
    EXPECT_TRUE(ReadFileBytes(strDisk) == before);
}

TEST(TreeDifference, NamesEveryDifferenceAndNothingWhenEqual) {
    // One item per kind of difference: other contents, folder against file, missing, unexpected,
    // and f.txt as the equal one. The folders a and a/b are listed in the actual tree alone and
    // must not be reported.
    const std::vector<TreeItem> expected = {
        {"a/b/c.txt", false, "abc"}, {"d", true, ""}, {"e.txt", false, "x"}, {"f.txt", false, "same"}};
    const std::vector<TreeItem> actual = {{"a", true, ""},  {"a/b", true, ""},        {"a/b/c.txt", false, "abd"},
                                          {"d", false, ""}, {"f.txt", false, "same"}, {"g.txt", false, "new"}};
    std::string strDiff = DescribeTreeDifference(expected, actual);
    EXPECT_NE(strDiff.find("a/b/c.txt: expected 3 bytes, found 3, first difference at byte 2"), std::string::npos)
        << strDiff;
    EXPECT_NE(strDiff.find("d: expected a folder, found a file"), std::string::npos) << strDiff;
    EXPECT_NE(strDiff.find("missing file e.txt"), std::string::npos) << strDiff;
    EXPECT_NE(strDiff.find("unexpected file g.txt"), std::string::npos) << strDiff;
    EXPECT_EQ(strDiff.find("f.txt"), std::string::npos) << strDiff;
    // The line break in the search text keeps it from matching the reported a/b/c.txt.
    EXPECT_EQ(strDiff.find("a/b\n"), std::string::npos) << "implied parents are part of the expected tree";
    EXPECT_EQ(DescribeTreeDifference(actual, actual), "");
}

// ---- compact images -------------------------------------------------------

TEST(CompactImage, IsAVolumeTheToolsReadBehindTheMbrAndHeader) {
    // With 32 hidden sectors the image's FAT, root and data sit where the boot
    // record at image sector 32 says, so the tools can read the image as it is.
    TempDir dir;
    CompactImageOptions options;
    options.dwHiddenSectors = 32;
    options.mbrTemplate = MbrForTests();
    const std::vector<TreeItem> tree = VarietyTree();
    const std::string strImage = dir.File("image.plx");
    CompactImageLayout layout = BuildCompactImage(strImage, tree, options);
    // The builder reports trouble as non-fatal failures and still returns, so the test has to stop
    // here itself before using offsets that may mean nothing.
    ASSERT_FALSE(::testing::Test::HasFailure());
    // One header sector plus image sector 32 gives file sector 33. The FAT follows after one
    // reserved sector, at 34.
    EXPECT_EQ(layout.qwPbrOffset, 33u * 512);
    EXPECT_EQ(layout.qwFatOffset, 34u * 512);
    EXPECT_EQ(layout.qwFileBytes, FileBytes(strImage));
    EXPECT_EQ(DescribeTreeDifference(tree, ReadVolumeTree(strImage, 33 * 512)), "");
    // The size comes from the volume, not from the file: the image stops after its last used
    // cluster, and the missing tail counts as zeros.
    FsckResult fsck = FsckVolume(strImage, 33 * 512, uint64_t(options.dwVolumeSectors) * 512);
    EXPECT_EQ(FsckProblems(fsck, true), "") << fsck.strOutput;
}

TEST(CompactImage, LaysOutClustersEntriesAndHeaderOfASmallTree) {
    TempDir dir;
    CompactImageOptions options;  // 4 sectors per cluster, 63 hidden, 1 reserved, 512 root entries
    options.mbrTemplate = MbrForTests();
    const std::string strB = Pattern(5000, 4);  // three 2 KiB clusters
    const std::vector<TreeItem> tree = {
        {"A.TXT", false, "a"},   {"DIR", true, ""},       {"DIR/B.TXT", false, strB},
        {"DIR/EMPTY", true, ""}, {"ZERO.DAT", false, ""}, {"C.TXT", false, "cc"},
    };
    const std::string strImage = dir.File("image.plx");
    CompactImageLayout layout = BuildCompactImage(strImage, tree, options);
    ASSERT_FALSE(::testing::Test::HasFailure());

    // First FAT at image sector 63 + 1 = 64, file offset 65 x 512; FATs of
    // 256 sectors each for the 65399 clusters; 32 root sectors.
    EXPECT_EQ(layout.qwFatOffset, 65u * 512);
    // The volume has 262144 - 1 - 512 - 32 = 261599 sectors for data, at 4 per cluster 65399
    // clusters. With the two reserved entries a FAT needs 65401 x 2 = 130802 bytes, rounded up to
    // 256 sectors.
    EXPECT_EQ(layout.dwFatBytes, 256u * 512);
    EXPECT_EQ(layout.qwRootOffset, (65u + 512) * 512);
    EXPECT_EQ(layout.qwDataOffset, (65u + 512 + 32) * 512);
    // A.TXT takes 2, DIR 3, B.TXT 4 to 6, EMPTY 7 and C.TXT 8. A folder's contents get their
    // clusters before the next item of the parent.
    EXPECT_EQ(layout.dwClustersUsed, 7u);  // clusters 2 to 8

    // Root, in tree order: A.TXT 2, DIR 3 (".", "..", B.TXT, EMPTY: 128 bytes),
    // ZERO.DAT without a cluster, C.TXT 8, then the end.
    struct Expected {
        std::string strName;
        uint16_t wCluster;
        uint32_t dwSize;
    };
    // A folder in a compact image carries a size, 32 bytes for each live entry, where an ordinary
    // FAT volume stores 0. DIR has four entries, hence 128.
    const Expected root[] = {
        {"A       TXT", 2, 1}, {"DIR        ", 3, 128}, {"ZERO    DAT", 0, 0}, {"C       TXT", 8, 2}};
    for (size_t i = 0; i < 4; ++i) {
        std::vector<uint8_t> e = EntryAt(strImage, layout.qwRootOffset + 32 * i);
        EXPECT_EQ(EntryName(e), root[i].strName);
        EXPECT_EQ(LeGet16(e.data(), DIR_FstClusLO), root[i].wCluster) << root[i].strName;
        EXPECT_EQ(LeGet32(e.data(), DIR_FileSize), root[i].dwSize) << root[i].strName;
    }
    // A zero entry ends a directory; readers stop at its first byte.
    EXPECT_EQ(EntryAt(strImage, layout.qwRootOffset + 32 * 4), std::vector<uint8_t>(32, 0));

    // DIR at cluster 3: fresh "." (3) and ".." (0, the root), B.TXT 4..6,
    // EMPTY 7 with size 64; EMPTY's ".." names 3.
    auto dotEntry = [](const char* pszName, uint16_t wCluster) {
        // All 32 bytes are compared, so times, dates and size of the dot entries must be zero too.
        std::vector<uint8_t> e(32, 0);
        memset(e.data(), ' ', 11);
        memcpy(e.data(), pszName, strlen(pszName));
        e[DIR_Attr] = ATTR_DIRECTORY;
        LePut16(e.data(), DIR_FstClusLO, wCluster);
        return e;
    };
    // By the FAT rules ".." names cluster 0 when the parent is the root, even though the root has
    // no cluster of its own; one level deeper it names the parent's real cluster.
    EXPECT_EQ(EntryAt(strImage, layout.ClusterOffset(3)), dotEntry(".", 3));
    EXPECT_EQ(EntryAt(strImage, layout.ClusterOffset(3) + 32), dotEntry("..", 0));
    std::vector<uint8_t> b = EntryAt(strImage, layout.ClusterOffset(3) + 64);
    EXPECT_EQ(EntryName(b), "B       TXT");
    EXPECT_EQ(LeGet16(b.data(), DIR_FstClusLO), 4u);
    std::vector<uint8_t> empty = EntryAt(strImage, layout.ClusterOffset(3) + 96);
    EXPECT_EQ(EntryName(empty), "EMPTY      ");
    EXPECT_EQ(LeGet16(empty.data(), DIR_FstClusLO), 7u);
    // An empty folder still holds "." and "..": 2 x 32 = 64.
    EXPECT_EQ(LeGet32(empty.data(), DIR_FileSize), 64u);
    EXPECT_EQ(EntryAt(strImage, layout.ClusterOffset(3) + 128), std::vector<uint8_t>(32, 0));
    EXPECT_EQ(EntryAt(strImage, layout.ClusterOffset(7)), dotEntry(".", 7));
    EXPECT_EQ(EntryAt(strImage, layout.ClusterOffset(7) + 32), dotEntry("..", 3));
    EXPECT_EQ(EntryAt(strImage, layout.ClusterOffset(7) + 64), std::vector<uint8_t>(32, 0));

    // Data in place, the file ending with cluster 8.
    std::vector<uint8_t> data = ReadFileRange(strImage, layout.ClusterOffset(4), strB.size());
    EXPECT_TRUE(std::string(data.begin(), data.end()) == strB);
    // The byte after the contents must be zero: the rest of a cluster is padded and shows no
    // leftovers.
    EXPECT_EQ(ReadFileRange(strImage, layout.ClusterOffset(2), 2), (std::vector<uint8_t>{'a', 0}));
    EXPECT_EQ(ReadFileRange(strImage, layout.ClusterOffset(8), 3), (std::vector<uint8_t>{'c', 'c', 0}));
    // The file stops where cluster 9 would begin; the tens of thousands of free clusters after it
    // are not stored.
    EXPECT_EQ(FileBytes(strImage), layout.ClusterOffset(9));
    EXPECT_EQ(layout.qwFileBytes, layout.ClusterOffset(9));

    // Both FATs: the chains and nothing else.
    const uint16_t fat[] = {0xFFF8, 0xFFFF, 0xFFFF, 0xFFFF, 5, 6, 0xFFFF, 0xFFFF, 0xFFFF};
    // The table is indexed by cluster number: entries 0 and 1 are reserved, 4 leads to 5 and 5 to
    // 6, which ends B.TXT; every other used cluster is a chain of one.
    std::vector<uint8_t> fat1 = ReadFileRange(strImage, layout.qwFatOffset, layout.dwFatBytes);
    std::vector<uint8_t> fat2 = ReadFileRange(strImage, layout.qwFatOffset + layout.dwFatBytes, layout.dwFatBytes);
    ASSERT_EQ(fat1.size(), layout.dwFatBytes);
    EXPECT_TRUE(fat1 == fat2);
    // The loop runs through the whole FAT, so a stray mark far beyond the used clusters is found
    // as well.
    for (size_t c = 0; c < fat1.size() / 2; ++c)
        EXPECT_EQ(LeGet16(fat1.data(), 2 * c), c < 9 ? fat[c] : 0) << "FAT entry " << c;

    // MBR at image sector 0, the source boot sector at image sector 32.
    EXPECT_EQ(ReadFileRange(strImage, 512, 512), options.mbrTemplate);
    // The boot record sits at image sector 32 but still states the source's 63 hidden sectors, and
    // the FAT is placed by that number.
    std::vector<uint8_t> pbr = ReadFileRange(strImage, 33 * 512, 512);
    EXPECT_EQ(LeGet32(pbr.data(), BPB_HiddSec), 63u);
    // A FAT volume uses one of the two total fields and leaves the other 0, so their sum is the
    // total. 262144 does not fit in 16 bits and is in the 32-bit field.
    EXPECT_EQ(LeGet32(pbr.data(), BPB_TotSec32) + LeGet16(pbr.data(), BPB_TotSec16), 262144u);

    // Header.
    std::vector<uint8_t> header = ReadFileRange(strImage, 0, 512);
    ASSERT_EQ(header.size(), 512u);
    EXPECT_EQ(LeGet16(header.data(), 0), 512u);
    EXPECT_EQ(std::string(header.begin() + 2, header.begin() + 14), "!QV_DRN_STAR");
    EXPECT_EQ(LeGet16(header.data(), 14), 512u);
    EXPECT_EQ(LeGet16(header.data(), 16), 63u);
    EXPECT_EQ(LeGet16(header.data(), 18), 255u);
    EXPECT_EQ(LeGet32(header.data(), 20), 999u);
    // The count covers the sectors behind the header, so it must change with the length of the
    // image.
    EXPECT_EQ(LeGet32(header.data(), 32), (FileBytes(strImage) - 512) / 512);
    EXPECT_EQ(header[40], 2);
    EXPECT_EQ(header[170], 4);
    // Built from a bare pointer, the string ends at the first NUL, so this also checks that the
    // text is terminated where expected.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&header[171])), "K21V2,K21Q1,K21Q0");
    EXPECT_EQ(header[510], 3);
    // All 512 bytes add up to 0 modulo 256; a change to one header byte has to be balanced by
    // another.
    unsigned nSum = 0;
    for (uint8_t v : header) nSum += v;
    EXPECT_EQ(nSum % 256, 0u);
}

TEST(CompactImage, HeaderlessBuildStartsWithTheMbr) {
    TempDir dir;
    CompactImageOptions options;
    options.mbrTemplate = MbrForTests();
    const std::vector<TreeItem> tree = {{"A.TXT", false, "a"}, {"Folder/b.txt", false, Pattern(3000, 5)}};
    CompactImageLayout withHeader = BuildCompactImage(dir.File("with.plx"), tree, options);
    // Everything else in the options stays equal, so a difference between the two images comes
    // from this switch alone.
    options.fHeader = false;
    CompactImageLayout headerless = BuildCompactImage(dir.File("without.plx"), tree, options);
    ASSERT_FALSE(::testing::Test::HasFailure());
    std::vector<uint8_t> with = ReadFileBytes(dir.File("with.plx"));
    std::vector<uint8_t> without = ReadFileBytes(dir.File("without.plx"));
    // Must hold before the comparison below, which reads without.size() bytes from position 512 of
    // the longer image.
    ASSERT_EQ(with.size(), without.size() + 512);
    EXPECT_TRUE(std::equal(without.begin(), without.end(), with.begin() + 512));
    EXPECT_EQ(std::vector<uint8_t>(without.begin(), without.begin() + 512), options.mbrTemplate);
    EXPECT_EQ(headerless.qwMbrOffset, 0u);
    EXPECT_EQ(headerless.qwPbrOffset, 32u * 512);
    // Layout offsets are counted from the start of the file, so leaving out the header moves each
    // of them down by 512.
    EXPECT_EQ(headerless.qwDataOffset + 512, withHeader.qwDataOffset);
}

TEST(CompactImage, LeavesOutDeletedLabelAndExcludedEntries) {
    // One sector per cluster: 16 entries. SUB has ".", "..", F01..F15: two
    // clusters; deleting F01..F05 leaves 12 live entries in the source.
    TempDir dir;
    const std::string strSource = dir.File("source.vol");
    Fat16VolumeRecipe volume;
    volume.dwSectors = 65536;
    volume.bSectorsPerCluster = 1;
    // 32 hidden sectors make the finished image readable as a volume at file sector 33, as in the
    // first image test.
    volume.dwHiddenSectors = 32;
    ASSERT_TRUE(MakeFat16Volume(strSource, volume));
    std::vector<TreeItem> tree = {
        {"Documents and Settings/User/ntuser.dat", false, Pattern(2000, 6)},
        {"KEEP.TXT", false, "keep"},
        {"GONE.TXT", false, "gone"},
        {"LABEL.TXT", false, "label"},
        {"SUB", true, ""},
    };
    for (int i = 1; i <= 15; ++i)
        tree.push_back({"SUB/F" + std::string(i < 10 ? "0" : "") + std::to_string(i) + ".TXT", false, "f"});
    tree.push_back({"LAST.TXT", false, "last"});
    ASSERT_TRUE(FillVolume(strSource, 0, tree));
    // Deleting marks the entries but does not shorten the folder: SUB keeps the two clusters it
    // needed for 17 entries, though the live ones would fit in one.
    RunMtools({"mdel", "-i", strSource, "::/GONE.TXT", "::/SUB/F01.TXT", "::/SUB/F02.TXT", "::/SUB/F03.TXT",
               "::/SUB/F04.TXT", "::/SUB/F05.TXT"});
    // Root: 0-1 the long name, 2 "DOCUME~1", 3 KEEP, 4 GONE, 5 LABEL, 6 SUB, 7 LAST.
    // The source root starts at sector 1 + 2 x FAT sectors.
    std::vector<uint8_t> boot = ReadFileRange(strSource, 0, 512);
    // One reserved sector and two FAT copies lie before the root directory.
    const uint64_t qwRoot = (1 + 2ull * LeGet16(boot.data(), BPB_FATSz16)) * 512;
    // The slot numbers depend on how the tools lay out long names, so the place is verified before
    // its attribute byte is overwritten.
    ASSERT_EQ(EntryName(EntryAt(strSource, qwRoot + 5 * 32)), "LABEL   TXT");
    // The file becomes a label entry by its attribute alone; its name and cluster stay, so the
    // builder has to judge by the attribute.
    PatchFile(strSource, qwRoot + 5 * 32 + DIR_Attr, {ATTR_LABEL_ARCHIVE});

    CompactImageOptions options;
    options.mbrTemplate = MbrForTests();
    const std::string strImage = dir.File("image.plx");
    CompactImageLayout layout = BuildCompactImageFromVolume(strImage, strSource, 0, options);
    ASSERT_FALSE(::testing::Test::HasFailure());

    // Documents and Settings, GONE.TXT and LABEL.TXT are absent, as are F01 to F05: neither they
    // nor what they contain may appear in the image.
    std::vector<TreeItem> expected = {{"KEEP.TXT", false, "keep"}, {"SUB", true, ""}, {"LAST.TXT", false, "last"}};
    for (int i = 6; i <= 15; ++i)
        expected.push_back({"SUB/F" + std::string(i < 10 ? "0" : "") + std::to_string(i) + ".TXT", false, "f"});
    EXPECT_EQ(DescribeTreeDifference(expected, ReadVolumeTree(strImage, 33 * 512)), "");
    FsckResult fsck = FsckVolume(strImage, 33 * 512, uint64_t(volume.dwSectors) * 512);
    EXPECT_EQ(FsckProblems(fsck, true), "") << fsck.strOutput;

    // Packed root: KEEP 2, SUB 3-4 (two clusters as in the source, 12 live
    // entries: size 384), LAST after SUB's ten files, then the end.
    const char* names[] = {"KEEP    TXT", "SUB        ", "LAST    TXT"};
    // KEEP.TXT has cluster 2, SUB 3 and 4, its ten one-cluster files 5 to 14, which leaves 15 for
    // LAST.TXT.
    const uint16_t clusters[] = {2, 3, 15};
    for (size_t i = 0; i < 3; ++i) {
        std::vector<uint8_t> e = EntryAt(strImage, layout.qwRootOffset + 32 * i);
        EXPECT_EQ(EntryName(e), names[i]);
        EXPECT_EQ(LeGet16(e.data(), DIR_FstClusLO), clusters[i]) << names[i];
    }
    // "." and "..", then F06 to F15: 12 entries x 32 = 384, less than the 1024 bytes of the chain.
    EXPECT_EQ(LeGet32(EntryAt(strImage, layout.qwRootOffset + 32).data(), DIR_FileSize), 384u);
    EXPECT_EQ(EntryAt(strImage, layout.qwRootOffset + 96)[0], 0u);
    std::vector<uint8_t> fat = ReadFileRange(strImage, layout.qwFatOffset, 64);
    EXPECT_EQ(LeGet16(fat.data(), 2 * 3), 4u);
    EXPECT_EQ(LeGet16(fat.data(), 2 * 4), 0xFFFFu);
    // SUB's second cluster took no entries: never written, zero; its first
    // ends with F15 at place 11.
    EXPECT_EQ(EntryName(EntryAt(strImage, layout.ClusterOffset(3) + 11 * 32)), "F15     TXT");
    // Place 12 holds the end mark, so readers stop before the second cluster.
    EXPECT_EQ(EntryAt(strImage, layout.ClusterOffset(3) + 12 * 32)[0], 0u);
    EXPECT_EQ(ReadFileRange(strImage, layout.ClusterOffset(4), 512), std::vector<uint8_t>(512, 0));
}

TEST(CompactImage, FolderFillingOneClusterExactly) {
    // 512-byte clusters: ".", ".." and 14 files fill FULL's one cluster.
    TempDir dir;
    CompactImageOptions options;
    options.bSectorsPerCluster = 1;
    options.dwVolumeSectors = 65536;
    options.dwHiddenSectors = 32;
    options.mbrTemplate = MbrForTests();
    std::vector<TreeItem> tree = {{"FULL", true, ""}};
    // Short names without a long-name entry take one slot each: 2 + 14 = 16 slots x 32 bytes =
    // 512.
    for (int i = 0; i < 14; ++i) tree.push_back({"FULL/F" + std::to_string(i) + ".TXT", false, std::to_string(i)});
    tree.push_back({"NEXT.TXT", false, "next"});
    const std::string strImage = dir.File("image.plx");
    CompactImageLayout layout = BuildCompactImage(strImage, tree, options);
    ASSERT_FALSE(::testing::Test::HasFailure());

    std::vector<uint8_t> full = EntryAt(strImage, layout.qwRootOffset);
    EXPECT_EQ(LeGet16(full.data(), DIR_FstClusLO), 2u);
    // The size equals the cluster, so there is no room for an end mark and the folder ends with
    // its chain.
    EXPECT_EQ(LeGet32(full.data(), DIR_FileSize), 512u);
    std::vector<uint8_t> next = EntryAt(strImage, layout.qwRootOffset + 32);
    EXPECT_EQ(EntryName(next), "NEXT    TXT");
    EXPECT_EQ(LeGet16(next.data(), DIR_FstClusLO), 17u);  // after FULL (2) and its files (3-16)
    // Slot 15, the last of the cluster, belongs to the fourteenth file, F13, as the numbering
    // starts at 0.
    EXPECT_EQ(EntryName(EntryAt(strImage, layout.ClusterOffset(2) + 15 * 32)), "F13     TXT");
    EXPECT_EQ(DescribeTreeDifference(tree, ReadVolumeTree(strImage, 33 * 512)), "");
}

TEST(CompactImage, EndMarkAfterAFullClusterOpensTheNextCluster) {
    // E holds ".", "..", F01..F15 (two source clusters); with F15 deleted the
    // image's first cluster is full and the source's end mark lies in the
    // second: a capture then writes that second cluster (zeros), which, E
    // being the last item and its files empty, ends the image.
    TempDir dir;
    const std::string strSource = dir.File("source.vol");
    Fat16VolumeRecipe volume;
    volume.dwSectors = 65536;
    volume.bSectorsPerCluster = 1;
    volume.dwHiddenSectors = 32;
    ASSERT_TRUE(MakeFat16Volume(strSource, volume));
    // The files in E are empty and take no clusters, so nothing after E's own chain can lengthen
    // the image and hide whether its second cluster was written.
    std::vector<TreeItem> tree = {{"A.TXT", false, "a"}, {"E", true, ""}};
    for (int i = 1; i <= 15; ++i)
        tree.push_back({"E/F" + std::string(i < 10 ? "0" : "") + std::to_string(i) + ".TXT", false, ""});
    ASSERT_TRUE(FillVolume(strSource, 0, tree));
    // Removing the last file leaves 16 live entries, exactly one cluster, while the source's end
    // mark stays at slot 17, in the second.
    RunMtools({"mdel", "-i", strSource, "::/E/F15.TXT"});
    CompactImageOptions options;
    options.mbrTemplate = MbrForTests();
    const std::string strImage = dir.File("image.plx");
    CompactImageLayout layout = BuildCompactImageFromVolume(strImage, strSource, 0, options);
    ASSERT_NE(layout.qwFileBytes, 0u);
    std::vector<uint8_t> e = EntryAt(strImage, layout.qwRootOffset + 32);
    EXPECT_EQ(LeGet16(e.data(), DIR_FstClusLO), 3u);
    EXPECT_EQ(LeGet32(e.data(), DIR_FileSize), 16u * 32);  // F15 deleted: 16 live entries
    EXPECT_EQ(EntryName(EntryAt(strImage, layout.ClusterOffset(3) + 15 * 32)), "F14     TXT");
    // A.TXT has cluster 2 and E has 3 and 4. The file must therefore reach to where cluster 5
    // would begin, although cluster 4 holds nothing but zeros.
    EXPECT_EQ(layout.dwClustersUsed, 3u);
    EXPECT_EQ(FileBytes(strImage), layout.ClusterOffset(5));
    // F15.TXT was added last, so dropping the last item turns the source list into the expected
    // one.
    tree.pop_back();
    EXPECT_EQ(DescribeTreeDifference(tree, ReadVolumeTree(strImage, 33 * 512)), "");
}

TEST(CompactImage, LargeSparseSourcesStaySparse) {
    // 2^20 sectors give nearly 32768 clusters at 32 sectors each and nearly 16384 at 64, both
    // within the range of FAT16.
    for (uint8_t bSpc : {32, 64}) {
        SCOPED_TRACE("sectors per cluster " + std::to_string(bSpc));
        TempDir dir;
        CompactImageOptions options;
        options.bSectorsPerCluster = bSpc;
        options.dwVolumeSectors = 1 << 20;  // 512 MiB
        options.dwHiddenSectors = 32;
        options.mbrTemplate = MbrForTests();
        // Giving the source volume a path inside the test directory lets its disk usage be
        // measured after the build.
        options.strSourceVolumePath = dir.File("source.vol");
        const std::vector<TreeItem> tree = VarietyTree();
        const std::string strImage = dir.File("image.plx");
        CompactImageLayout layout = BuildCompactImage(strImage, tree, options);
        ASSERT_NE(layout.qwFileBytes, 0u);
        EXPECT_EQ(layout.dwBytesPerCluster, bSpc * 512u);
        // A limit of 4 MiB against a length of 512 MiB: writing out the free space, in the source
        // or in the image, would exceed it at once.
        EXPECT_LT(AllocatedBytes(options.strSourceVolumePath), 4u << 20);
        EXPECT_LT(AllocatedBytes(strImage), 4u << 20);
        EXPECT_EQ(DescribeTreeDifference(tree, ReadVolumeTree(strImage, 33 * 512)), "");
        FsckResult fsck = FsckVolume(strImage, 33 * 512, uint64_t(options.dwVolumeSectors) * 512);
        EXPECT_EQ(FsckProblems(fsck, true), "") << fsck.strOutput;
    }
}

TEST(CompactImage, MalformedSourcesFailTheTestCleanly) {
    // A fresh volume with 512-byte clusters: DIR at cluster 2, DIR/SUB at 3,
    // F.TXT at 4-6.
    struct Case {
        const char* pszWhat;
        bool fFat;  // patch a FAT entry, else SUB's first cluster
        // Used for FAT patches alone; the folder case leaves it 0.
        uint32_t dwCluster;
        uint16_t wValue;
        const char* pszMessage;
    };
    // F.TXT has 1500 bytes, so its chain is 4, 5, 6. Pointing 6 back to 4 closes a loop; 0xFFF0 in
    // entry 5 is below the end marks from 0xFFF8 on, but far above the clusters of this volume.
    // Giving SUB cluster 2 makes it its own parent DIR.
    const Case cases[] = {
        {"cycle", true, 6, 4, "cycle"},
        {"beyond the FAT", true, 5, 0xFFF0, "outside the volume"},
        {"folder inside itself", false, 0, 2, "holds one of its parents"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pszWhat);
        TempDir dir;
        const std::string strSource = dir.File("source.vol");
        Fat16VolumeRecipe volume;
        volume.dwSectors = 32768;
        volume.bSectorsPerCluster = 1;
        volume.dwHiddenSectors = 63;
        ASSERT_TRUE(MakeFat16Volume(strSource, volume));
        ASSERT_TRUE(FillVolume(strSource, 0, {{"DIR/SUB", true, ""}, {"F.TXT", false, Pattern(1500, 8)}}));
        std::vector<uint8_t> boot = ReadFileRange(strSource, 0, 512);
        const uint16_t wFatSectors = LeGet16(boot.data(), BPB_FATSz16);
        // One reserved sector, two FATs and 32 sectors for 512 root entries lie before cluster 2.
        // DIR starts right there, with ".", ".." and then SUB in slot 2.
        const uint64_t qwData = (1 + 2ull * wFatSectors + 32) * 512;
        ASSERT_EQ(EntryName(EntryAt(strSource, qwData + 2 * 32)), "SUB        ");
        std::vector<uint8_t> value = {static_cast<uint8_t>(c.wValue), static_cast<uint8_t>(c.wValue >> 8)};
        if (c.fFat) {
            // Confirms that cluster 4 leads to 5 before the chain is damaged; with another layout
            // the patch would hit some unrelated entry and the case would prove nothing.
            ASSERT_EQ(LeGet16(ReadFileRange(strSource, 512 + 2 * 4, 2).data(), 0), 5u) << "F.TXT is not at 4";
            // The first FAT starts after the one reserved sector, at byte 512. Its second copy
            // stays intact, so the builder has to notice the damage in the first.
            PatchFile(strSource, 512 + 2 * c.dwCluster, value);
        } else {
            PatchFile(strSource, qwData + 2 * 32 + DIR_FstClusLO, value);
        }
        CompactImageOptions options;
        options.mbrTemplate = MbrForTests();
        // The macro wants exactly one non-fatal failure with this text, so the builder must stop
        // at the damage and return instead of following the loop or reporting again and again.
        EXPECT_NONFATAL_FAILURE(BuildCompactImageFromVolume(dir.File("image.plx"), strSource, 0, options),
                                c.pszMessage);
    }
}

TEST(MbrTemplateBytes, ReadsTheAssembledTemplate) {
    struct stat st;
    // Skipped where MbrForTests would fall back to its own bytes: this test is about the assembled
    // file itself.
    if (stat(PLXCE_MBR_TEMPLATE_BIN, &st) != 0) GTEST_SKIP() << "the MBR template has not been assembled yet";
    std::vector<uint8_t> mbr = MbrTemplateBytes();
    ASSERT_EQ(mbr.size(), 512u);
    // The same 16 bytes as the entry in MbrForTests; if the template's partition changes, both
    // places have to follow.
    EXPECT_EQ(
        std::vector<uint8_t>(mbr.begin() + 446, mbr.begin() + 462),
        (std::vector<uint8_t>{0x80, 0x01, 0x01, 0x00, 0x0E, 0x03, 0xE0, 0xD0, 0x20, 0, 0, 0, 0x60, 0xE8, 0x01, 0}));
    EXPECT_EQ(mbr[510], 0x55);
    EXPECT_EQ(mbr[511], 0xAA);
}
