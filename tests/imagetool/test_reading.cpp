// One reading of an image: ls, extract and verify read a compact image as
// the restore reads it (chains laid from the sizes, never from the image's
// FAT), check says where the FAT disagrees with that layout, verify
// compares every structure the restore writes, extract never writes
// through what the target folder already holds, and ls never hands a
// terminal the control bytes of a name.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <functional>

#include "ondisk/le.h"
#include "tests/imagetool/imagetool_fixture.h"

using namespace testsupport;

namespace {

// Where things are in a compact image file with a header.
struct CompactFile {
    std::vector<uint8_t> bytes;
    uint64_t qwBoot = 0, qwFat = 0, qwFatBytes = 0, qwRoot = 0, qwData = 0, qwCluster = 0;
    explicit CompactFile(const std::string& strPath) : bytes(ReadFileBytes(strPath)) {
        qwBoot = 512 * (1 + uint64_t(LeGet32(bytes.data(), 512 + 454)));
        const uint8_t* p = bytes.data() + qwBoot;
        qwFat = 512 * (1 + uint64_t(LeGet32(p, 28)) + LeGet16(p, 14));
        qwFatBytes = 512 * uint64_t(LeGet16(p, 22));
        qwRoot = qwFat + 2 * qwFatBytes;
        qwData = qwRoot + 32 * uint64_t(LeGet16(p, 17));
        qwCluster = 512 * uint64_t(p[13]);
    }
    // The first entry whose 11 name bytes are psz83, from the root on.
    uint64_t Entry(const char* psz83) const {
        for (uint64_t off = qwRoot; off + 32 <= bytes.size(); off += 32) {
            if (memcmp(&bytes[off], psz83, 11) == 0 && bytes[off + 11] != 0x0F) return off;
        }
        ADD_FAILURE() << "no entry " << psz83;
        return 0;
    }
    uint16_t Cluster(const char* psz83) const { return LeGet16(bytes.data(), Entry(psz83) + 26); }
    void SetFat(int nCopy, uint32_t dwCluster, uint16_t wValue) {
        LePut16(bytes.data(), qwFat + nCopy * qwFatBytes + 2 * dwCluster, wValue);
    }
};

const std::vector<TreeItem> kTree = {{"README.TXT", false, "readme\r\n"},
                                     {"A/FILE1.BIN", false, Pattern(70000, 1)},
                                     {"A/FILE2.TXT", false, "two"},
                                     {"B/C/DEEP.TXT", false, "deep"}};

// Small clusters (16 entries) and long names: long-name runs cross cluster
// boundaries, folders span many clusters and hold folders after them, and
// the walk goes back up into a cluster it left. ls and extract give what
// mtools reads, from the disk and from its compact image alike.
TEST_F(ImageTool, WalksAcrossClustersAsMtoolsReads) {
    UnitDiskRecipe recipe;
    recipe.qwTotalSectors = 60 * UNIT_CYLINDER;
    recipe.bSectorsPerCluster = 1;
    for (int i = 0; i < 12; ++i) {
        const std::string strFolder = "Big folder/Sub folder number " + std::to_string(i);
        recipe.tree.push_back(
            {"Big folder/A file with a long name " + std::to_string(i) + ".txt", false, Pattern(100 * i + 1, i)});
        recipe.tree.push_back({strFolder + "/Inner file " + std::to_string(i) + ".bin", false, Pattern(700, 50 + i)});
        if (i % 3 == 0) recipe.tree.push_back({strFolder + "/Deeper/Deepest/end.txt", false, "end"});
    }
    recipe.tree.push_back({"After.txt", false, "after"});
    ASSERT_TRUE(MakeUnitDisk(m_dir.File("disk.img"), recipe));
    const std::vector<TreeItem> expected = ReadVolumeTree(m_dir.File("disk.img"), UnitDiskVolumeOffset(recipe));
    ASSERT_EQ(Tool({"convert", "disk.img", "unit.plx"}).nExitCode, 0);
    for (const char* pszImage : {"disk.img", "unit.plx"}) {
        SCOPED_TRACE(pszImage);
        std::vector<TreeItem> listed;
        const Json list = ToolJson({"ls", pszImage, "-r"});
        for (const Json& e : list["entries"]) {
            listed.push_back({e["path"].get<std::string>().substr(1), e["type"] == "folder", ""});
        }
        std::vector<TreeItem> names = expected;
        for (TreeItem& item : names) item.strData.clear();
        EXPECT_EQ(DescribeTreeDifference(names, SortedTree(listed)), "");
        const std::string strOut = m_dir.File(std::string("out-") + pszImage);
        mkdir(strOut.c_str(), 0777);
        const ProcessResult r = Tool({"extract", pszImage, "/", "-C", strOut, "--json"});
        ASSERT_EQ(r.nExitCode, 0) << r.strStderr;
        std::vector<TreeItem> extracted;
        ReadHostTree(strOut, "", &extracted);
        EXPECT_EQ(DescribeTreeDifference(expected, SortedTree(extracted)), "") << r.strStdout << strOut;
    }
}

// An image whose FAT does not match its contiguous layout: check says so,
// with the restore's verdict beside it; the restore (which lays chains from
// the sizes) restores it; ls, extract and verify read it as the restore does.
TEST_F(ImageTool, AFatThatDisagreesIsReportedAndReadAsTheRestoreReadsIt) {
    ASSERT_GT(BuildCompactImage(m_dir.File("good.plx"), kTree, Options(4)).qwFileBytes, 0u);
    ASSERT_EQ(Tool({"check", "good.plx"}).nExitCode, 0);
    const CompactFile good(m_dir.File("good.plx"));
    const uint16_t wFile1 = good.Cluster("FILE1   BIN");
    struct Case {
        const char* pszName;
        std::function<void(CompactFile&)> change;
        const char* pszPath;
        const char* pszWhat;
    };
    const Case cases[] = {
        {"FILE1's chain ends at its first cluster",
         [&](CompactFile& f) { f.SetFat(0, wFile1, 0xFFFF), f.SetFat(1, wFile1, 0xFFFF); }, "/A/FILE1.BIN",
         "the entry 0xFFFF"},
        {"FILE1's chain jumps into README's cluster",
         [&](CompactFile& f) {
             const uint16_t w = good.Cluster("README  TXT");
             f.SetFat(0, wFile1 + 3, w), f.SetFat(1, wFile1 + 3, w);
         },
         "/A/FILE1.BIN", "contiguous layout"},
        {"the second FAT copy alone", [&](CompactFile& f) { f.SetFat(1, wFile1 + 1, 0); }, "/",
         "two FAT copies differ"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pszName);
        CompactFile changed = good;
        c.change(changed);
        WriteFileBytes(m_dir.File("case.plx"), changed.bytes);
        const Json j = ToolJson({"check", "case.plx"}, 1);
        EXPECT_TRUE(j["accepted"].get<bool>()) << "the restore's verdict: it ignores the image's FAT";
        EXPECT_FALSE(j["fat"]["agrees"].get<bool>());
        EXPECT_EQ(j["fat"]["path"], c.pszPath);
        EXPECT_NE(j["fat"]["what"].get<std::string>().find(c.pszWhat), std::string::npos) << j.dump();
        EXPECT_NE(Tool({"check", "case.plx"}).strStderr.find("would still accept"), std::string::npos);
        ASSERT_EQ(Restore("case.plx", m_dir.File("disk.img"), 100000), 0) << m_lastRestore.strStdout;
        EXPECT_EQ(Tool({"verify", "case.plx", "disk.img"}).nExitCode, 0);
        const std::string strOut = m_dir.File("out");
        RunShell("rm -rf '" + strOut + "' && mkdir '" + strOut + "'");
        ASSERT_EQ(Tool({"extract", "case.plx", "/", "-C", strOut}).nExitCode, 0);
        std::vector<TreeItem> extracted;
        ReadHostTree(strOut, "", &extracted);
        EXPECT_EQ(DescribeTreeDifference(SortedTree(kTree), SortedTree(extracted)), "");
    }
}

// An image cut inside its last cluster, after the sectors of the file that
// ends there: the restore takes it (it copies sectors), and so do ls,
// extract, verify and repack.
TEST_F(ImageTool, AnImageCutInsideItsLastClusterIsReadAsTheRestoreReadsIt) {
    const std::vector<TreeItem> tree = {{"A/FIRST.BIN", false, Pattern(9000, 1)}, {"LAST.TXT", false, "the last"}};
    ASSERT_GT(BuildCompactImage(m_dir.File("whole.plx"), tree, Options(8)).qwFileBytes, 0u);
    std::vector<uint8_t> bytes = ReadFileBytes(m_dir.File("whole.plx"));
    bytes.resize(bytes.size() - 7 * 512);  // LAST.TXT's cluster keeps its first sector only
    WriteFileBytes(m_dir.File("cut.plx"), bytes);
    ASSERT_EQ(Restore("cut.plx", m_dir.File("disk.img"), 100000), 0) << m_lastRestore.strStdout;
    EXPECT_EQ(Tool({"check", "cut.plx"}).nExitCode, 0);
    EXPECT_EQ(Tool({"verify", "cut.plx", "disk.img"}).nExitCode, 0);
    mkdir(m_dir.File("out").c_str(), 0777);
    ASSERT_EQ(Tool({"extract", "cut.plx", "/", "-C", "out"}).nExitCode, 0);
    std::vector<TreeItem> extracted;
    ReadHostTree(m_dir.File("out"), "", &extracted);
    EXPECT_EQ(DescribeTreeDifference(SortedTree(tree), SortedTree(extracted)), "");
    ASSERT_EQ(Tool({"repack", "cut.plx", "repacked.plx", "--cluster-size", "1"}).nExitCode, 0);
    EXPECT_EQ(Tool({"check", "repacked.plx"}).nExitCode, 0);
}

// A disk whose boot record sizes its volume beyond its partition and its
// FAT: the disk's volume opens (the partition bounds it), but an image
// keeping that boot record could not be laid out; convert, like the
// capture, refuses the source as damaged.
TEST_F(ImageTool, ASourceWhoseBootRecordOutsizesItsFatIsRefused) {
    UnitDiskRecipe recipe;
    recipe.qwTotalSectors = 40 * UNIT_CYLINDER;
    recipe.tree = {{"A.TXT", false, "a"}};
    ASSERT_TRUE(MakeUnitDisk(m_dir.File("disk.img"), recipe));
    const uint64_t qwBoot = UnitDiskVolumeOffset(recipe);
    PatchFile(m_dir.File("disk.img"), qwBoot + 19, {0, 0});                    // no 16-bit total
    PatchFile(m_dir.File("disk.img"), qwBoot + 32, {0x00, 0x00, 0x00, 0x01});  // 16 Mi sectors
    ASSERT_EQ(Tool({"ls", "disk.img"}).nExitCode, 0);
    const ProcessResult r = Tool({"convert", "disk.img", "unit.plx"});
    EXPECT_EQ(r.nExitCode, 1);
    EXPECT_NE(r.strStderr.find("damaged"), std::string::npos) << r.strStderr;
    EXPECT_NE(Run({"-imgcopy", "-nor", "cap.plx"}, "", UnitEnv(m_dir.File("disk.img") + ",heads=16")).nExitCode, 0);
}

// A captured folder keeps every cluster of its source chain though its
// entries fit in fewer (files were deleted from it): the image's FAT runs
// on past what the restore lays, through clusters it leaves free, and that
// is no disagreement.
TEST_F(ImageTool, AFolderLongerThanItsEntriesAgrees) {
    UnitDisk unit = MakeCaptureSource(m_dir.File("unit.img"), 4, 70);
    for (int i = 10; i < 30; ++i) {
        RunMtools({"mdel", "-i", unit.Image(), "::/Many/A rather long file name number " + std::to_string(i) + ".txt"});
    }
    ASSERT_EQ(Run({"-imgcopy", "-nor", "unit.plx"}, "", UnitEnv(unit.Device())).nExitCode, 0);
    const Json j = ToolJson({"check", "unit.plx"});
    EXPECT_TRUE(j["fat"]["agrees"].get<bool>()) << j.dump();
}

// A directory entry's offset on a restored disk: nEntry of the folder at
// the first cluster wCluster (0: the root directory).
struct RestoredDisk {
    std::vector<uint8_t> bytes;
    uint64_t qwBoot = 0, qwFat = 0, qwFatBytes = 0, qwRoot = 0, qwData = 0, qwCluster = 0;
    explicit RestoredDisk(const std::string& strPath) : bytes(ReadFileBytes(strPath)) {
        qwBoot = 512 * uint64_t(LeGet32(bytes.data(), 454));
        const uint8_t* p = bytes.data() + qwBoot;
        qwFat = qwBoot + 512 * uint64_t(LeGet16(p, 14));
        qwFatBytes = 512 * uint64_t(LeGet16(p, 22));
        qwRoot = qwFat + 2 * qwFatBytes;
        qwData = qwRoot + 32 * uint64_t(LeGet16(p, 17));
        qwCluster = 512 * uint64_t(p[13]);
    }
    uint64_t Folder(uint16_t wCluster) const { return wCluster == 0 ? qwRoot : qwData + (wCluster - 2) * qwCluster; }
    // The short entry named psz83 in the folder at qwFolder.
    uint64_t Entry(uint64_t qwFolder, const char* psz83) const {
        for (uint64_t off = qwFolder; off + 32 <= bytes.size() && bytes[off] != 0; off += 32) {
            if (memcmp(&bytes[off], psz83, 11) == 0 && bytes[off + 11] != 0x0F) return off;
        }
        ADD_FAILURE() << "no entry " << psz83;
        return 0;
    }
};

// verify compares every structure the restore writes: the MBR's code and
// partition entry, the boot record's fields, its reserved sectors, every
// directory entry ("." and ".." and the volume label included), both FATs
// and the bytes; the volume ID, which the restore takes from its clock,
// alone may be anything.
TEST_F(ImageToolCaptures, VerifyComparesEveryStructureTheRestoreWrites) {
    const std::string strDisk = m_dir.File("restored.img");
    ASSERT_EQ(Restore("compact.plx", strDisk, 200000), 0);
    const RestoredDisk disk(strDisk);
    const uint64_t qwWindows = disk.Folder(LeGet16(disk.bytes.data(), disk.Entry(disk.qwRoot, "WINDOWS    ") + 26));
    const uint64_t qwFonts = disk.Folder(LeGet16(disk.bytes.data(), disk.Entry(qwWindows, "FONTS      ") + 26));
    uint64_t qwLabel = 0;
    for (uint64_t off = disk.qwRoot; off < disk.qwData && !qwLabel; off += 32) {
        if (disk.bytes[off + 11] == 0x08) qwLabel = off;
    }
    ASSERT_NE(qwLabel, 0u);
    const struct {
        const char* pszName;
        uint64_t qwOffset;
        const char* pszPath;  // nullptr: none
        const char* pszWhat;  // nullptr: still equal
    } cases[] = {
        {"MBR boot code", 10, nullptr, "its boot code differs"},
        {"partition type", 450, nullptr, "partition 1's type differs"},
        {"partition end CHS", 452, nullptr, "partition 1's end (CHS) differs"},
        {"partition size", 459, nullptr, "partition 1's size differs"},
        {"media byte", disk.qwBoot + 21, nullptr, "its media byte"},
        {"boot record label", disk.qwBoot + 45, nullptr, "its volume label"},
        {"boot record heads", disk.qwBoot + 26, nullptr, "MBR"},  // the geometry read back no longer fits the MBR
        {"volume ID", disk.qwBoot + 40, nullptr, nullptr},
        {"root volume label entry", qwLabel + 1, "/", "a volume label"},
        {"\".\" of /Windows", qwWindows + 26, "/Windows", "its \".\" entry"},
        {"\"..\" of /Windows/Fonts", qwFonts + 32 + 26, "/Windows/Fonts", "its \"..\" entry"},
        {"the size of /Windows/nk.bin", disk.Entry(qwWindows, "NK      BIN") + 29, "/Windows/nk.bin",
         "its size differs"},
        {"a FAT 1 entry no file owns", disk.qwFat + disk.qwFatBytes - 2, "/", "no file or folder owns"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pszName);
        std::vector<uint8_t> changed = disk.bytes;
        changed[c.qwOffset] ^= 0x41;
        WriteFileBytes(strDisk, changed);
        const Json j = ToolJson({"verify", "compact.plx", strDisk}, c.pszWhat ? 1 : 0);
        if (!c.pszWhat) {
            EXPECT_TRUE(j["equal"].get<bool>()) << j.dump();
            continue;
        }
        EXPECT_FALSE(j["equal"].get<bool>());
        EXPECT_EQ(j["difference"]["path"], c.pszPath ? Json(c.pszPath) : Json(nullptr)) << j.dump();
        EXPECT_NE(j["difference"]["what"].get<std::string>().find(c.pszWhat), std::string::npos) << j.dump();
    }
}

// A restore given boot-code files and a geometry of its own: verify with the
// same files holds; without them the MBR's code differs.
TEST_F(ImageToolCaptures, VerifyKnowsBootCodeFilesAndTheRestoresGeometry) {
    std::vector<uint8_t> code(512);
    for (size_t i = 0; i < code.size(); ++i) code[i] = static_cast<uint8_t>(i * 7 + 1);
    WriteFileBytes(m_dir.File("mbr.bin"), code);
    WriteFileBytes(m_dir.File("pbr.bin"), code);
    const std::string strDisk = m_dir.File("coded.img");
    MakeSparseFile(strDisk, 300000ull * 512);
    ASSERT_EQ(Run({"-y", "-xb", "-nor", "-icmbr:mbr.bin", "-icpbr:pbr.bin", "compact.plx"}, "",
                  {{"PLXCE_DSK1", strDisk + ",heads=255"}})
                  .nExitCode,
              0);
    EXPECT_EQ(Tool({"verify", "compact.plx", "coded.img", "--icmbr", "mbr.bin", "--icpbr", "pbr.bin"}).nExitCode, 0);
    const ProcessResult r = Tool({"verify", "compact.plx", "coded.img"});
    EXPECT_EQ(r.nExitCode, 1);
    EXPECT_NE(r.strStderr.find("its boot code differs"), std::string::npos) << r.strStderr;
}

// A unit restored onto a disk of 32-sector tracks has its partition at
// sector 32, where a compact image keeps its boot record: without its
// header, its capture also reads as a disk. plxce restores every
// headerless file, and verify of that restore holds; a flat write of the
// same file verifies too.
TEST_F(ImageToolCaptures, AHeaderlessImageThatAlsoHoldsADiskVerifiesBothWrites) {
    const std::string strUnit32 = m_dir.File("unit32.img");
    ASSERT_EQ(Restore("compact.plx", strUnit32, 200000, ",spt=32"), 0) << m_lastRestore.strStdout;
    ASSERT_EQ(LeGet32(ReadFileRange(strUnit32, 0, 512).data(), 454), 32u);
    ASSERT_EQ(Run({"-imgcopy", "-nor", "at32.plx"}, "", UnitEnv(strUnit32 + ",spt=32")).nExitCode, 0);
    const std::vector<uint8_t> withHeader = ReadFileBytes(m_dir.File("at32.plx"));
    WriteFileBytes(m_dir.File("bare.plx"), std::vector<uint8_t>(withHeader.begin() + 512, withHeader.end()));
    ASSERT_EQ(ToolJson({"info", "bare.plx"})["kind"], "flat") << "the file must also hold a disk";
    ASSERT_EQ(Restore("bare.plx", m_dir.File("restored.img"), 300000), 0) << m_lastRestore.strStdout;
    const Json j = ToolJson({"verify", "bare.plx", "restored.img"});
    EXPECT_TRUE(j["equal"].get<bool>()) << j.dump();
    EXPECT_EQ(j["kind"], "compact");
    const std::string strFlat = m_dir.File("flat-written.img");
    MakeSparseFile(strFlat, 300000ull * 512);
    ASSERT_EQ(Run({"-writeflat", "-y", "-xb", "-nor", "bare.plx"}, "", {{"PLXCE_DSK1", strFlat}}).nExitCode, 0);
    EXPECT_EQ(Tool({"verify", "bare.plx", "flat-written.img"}).nExitCode, 0);
    WriteFileBytes(m_dir.File("other.img"), ReadFileBytes(m_unit.strPath));
    EXPECT_EQ(Tool({"verify", "bare.plx", "other.img"}).nExitCode, 1);
}

std::string ReadText(const std::string& strPath) {
    const std::vector<uint8_t> bytes = ReadFileBytes(strPath);
    return std::string(bytes.begin(), bytes.end());
}

// extract replaces what the folder holds under an item's name and never
// writes through it: a hard link keeps its other name's bytes, a symbolic
// link is replaced, not followed, and a folder that is a link is refused.
TEST_F(ImageToolCaptures, ExtractNeverWritesThroughWhatIsThere) {
    const std::string strOut = m_dir.File("out"), strOutside = m_dir.File("outside");
    mkdir(strOut.c_str(), 0777);
    mkdir(strOutside.c_str(), 0777);
    WriteFileBytes(strOutside + "/linked", {'k', 'e', 'e', 'p'});
    WriteFileBytes(strOutside + "/pointed", {'k', 'e', 'e', 'p'});
    ASSERT_EQ(link((strOutside + "/linked").c_str(), (strOut + "/HIDDEN.SYS").c_str()), 0);
    ASSERT_EQ(symlink((strOutside + "/pointed").c_str(), (strOut + "/EMPTY.TXT").c_str()), 0);
    ASSERT_EQ(symlink(strOutside.c_str(), (strOut + "/Windows").c_str()), 0);
    ASSERT_EQ(mkfifo((strOut + "/READONLY.TXT").c_str(), 0666), 0);
    const Json j = ToolJson({"extract", "compact.plx", "/", "-C", strOut}, 1);
    // Only a regular file is replaced (its other name keeps its bytes); a
    // link or a FIFO in the way is left as it is and named.
    ASSERT_EQ(j["errors"].size(), 3u) << j.dump();
    const std::string strErrors = j["errors"].dump();
    for (const char* psz : {"/EMPTY.TXT: a symbolic link is in the way", "/READONLY.TXT: a FIFO is in the way",
                            "/Windows: a symbolic link is in the way of the folder"}) {
        EXPECT_NE(strErrors.find(psz), std::string::npos) << psz << " in " << strErrors;
    }
    EXPECT_EQ(ReadText(strOutside + "/linked"), "keep");
    EXPECT_EQ(ReadText(strOutside + "/pointed"), "keep");
    EXPECT_EQ(ReadText(strOut + "/HIDDEN.SYS"), "hidden and system");
    struct stat st;
    ASSERT_EQ(lstat((strOut + "/EMPTY.TXT").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    ASSERT_EQ(lstat((strOut + "/READONLY.TXT").c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    // Nothing went into the linked folder, and no temporary file is left.
    EXPECT_EQ(RunShell("ls -A '" + strOutside + "'").strStdout, "linked\npointed\n");
    EXPECT_EQ(RunShell("find '" + strOut + "' -name '.plxce-image-*'").strStdout, "");
}

// Two items of one name in a folder: the first is extracted, the second
// reported and left out, never written over the first.
TEST_F(ImageToolCaptures, ExtractReportsDuplicateNames) {
    CompactFile image(m_dir.File("compact.plx"));
    memcpy(&image.bytes[image.Entry("HIDDEN  SYS")], "READONLYTXT", 11);
    WriteFileBytes(m_dir.File("twice.plx"), image.bytes);
    const std::string strOut = m_dir.File("out");
    mkdir(strOut.c_str(), 0777);
    const Json j = ToolJson({"extract", "twice.plx", "/", "-C", strOut}, 1);
    ASSERT_EQ(j["errors"].size(), 1u) << j.dump();
    EXPECT_NE(j["errors"][0].get<std::string>().find("/READONLY.TXT: a second item of this name"), std::string::npos);
    // HIDDEN.SYS comes first in the root directory.
    EXPECT_EQ(ReadText(strOut + "/READONLY.TXT"), "hidden and system");
}

// A name holding an escape sequence reaches the terminal written out; JSON
// keeps it as it is (escaped by JSON's own rules).
TEST_F(ImageToolCaptures, LsWritesOutControlBytesOfNames) {
    CompactFile image(m_dir.File("compact.plx"));
    uint64_t qwLongName = 0;
    for (uint64_t off = image.qwRoot; off < image.qwData; off += 32) {
        if (image.bytes[off + 11] == 0x0F && (image.bytes[off] & 0x40)) {
            qwLongName = off;
            break;
        }
    }
    ASSERT_NE(qwLongName, 0u);
    image.bytes[qwLongName + 1] = 0x1B;  // the name's 13 * (n - 1) + 1st character: ESC
    image.bytes[qwLongName + 2] = 0;
    image.bytes[qwLongName + 3] = '[';
    image.bytes[qwLongName + 4] = 0;
    WriteFileBytes(m_dir.File("escape.plx"), image.bytes);
    const ProcessResult r = Tool({"ls", "escape.plx", "-r"});
    ASSERT_EQ(r.nExitCode, 0) << r.strStderr;
    EXPECT_EQ(r.strStdout.find('\x1b'), std::string::npos);
    EXPECT_NE(r.strStdout.find("\\x1B["), std::string::npos) << r.strStdout;
    const Json j = ToolJson({"ls", "escape.plx"});
    bool fFound = false;
    for (const Json& e : j["entries"])
        fFound = fFound || e["name"].get<std::string>().find("\x1b[") != std::string::npos;
    EXPECT_TRUE(fFound);
}

}  // namespace
