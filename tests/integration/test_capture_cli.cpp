// The captures run as the unit runs them (plxce -imgcopy, -flatcopy) on
// disks made by sfdisk, mkfs.fat and mtools, and proven by round trips:
// compact images restored onto smaller, equal and larger disks, flat images
// written back onto a disk of the same size, each judged by fsck.fat and
// mtools; and the unit's disk byte for byte as it was after every capture.
#include <gtest/gtest.h>

#include <cstring>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "image/image_header.h"
#include "ondisk/le.h"
#include "tests/integration/controller.h"
#include "tests/support/capture_fixture.h"
#include "tests/support/fat_tools.h"
#include "tests/support/plxce_run.h"
#include "tests/support/tempdir.h"
#include "tests/support/wine.h"

using namespace testsupport;

namespace {

// One disk layout of the round trip. qwSmallerSectors must stay below nCylinders * UNIT_CYLINDER,
// or the "smaller" restore no longer shrinks anything. The flat status test shows 130 cylinders as
// 1FFE0h = 131040 sectors, so a cylinder is 1008 sectors and the 33 cylinder disk has 33264
// against its smaller target of 17000.
struct RoundTripCase {
    const char* pszName;
    uint8_t bSectorsPerCluster;
    uint32_t nCylinders;        // of the unit's disk
    uint64_t qwSmallerSectors;  // a target smaller than the unit's disk
    // SHA-256 of the compact and the flat image of this disk at the fixed
    // capture time: the images as the captures have always made them.
    const char* pszCompactSha256;
    const char* pszFlatSha256;
};

// SHA-256 of a file, by sha256sum.
std::string FileSha256(const std::string& strPath) {
    ProcessResult r = RunProcess({"sha256sum", strPath});
    EXPECT_EQ(r.nExitCode, 0) << r.strStderr;
    // sha256sum prints 64 hex digits, then the file name; only the digits are kept. If the tool
    // printed nothing, substr(0, 64) gives an empty string, so the comparison with the expected
    // digest fails instead of throwing.
    return r.strStdout.substr(0, 64);
}

// Runs the round trip once for each RoundTripCase. Image names are given to plxce relative to the
// test's folder, and the tests read the same files back through m_dir.File.
class CaptureRoundTrip : public PlxceTest, public ::testing::WithParamInterface<RoundTripCase> {
  protected:
    // Restores the image (a name in the test's folder) onto a disk file of
    // qwSectors sectors; the test fails unless the restore succeeds and
    // fsck.fat passes the volume.
    std::string RestoreOnto(const std::string& strImage, uint64_t qwSectors, const std::string& strName) {
        const std::string strTarget = m_dir.File(strName);
        MakeSparseFile(strTarget, qwSectors * 512);
        ProcessResult r = Run({"-y", "-xb", "-nor", strImage}, "", {{"PLXCE_DSK1", strTarget}});
        // EXPECT and not ASSERT, because gtest's ASSERT macros need a function returning void and
        // this one returns the target's path. After a failed restore the checks below still run.
        EXPECT_EQ(r.nExitCode, 0) << r.strStdout;
        const std::vector<uint8_t> mbr = ReadFileRange(strTarget, 0, 512);
        // Bytes 454 and 458 of the MBR are the start sector and sector count of the first
        // partition entry (446 + 8 and 446 + 12). They are read after the restore, which lays out
        // the partition to suit the target. The widening comes before the multiplication, since
        // from 8388608 sectors on the byte offset no longer fits in 32 bits.
        m_qwTargetOffset = uint64_t(LeGet32(mbr.data(), 454)) * 512;
        const uint64_t qwBytes = uint64_t(LeGet32(mbr.data(), 458)) * 512;
        EXPECT_EQ(FsckProblems(FsckVolume(strTarget, m_qwTargetOffset, qwBytes)), "") << strName;
        return strTarget;
    }
    // Byte offset of the volume on the disk restored last. Each RestoreOnto overwrites it, so a
    // caller must use it before restoring again, and must not use it for a disk that RestoreOnto
    // did not make.
    uint64_t m_qwTargetOffset = 0;
};

TEST_P(CaptureRoundTrip, CompactImagesRestoreAnywhereAndFlatImagesWriteBack) {
    const RoundTripCase& c = GetParam();
    const UnitDisk unit = MakeCaptureSource(m_dir.File("unit.img"), c.bSectorsPerCluster, c.nCylinders);
    // The whole disk is held in memory, as it serves three times: after the compact capture, after
    // the flat one, and in the sector comparison at the end.
    const std::vector<uint8_t> unitBefore = ReadFileBytes(unit.strPath);
    const std::vector<TreeItem> unitTree = ReadVolumeTree(unit.strPath, unit.Offset());
    // Guards against an empty pass: two trees that both failed to read would compare as equal.
    ASSERT_GT(unitTree.size(), 40u);
    // The restored trees are compared with this derived tree and not with unitTree, because the
    // captures leave out part of the unit's content.
    const std::vector<TreeItem> expected = CapturedTree(unitTree);
    const std::string strListing = NormalizedListing(unit.Image(), true);
    const std::string strAttributes = AttributeListing(unit.Image(), true);
    // Makes sure the source holds an entry with archive, system and hidden all set, so that the
    // later attribute comparisons have something to lose.
    ASSERT_NE(strAttributes.find("  A  SH"), std::string::npos) << strAttributes;

    // The compact capture.
    ProcessResult r = Run({"-imgcopy", "-nor", "unit.plx"}, "", UnitEnv(unit.Device()));
    // Fatal, since everything below reads or restores unit.plx.
    ASSERT_EQ(r.nExitCode, 0) << r.strStdout;
    EXPECT_EQ(ReadFileBytes(unit.strPath), unitBefore) << "the unit's disk is as it was";
    const std::vector<uint8_t> header = ReadFileRange(m_dir.File("unit.plx"), 0, 512);
    EXPECT_TRUE(ImageHeaderPresent(header.data()) && ImageHeaderValid(header.data()));
    EXPECT_EQ(header[IH_ImageType], IMG_TYPE_COMPACT);
    EXPECT_STREQ(reinterpret_cast<const char*>(&header[IH_TargetBios]), "K21Q7,K21Q9");
    EXPECT_EQ(FileSha256(m_dir.File("unit.plx")), c.pszCompactSha256) << "the compact image as it has always been";

    const uint64_t qwUnitSectors = uint64_t(c.nCylinders) * UNIT_CYLINDER;
    // The sizes cover shrinking, keeping and growing: 4194304 sectors of 512 bytes are 2 GiB, more
    // than any disk in the table. The file names matter too, as equal.img becomes the source of
    // the second capture below.
    for (const auto& [qwSectors, pszName] : std::vector<std::pair<uint64_t, const char*>>{
             {c.qwSmallerSectors, "smaller.img"}, {qwUnitSectors, "equal.img"}, {4194304, "2GiB.img"}}) {
        SCOPED_TRACE(pszName);
        // Must come before the lines below, which find the volume through the m_qwTargetOffset it
        // sets.
        const std::string strTarget = RestoreOnto("unit.plx", qwSectors, pszName);
        const std::string strTargetImage = MtoolsImage(strTarget, m_qwTargetOffset);
        EXPECT_EQ(DescribeTreeDifference(expected, ReadVolumeTree(strTarget, m_qwTargetOffset)), "");
        EXPECT_EQ(NormalizedListing(strTargetImage, false), strListing) << "names, sizes, dates and times";
        EXPECT_EQ(AttributeListing(strTargetImage, false), strAttributes);
    }

    // A restored disk captured again gives the same tree.
    const std::string strEqual = m_dir.File("equal.img");
    // Uses a disk written by the restore as a capture source, which shows that the restored layout
    // is itself good enough to be captured. Only the tree is compared this time, not a digest.
    ProcessResult again = Run({"-imgcopy", "-nor", "again.plx"}, "", UnitEnv(strEqual));
    ASSERT_EQ(again.nExitCode, 0) << again.strStdout;
    const std::string strAgain = RestoreOnto("again.plx", qwUnitSectors, "again.img");
    EXPECT_EQ(DescribeTreeDifference(expected, ReadVolumeTree(strAgain, m_qwTargetOffset)), "");

    // The flat capture, written back onto a disk of the same size.
    r = Run({"-flatcopy", "-nor", "unit.flat"}, "", UnitEnv(unit.Device()));
    ASSERT_EQ(r.nExitCode, 0) << r.strStdout;
    EXPECT_EQ(ReadFileBytes(unit.strPath), unitBefore) << "the unit's disk is as it was";
    const std::vector<uint8_t> flatHeader = ReadFileRange(m_dir.File("unit.flat"), 0, 512);
    EXPECT_TRUE(ImageHeaderValid(flatHeader.data()));
    // The flat image counts the sectors of the whole disk, not just those of the volume: 33
    // cylinders give 33264.
    EXPECT_EQ(LeGet32(flatHeader.data(), IH_SectorCount), qwUnitSectors);
    EXPECT_STREQ(reinterpret_cast<const char*>(&flatHeader[IH_TargetBios]), "K21Q7,K21Q9");
    EXPECT_EQ(FileSha256(m_dir.File("unit.flat")), c.pszFlatSha256) << "the flat image as it has always been";
    const std::string strCopy = m_dir.File("copy.img");
    MakeSparseFile(strCopy, qwUnitSectors * 512);
    r = Run({"-writeflat", "-y", "-nor", "unit.flat"}, "", {{"PLXCE_DSK1", strCopy + ",heads=16"}});
    ASSERT_EQ(r.nExitCode, 0) << r.strStdout;
    // The volume is looked for at the unit's own offset and size, because writing a flat image
    // back puts each sector where it was. No partition entry is read and m_qwTargetOffset plays no
    // part here.
    EXPECT_EQ(FsckProblems(FsckVolume(strCopy, unit.Offset(), unit.Bytes())), "");
    EXPECT_EQ(DescribeTreeDifference(expected, ReadVolumeTree(strCopy, unit.Offset())), "");
    EXPECT_EQ(NormalizedListing(MtoolsImage(strCopy, unit.Offset()), false), strListing);

    // Byte for byte the unit's disk but for the FATs and the root directory,
    // the excluded folder's own clusters, and IMAGE.INI's stamped date.
    std::set<uint64_t> changeable;
    const std::vector<uint8_t> boot = ReadFileRange(unit.strPath, unit.Offset(), 512);
    // Sector numbers here count from the start of the disk. The volume begins at UNIT_SPT, and the
    // boot sector's word at 14 gives the reserved sectors before the first FAT.
    const uint64_t qwFat = UNIT_SPT + LeGet16(boot.data(), 14);
    // The data area follows two FATs (word at 22 is the sectors in one) and the root directory
    // (word at 17 is its entries of 32 bytes), rounded up to whole sectors. With 512 entries that
    // is 16384 bytes, or 32 sectors.
    const uint64_t qwData = qwFat + 2ull * LeGet16(boot.data(), 22) + (LeGet16(boot.data(), 17) * 32 + 511) / 512;
    for (uint64_t s = qwFat; s < qwData; ++s) changeable.insert(s);
    std::vector<std::string> owners = {"::/IMAGE.INI", std::string("::/") + EXCLUDED};
    for (const TreeItem& item : unitTree) {
        // Folders below the excluded one are added as well, since their clusters hold directory
        // entries. Files in it are not added, so their data must still match the unit's. The slash
        // in the prefix keeps out a sibling whose name merely starts the same way.
        if (item.fFolder && item.strPath.rfind(std::string(EXCLUDED) + "/", 0) == 0)
            owners.push_back("::/" + item.strPath);
    }
    for (const std::string& strOwner : owners) {
        const std::string strChain = RunMtools({"mshowfat", "-i", unit.Image(), strOwner}).strStdout;
        std::smatch m;
        std::string::const_iterator from = strChain.begin();
        // mshowfat prints a chain as runs such as <5-8>, or <12> for a single cluster, and a
        // fragmented file has several. In the second form the third group does not match, so the
        // run's last cluster equals its first.
        while (std::regex_search(from, strChain.end(), m, std::regex("<([0-9]+)(-([0-9]+))?>"))) {
            const uint64_t qwFirst = std::stoull(m[1]);
            const uint64_t qwLast = m[3].matched ? std::stoull(m[3]) : qwFirst;
            for (uint64_t k = qwFirst; k <= qwLast; ++k) {
                for (uint32_t s = 0; s < c.bSectorsPerCluster; ++s) {
                    // Cluster numbers start at 2, hence k - 2. With 4 sectors per cluster, cluster
                    // 5 covers the sectors qwData + 12 to qwData + 15.
                    changeable.insert(qwData + (k - 2) * c.bSectorsPerCluster + s);
                }
            }
            // Goes on behind the run just handled; without this the same run would be found
            // forever.
            from = m.suffix().first;
        }
    }
    const std::vector<uint8_t> copy = ReadFileBytes(strCopy);
    // Fatal, because the loop below indexes both buffers by the unit's sector count.
    ASSERT_EQ(copy.size(), unitBefore.size());
    for (uint64_t s = 0; s < qwUnitSectors; ++s) {
        // A difference counts only outside the changeable sectors. The loop stops at the first
        // one, so a shifted image gives one message and not thousands.
        if (memcmp(&copy[s * 512], &unitBefore[s * 512], 512) != 0 && !changeable.count(s)) {
            ADD_FAILURE() << "sector " << s << " differs from the unit's";
            break;
        }
    }
}

// The clusters run from 512 bytes (1 sector) to 32 KiB (64 sectors). Each disk is larger than its
// smaller target: 33264 against 17000, 131040 against 40000, and 302400 against 131072 twice. The
// names become part of the test names, so gtest needs them unique and made of letters, digits or
// underscores. A change to the source disk or to an image's bytes calls for new digests.
INSTANTIATE_TEST_SUITE_P(
    Units, CaptureRoundTrip,
    ::testing::Values(
        RoundTripCase{"Spc1", 1, 33, 17000, "1098e49550d59c570f6ba957b3bab15c24b63601295b02e4e928f2f69c41d997",
                      "a0ad24cfb685ae13da530945e929fbb31b8d92dbe51a7b02dc59bfef95a8dd8e"},
        RoundTripCase{"Spc4", 4, 130, 40000, "75d64fbc5922a95c6c3ec0747f380988d135e7c5b4d4a0a9c24612fe3e96e37d",
                      "faad865233731a683c53ab68d3ecd82a000b95bae05ee084623dd4cd215627a9"},
        RoundTripCase{"Spc16", 16, 300, 131072, "93240621b201f50ceba412877ad16ea99ffb1a3e5fa3ba10a441c28039e595b7",
                      "deb8fbd7f6fa257f99d01c93c82e0cca499699a86b8e40662e33db8f65fedd30"},
        RoundTripCase{"Spc64", 64, 300, 131072, "dcaca2211bcecbd0e32f3d2421dfe9f84fc25e2d397a6fa1381f001fe198b4a8",
                      "dd2be04741290348d5698f2cf589d4cf766666fe877e23fd0340725a9e15c4c3"}),
    [](const ::testing::TestParamInfo<RoundTripCase>& info) { return std::string(info.param.pszName); });

class CaptureLayout : public PlxceTest {};

// Folders whose entries end a sector of their parent's cluster, begin the
// next or fill it, nested, in 2 KiB clusters: a folder below keeps only
// the sector it was filling while a folder inside it is copied, so every
// entry and every folder's size must still arrive. The restored disk holds
// the same tree and passes fsck.fat.
TEST_F(CaptureLayout, FolderEntriesAtSectorEndsRestoreWhole) {
    UnitDiskRecipe recipe;
    recipe.qwTotalSectors = 64 * UNIT_CYLINDER;
    recipe.bSectorsPerCluster = 4;
    recipe.tree.push_back({"IMAGE.INI", false, UnitIni()});
    // "." and "..", then 13 files: entry 15, the first sector's last, is a
    // folder; entries 16 and 31 (the next sector's first and last) too.
    for (int i = 0; i < 13; ++i) recipe.tree.push_back({"P/F" + std::to_string(10 + i) + ".TXT", false, "f"});
    recipe.tree.push_back({"P/Q", true, ""});
    recipe.tree.push_back({"P/R", true, ""});
    for (int i = 0; i < 14; ++i) recipe.tree.push_back({"P/G" + std::to_string(10 + i) + ".TXT", false, "g"});
    recipe.tree.push_back({"P/S", true, ""});
    recipe.tree.push_back({"P/Q/R/INSIDE.TXT", false, "deep"});
    recipe.tree.push_back({"P/R/X.TXT", false, "x"});
    recipe.tree.push_back({"P/S/Y.TXT", false, "y"});
    UnitDisk unit{m_dir.File("unit.img"), recipe};
    ASSERT_TRUE(MakeUnitDisk(unit.strPath, unit.plan));
    const std::vector<TreeItem> expected = CapturedTree(ReadVolumeTree(unit.strPath, unit.Offset()));

    ASSERT_EQ(Run({"-imgcopy", "-nor", "unit.plx"}, "", UnitEnv(unit.Device())).nExitCode, 0);
    const std::string strTarget = m_dir.File("target.img");
    MakeSparseFile(strTarget, 2 * recipe.qwTotalSectors * 512);
    ASSERT_EQ(Run({"-y", "-xb", "-nor", "unit.plx"}, "", {{"PLXCE_DSK1", strTarget}}).nExitCode, 0);
    const std::vector<uint8_t> mbr = ReadFileRange(strTarget, 0, 512);
    const uint64_t qwOffset = uint64_t(LeGet32(mbr.data(), 454)) * 512;
    EXPECT_EQ(FsckProblems(FsckVolume(strTarget, qwOffset, uint64_t(LeGet32(mbr.data(), 458)) * 512)), "");
    EXPECT_EQ(DescribeTreeDifference(expected, ReadVolumeTree(strTarget, qwOffset)), "");
}

// Single runs without parameters. Its tests all use a disk of 130 cylinders with 4 sectors per
// cluster, and some of the expected numbers below depend on that.
class CaptureRun : public PlxceTest {};

// Under a controlling program every text goes to its window, in the order
// the captures give, and nothing to standard output.
TEST_F(CaptureRun, MessagesOfBothCapturesUnderAController) {
    PLXCE_SKIP_ON_WIN32(kSocketController);
    const UnitDisk unit = MakeCaptureSource(m_dir.File("unit.img"), 4, 130);
    for (bool fCompact : {true, false}) {
        SCOPED_TRACE(fCompact ? "compact" : "flat");
        Controller controller;
        ProcessOptions options;
        options.env = UnitEnv(unit.Device());
        options.env["PLXCE_NO_SLEEP"] = "1";
        options.strWorkDir = m_dir.Path();
        options.inheritFds = {controller.ChildFd()};
        ProcessResult r = RunPlxce(
            {"-pm:" + std::to_string(controller.ChildFd()), fCompact ? "-imgcopy" : "-flatcopy", "-y", "out.plx"},
            options);
        std::vector<Message> messages = controller.Finish();
        ASSERT_EQ(r.nExitCode, 0);
        EXPECT_EQ(r.strStdout, "");
        EXPECT_EQ(WithoutRunDescription(r.strStderr), "plxce: reset requested\n");
        ASSERT_FALSE(messages.empty());
        EXPECT_EQ(messages.back().dwMessage, WM_IMG_DONE);
        std::vector<uint32_t> progress;
        for (const Message& m : messages) {
            if (m.dwMessage == WM_IMG_PROGRESS) progress.push_back(m.dwWParam);
        }
        ASSERT_FALSE(progress.empty());
        for (size_t i = 1; i < progress.size(); ++i) EXPECT_GT(progress[i], progress[i - 1]);
        EXPECT_EQ(progress.back(), 100u);
        if (fCompact) {
            EXPECT_EQ(messages.front().dwMessage, WM_IMG_MESSAGE);
            EXPECT_EQ(messages.front().text, u"Copying volume to PLX file, one moment please...");
            EXPECT_EQ(Statuses(messages), (std::vector<std::u16string>{u"Sizing the source volume...\r\n",
                                                                       u"Copying folder and data areas...\r\n"}));
        } else {
            const std::vector<std::u16string> statuses = Statuses(messages);
            ASSERT_EQ(statuses.size(), 4u);
            EXPECT_EQ(statuses[0], u"Total sectors to be copied = 0001FFE0 (0001FFE0)\n\n");
            EXPECT_EQ(statuses[1], u"\rCapturing the image...\n");
            EXPECT_EQ(statuses[2], u"\r0% completed.");
            EXPECT_EQ(statuses[3], u"Completed successfully! (0 seconds)\n\n");
        }
    }
}

// The offset in the disk file of the short entry named (11 bytes, blank
// padded) in the unit's root directory.
uint64_t RootEntryOffset(const UnitDisk& unit, const char* psz11) {
    const std::vector<uint8_t> boot = ReadFileRange(unit.strPath, unit.Offset(), 512);
    // The fixed root directory lies behind the reserved sectors and both FATs. This is a sector
    // number from the start of the disk; the result is turned into bytes on return.
    const uint64_t qwRoot = UNIT_SPT + LeGet16(boot.data(), 14) + 2ull * LeGet16(boot.data(), 22);
    const std::vector<uint8_t> root = ReadFileRange(unit.strPath, qwRoot * 512, LeGet16(boot.data(), 17) * 32u);
    for (size_t off = 0; off + 32 <= root.size(); off += 32) {
        // Compares the raw 11 bytes of name and extension, without a dot, so the caller must pad
        // with blanks. A deleted entry does not match, since its first byte is replaced by E5h.
        if (memcmp(&root[off], psz11, 11) == 0) return qwRoot * 512 + off;
    }
    // Marks the test as failed without ending it, as ASSERT cannot be used in a function that
    // returns a value; the caller then goes on with offset 0.
    ADD_FAILURE() << "no root entry " << psz11;
    return 0;
}

// A disk whose MBR lacks its 55 AA opens (its volume is found all the
// same) but has no volume on line: the captures take nothing off line and
// mount nothing again, and succeed.
TEST_F(CaptureRun, ADiskWithoutItsMbrSignatureIsCapturedWithoutAMountBack) {
    const UnitDisk unit = MakeCaptureSource(m_dir.File("unit.img"), 4, 130);
    // Patched before the bytes are read for comparison, so the disk without its signature is what
    // the captures must leave unchanged.
    PatchFile(unit.strPath, 510, {0, 0});
    const std::vector<uint8_t> before = ReadFileBytes(unit.strPath);
    for (const char* pszMode : {"-imgcopy", "-flatcopy"}) {
        SCOPED_TRACE(pszMode);
        // Both modes write out.plx, so the second run also replaces an existing image.
        ProcessResult r = Run({pszMode, "-nor", "out.plx"}, "", UnitEnv(unit.Device()));
        EXPECT_EQ(r.nExitCode, 0) << r.strStdout;
        EXPECT_EQ(r.strStdout.find("Couldn't mount"), std::string::npos) << r.strStdout;
        EXPECT_TRUE(ImageHeaderValid(ReadFileRange(m_dir.File("out.plx"), 0, 512).data()));
    }
    EXPECT_EQ(ReadFileBytes(unit.strPath), before);
}

// What the restore would refuse in the image, the compact capture refuses
// in the source before anything changes: an entry that is both a folder
// and a volume label. A sector that cannot be read is a read fault, not
// damage.
TEST_F(CaptureRun, TheSourceCheckSaysWhyItRefuses) {
    UnitDisk unit = MakeCaptureSource(m_dir.File("unit.img"), 4, 130);
    // Eight characters of name and three blanks for the empty extension. The offset serves twice:
    // for the attribute byte to damage and for the folder's first cluster.
    const uint64_t qwEmpty = RootEntryOffset(unit, "EMPTYF~1   ");
    const std::vector<uint8_t> before = ReadFileBytes(unit.strPath);
    // Byte 11 of a directory entry holds the attributes; 18h is folder (10h) together with volume
    // label (08h).
    PatchFile(unit.strPath, qwEmpty + 11, {0x18});
    ProcessResult r = Run({"-imgcopy", "-nor", "a.plx"}, "", UnitEnv(unit.Device()));
    EXPECT_NE(r.nExitCode, 0);
    EXPECT_NE(r.strStdout.find("***ERROR*** The source volume is damaged"), std::string::npos) << r.strStdout;
    // Puts the whole disk back, so that the second refusal can come only from the read fault and
    // not from the damaged entry.
    PatchFile(unit.strPath, 0, std::vector<uint8_t>(before.begin(), before.end()));

    // The folder's cluster cannot be read.
    const std::vector<uint8_t> boot = ReadFileRange(unit.strPath, unit.Offset(), 512);
    const uint64_t qwData = UNIT_SPT + LeGet16(boot.data(), 14) + 2ull * LeGet16(boot.data(), 22) +
                            (LeGet16(boot.data(), 17) * 32 + 511) / 512;
    // The word at 26 of the entry is the folder's first cluster.
    const uint16_t wCluster = LeGet16(ReadFileRange(unit.strPath, qwEmpty, 32).data(), 26);
    // Turns the cluster into a sector counted from the start of the disk. The 4 must match the
    // sectors per cluster given to MakeCaptureSource: cluster 10 would be qwData + 32.
    const uint64_t qwSector = qwData + (wCluster - 2) * 4ull;
    r = Run({"-imgcopy", "-nor", "b.plx"}, "", UnitEnv(unit.Device() + ",fail-read-at=" + std::to_string(qwSector)));
    EXPECT_NE(r.nExitCode, 0);
    EXPECT_NE(r.strStdout.find("***ERROR*** A sector of the source volume could not be read!"), std::string::npos)
        << r.strStdout;
    EXPECT_EQ(ReadFileBytes(unit.strPath), before);
}

// An empty file that keeps a cluster on the unit (a chain fsck.fat calls
// longer than its size) is captured as every empty file is, without a
// cluster, so the disk restored from the image holds it without a chain
// and fsck.fat passes it.
TEST_F(CaptureRun, AnEmptyFileThatKeepsAClusterIsCapturedWithoutOne) {
    UnitDisk unit = MakeCaptureSource(m_dir.File("unit.img"), 4, 130);
    const std::vector<TreeItem> expected = CapturedTree(ReadVolumeTree(unit.strPath, unit.Offset()));
    const uint64_t qwEmpty = RootEntryOffset(unit, "EMPTY   TXT");
    const std::vector<uint8_t> boot = ReadFileRange(unit.strPath, unit.Offset(), 512);
    const uint64_t qwFat1 = UNIT_SPT + LeGet16(boot.data(), 14), qwFatSectors = LeGet16(boot.data(), 22);
    const uint64_t qwData = qwFat1 + 2 * qwFatSectors + (LeGet16(boot.data(), 17) * 32 + 511) / 512;
    const uint16_t wLast = static_cast<uint16_t>((unit.plan.qwTotalSectors - qwData) / 4 + 1);
    ASSERT_EQ(LeGet16(ReadFileRange(unit.strPath, qwFat1 * 512 + 2 * wLast, 2).data(), 0), 0) << "a free cluster";
    PatchFile(unit.strPath, qwEmpty + 26, {static_cast<uint8_t>(wLast), static_cast<uint8_t>(wLast >> 8)});
    for (uint64_t qwFat : {qwFat1, qwFat1 + qwFatSectors})
        PatchFile(unit.strPath, qwFat * 512 + 2 * wLast, {0xFF, 0xFF});
    ASSERT_NE(FsckProblems(FsckVolume(unit.strPath, unit.Offset(), unit.Bytes())).find("/EMPTY.TXT"),
              std::string::npos);
    const std::vector<uint8_t> before = ReadFileBytes(unit.strPath);

    ProcessResult r = Run({"-imgcopy", "-nor", "unit.plx"}, "", UnitEnv(unit.Device()));
    ASSERT_EQ(r.nExitCode, 0) << r.strStdout;
    EXPECT_EQ(ReadFileBytes(unit.strPath), before);
    const std::vector<uint8_t> image = ReadFileBytes(m_dir.File("unit.plx"));
    int nFound = 0;
    for (size_t off = 512; off + 32 <= image.size(); off += 32) {
        if (memcmp(&image[off], "EMPTY   TXT", 11) != 0) continue;
        ++nFound;
        EXPECT_EQ(LeGet16(image.data(), off + 26), 0);
    }
    EXPECT_EQ(nFound, 1);

    const std::string strTarget = m_dir.File("target.img");
    MakeSparseFile(strTarget, 2 * unit.plan.qwTotalSectors * 512);
    r = Run({"-y", "-xb", "-nor", "unit.plx"}, "", {{"PLXCE_DSK1", strTarget}});
    ASSERT_EQ(r.nExitCode, 0) << r.strStdout;
    const std::vector<uint8_t> mbr = ReadFileRange(strTarget, 0, 512);
    const uint64_t qwOffset = uint64_t(LeGet32(mbr.data(), 454)) * 512;
    EXPECT_EQ(FsckProblems(FsckVolume(strTarget, qwOffset, uint64_t(LeGet32(mbr.data(), 458)) * 512)), "");
    EXPECT_EQ(DescribeTreeDifference(expected, ReadVolumeTree(strTarget, qwOffset)), "");
}

TEST_F(CaptureRun, ConsoleRunsRebootAfterASuccess) {
    const UnitDisk unit = MakeCaptureSource(m_dir.File("unit.img"), 4, 130);
    ProcessResult r = Run({"-imgcopy", "out.plx"}, "\n", UnitEnv(unit.Device()));
    ASSERT_EQ(r.nExitCode, 0) << r.strStdout;
    EXPECT_NE(r.strStdout.find("\r100% completed.\r\nThe system will now be rebooted."), std::string::npos)
        << r.strStdout;
    EXPECT_EQ(r.strStdout.find("100% completed."), r.strStdout.rfind("100% completed.")) << "100 % once";
    EXPECT_EQ(WithoutRunDescription(r.strStderr), "plxce: reset requested\n");
    std::vector<int> progress = ConsoleProgress(r.strStdout);
    for (size_t i = 1; i < progress.size(); ++i) EXPECT_GT(progress[i], progress[i - 1]);
    r = Run({"-flatcopy", "-y", "flat.plx"}, "", UnitEnv(unit.Device()));
    ASSERT_EQ(r.nExitCode, 0) << r.strStdout;
    EXPECT_NE(r.strStdout.find("\r100% completed.Completed successfully!"), std::string::npos) << r.strStdout;
    EXPECT_EQ(WithoutRunDescription(r.strStderr), "plxce: reset requested\n");
}

// An IMAGE.INI without a PLXBIOS line, or none at all, gives the default
// family lists; a read-only IMAGE.INI is stamped all the same.
TEST_F(CaptureRun, DefaultFamilyListsAndAReadOnlyImageIni) {
    UnitDisk unit = MakeCaptureSource(m_dir.File("unit.img"), 4, 130);
    RunMtools({"mdel", "-i", unit.Image(), "::/IMAGE.INI"});
    ProcessResult r = Run({"-imgcopy", "-nor", "a.plx"}, "", UnitEnv(unit.Device()));
    ASSERT_EQ(r.nExitCode, 0) << r.strStdout;
    // The two captures have different defaults: three families here, two in the flat image below.
    // The pointer into the temporary vector stays valid until the full expression ends, which
    // covers the comparison.
    EXPECT_STREQ(reinterpret_cast<const char*>(&ReadFileRange(m_dir.File("a.plx"), 0, 512)[IH_TargetBios]),
                 "K21V2,K21Q1,K21Q0");
    r = Run({"-flatcopy", "-nor", "a.flat"}, "", UnitEnv(unit.Device()));
    ASSERT_EQ(r.nExitCode, 0) << r.strStdout;
    EXPECT_STREQ(reinterpret_cast<const char*>(&ReadFileRange(m_dir.File("a.flat"), 0, 512)[IH_TargetBios]),
                 "K21Q3,K21Q0");

    TempDir stage;
    // The file has no PLXBIOS line. Its first line ends in LF alone and its second in CR LF, so
    // the check at the end can tell whether stamping keeps both kinds of line end.
    WriteFileBytes(stage.File("IMAGE.INI"),
                   std::vector<uint8_t>{'x', '\n', 'M', 'o', 'd', 'D', 'a', 't', 'e', '=', '0', '1', '/',  '0',
                                        '2', '/',  '2', '0', '0', '3', ' ', '0', '4', ':', '0', '5', '\r', '\n'});
    RunMtools({"mcopy", "-i", unit.Image(), stage.File("IMAGE.INI"), "::/IMAGE.INI"});
    RunMtools({"mattrib", "-i", unit.Image(), "+r", "::/IMAGE.INI"});
    // Taken after the file was replaced and made read-only, so it also covers the old date: the
    // new one must appear in the image and not on the unit's disk.
    const std::vector<uint8_t> before = ReadFileBytes(unit.strPath);
    r = Run({"-imgcopy", "-nor", "b.plx"}, "", UnitEnv(unit.Device()));
    ASSERT_EQ(r.nExitCode, 0) << r.strStdout;
    EXPECT_EQ(ReadFileBytes(unit.strPath), before);
    EXPECT_EQ(FileSha256(m_dir.File("b.plx")), "6d7e14e34d79c46a95ad848484dca20542acdcd8ec98afd23ee8f0f0a6f0730a")
        << "the compact image as it has always been";
    r = Run({"-flatcopy", "-nor", "b.flat"}, "", UnitEnv(unit.Device()));
    ASSERT_EQ(r.nExitCode, 0) << r.strStdout;
    EXPECT_EQ(ReadFileBytes(unit.strPath), before);
    EXPECT_EQ(FileSha256(m_dir.File("b.flat")), "1a97ee15ebb9579ad25dab49bb5e4cee9a21d2ea07d6fab72a4ba5950edf740a")
        << "the flat image as it has always been";
    const std::string strTarget = m_dir.File("target.img");
    // 131072 sectors, 32 more than the unit's 131040, so the restore has to fit the volume to a
    // slightly different disk.
    MakeSparseFile(strTarget, 131072 * 512);
    ASSERT_EQ(Run({"-y", "-xb", "-nor", "b.plx"}, "", {{"PLXCE_DSK1", strTarget}}).nExitCode, 0);
    const uint64_t qwOffset = uint64_t(LeGet32(ReadFileRange(strTarget, 0, 512).data(), 454)) * 512;
    const std::string strIni = RunMtools({"mtype", "-i", MtoolsImage(strTarget, qwOffset), "::/IMAGE.INI"}).strStdout;
    // Only the value after ModDate= has changed; the line before it and both line ends are as they
    // were written.
    EXPECT_EQ(strIni, std::string("x\nModDate=") + CAPTURE_MODDATE + "\r\n");
    // Stamping must not cost the file its read-only attribute, which has to come through capture
    // and restore.
    EXPECT_NE(RunMtools({"mattrib", "-i", MtoolsImage(strTarget, qwOffset), "::/IMAGE.INI"}).strStdout.find(" R "),
              std::string::npos);
}

}  // namespace
