// Makes the seed corpora of the fuzz targets from real peers: FAT16 volumes
// made by mkfs.fat and filled by mtools (tests/support), compact images laid
// out from them by the tests' own builder, flat images of whole disk files,
// and BIOS windows dumped from a SeaBIOS guest by tools/qemu-bios-window.
// Nothing here is committed: the seeds are made afresh into
//     OUTPUT/image_header/  OUTPUT/smbios/  OUTPUT/restore/  OUTPUT/fat/
//     OUTPUT/imagetool/  OUTPUT/compact/  OUTPUT/moddate/  OUTPUT/copy/
// Usage: plxce_fuzz_seeds OUTPUT [gtest options]. Each seed group is one
// test; a tool that fails fails it (exit status 1).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "tests/support/compact_image.h"
#include "tests/support/fat_tools.h"
#include "tests/support/plxce_run.h"
#include "tests/support/process.h"
#include "tests/support/tempdir.h"

using namespace testsupport;

namespace {

std::string g_strOutput;

std::string SeedFolder(const std::string& strTarget) {
    const std::string strFolder = g_strOutput + "/" + strTarget;
    mkdir(g_strOutput.c_str(), 0755);
    mkdir(strFolder.c_str(), 0755);
    return strFolder;
}

// a, then b (sized first: GCC 12 at -O3 misreads an insert behind a
// 512-byte vector as out of bounds).
std::vector<uint8_t> Concat(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    std::vector<uint8_t> ab(a.size() + b.size());
    std::copy(a.begin(), a.end(), ab.begin());
    std::copy(b.begin(), b.end(), ab.begin() + static_cast<ptrdiff_t>(a.size()));
    return ab;
}

// A small tree with what a unit's volume holds: nested folders, long names,
// an empty file, an empty folder and the folder a capture leaves out.
std::vector<TreeItem> UnitTree() {
    return {{"IMAGE.INI", false, "[Image]\r\nPLXBIOS=K21Q0,K21V2\r\nModDate=2020-01-01\r\n"},
            {"Windows/nk.bin", false, Pattern(9000, 1)},
            {"Windows/A long file name.dat", false, Pattern(700, 2)},
            {"Windows/Fonts/deep/deeper/tahoma.ttf", false, Pattern(3000, 3)},
            {"EMPTY.TXT", false, ""},
            {"Empty folder", true, ""},
            {"Documents and Settings/default/user.dat", false, Pattern(500, 4)}};
}

// A compact image option set for a volume of about 4200 clusters: FAT16,
// small FATs, so the seed stays small.
CompactImageOptions SmallVolume(uint8_t bSpc) {
    CompactImageOptions options;
    options.bSectorsPerCluster = bSpc;
    options.dwVolumeSectors = 4200u * bSpc;
    options.dwHiddenSectors = 32;
    options.wRootEntries = 64;
    return options;
}

// The first qwSectors sectors of a disk made by mkfs.fat and mtools with one
// partition at sector 32 (MBR, boot record, start of the FAT).
std::vector<uint8_t> UnitDiskHead(const TempDir& dir, uint64_t qwSectors) {
    UnitDiskRecipe plan;
    plan.qwTotalSectors = 16384;
    plan.dwPartitionStart = 32;
    plan.wHeads = 4;
    plan.wSectorsPerTrack = 32;
    plan.bSectorsPerCluster = 2;
    plan.tree = {{"README.TXT", false, "flat\n"}};
    const std::string strDisk = dir.File("unit.img");
    EXPECT_TRUE(MakeUnitDisk(strDisk, plan));
    return ReadFileRange(strDisk, 0, static_cast<size_t>(qwSectors * 512));
}

TEST(Seeds, ImageHeader) {
    const std::string strOut = SeedFolder("image_header");
    TempDir dir;
    const std::vector<uint8_t> head = UnitDiskHead(dir, 64);
    ASSERT_EQ(head.size(), 64u * 512);
    WriteFileBytes(strOut + "/flat-headerless", head);
    WriteFileBytes(strOut + "/flat-header", Concat(FlatHeader(64), head));
    WriteFileBytes(strOut + "/flat-header-only", FlatHeader(0));
    WriteFileBytes(strOut + "/flat-too-big", Concat(FlatHeader(200), UnitDiskHead(dir, 200)));
    const std::string strCompact = dir.File("compact.plx");
    ASSERT_GT(BuildCompactImage(strCompact, {{"A.TXT", false, "a"}}, SmallVolume(2)).qwFileBytes, 0u);
    WriteFileBytes(strOut + "/compact-start", ReadFileRange(strCompact, 0, 2048));
}

TEST(Seeds, Restore) {
    const std::string strOut = SeedFolder("restore");
    TempDir dir;
    for (uint8_t bSpc : {1, 2, 4, 8, 16, 32, 64}) {
        const std::string strName = "compact-spc" + std::to_string(bSpc);
        ASSERT_GT(BuildCompactImage(strOut + "/" + strName, UnitTree(), SmallVolume(bSpc)).qwFileBytes, 0u);
    }
    CompactImageOptions headerless = SmallVolume(4);
    headerless.fHeader = false;
    ASSERT_GT(BuildCompactImage(strOut + "/compact-headerless", UnitTree(), headerless).qwFileBytes, 0u);
    CompactImageOptions labelled = SmallVolume(4);
    labelled.strLabel = "UNITVOL";
    labelled.wRootEntries = 512;
    labelled.dwHiddenSectors = 63;
    ASSERT_GT(BuildCompactImage(strOut + "/compact-label", UnitTree(), labelled).qwFileBytes, 0u);
    CompactImageOptions otherFamily = SmallVolume(4);
    otherFamily.strTargetBios = "K21Q3";
    ASSERT_GT(BuildCompactImage(strOut + "/compact-other-family", UnitTree(), otherFamily).qwFileBytes, 0u);
    CompactImageOptions emptyList = SmallVolume(4);
    emptyList.strTargetBios = "";
    ASSERT_GT(BuildCompactImage(strOut + "/compact-empty-list", {}, emptyList).qwFileBytes, 0u);
    // Many entries: a root and a folder that fill whole clusters.
    std::vector<TreeItem> many;
    for (int i = 0; i < 60; ++i)
        many.push_back({"Many/File number " + std::to_string(i) + ".txt", false, Pattern(40, i)});
    ASSERT_GT(BuildCompactImage(strOut + "/compact-many", many, SmallVolume(1)).qwFileBytes, 0u);
    // A flat image behind a valid header: the restore hands it on.
    WriteFileBytes(strOut + "/flat", Concat(FlatHeader(64), UnitDiskHead(dir, 64)));
}

// A unit disk made by mkfs.fat and mtools, cut after its last sector that
// is not all zeros (the fat target reads zeros beyond its input).
std::vector<uint8_t> TrimmedUnitDisk(const TempDir& dir, const UnitDiskRecipe& plan) {
    const std::string strDisk = dir.File("fat-seed.img");
    EXPECT_TRUE(MakeUnitDisk(strDisk, plan));
    std::vector<uint8_t> disk = ReadFileBytes(strDisk);
    size_t cb = disk.size();
    while (cb > 0 && disk[cb - 1] == 0) --cb;
    disk.resize((cb + 511) / 512 * 512);
    return disk;
}

TEST(Seeds, Fat) {
    const std::string strOut = SeedFolder("fat");
    TempDir dir;
    for (uint8_t bSpc : {1, 4, 16, 64}) {
        UnitDiskRecipe plan;
        plan.dwPartitionStart = bSpc == 4 ? 32 : 63;
        plan.bSectorsPerCluster = bSpc;
        plan.wRootEntries = 64;
        plan.qwTotalSectors = plan.dwPartitionStart + 4200ull * bSpc;
        plan.tree = UnitTree();
        plan.tree.push_back({"Windows/" + std::string(200, 'L') + ".txt", false, "a 200-character name"});
        WriteFileBytes(strOut + "/unit-spc" + std::to_string(bSpc), TrimmedUnitDisk(dir, plan));
    }
    // A folder whose long-name runs cross 512-byte clusters, and deleted
    // entries.
    UnitDiskRecipe plan;
    plan.bSectorsPerCluster = 1;
    plan.wRootEntries = 64;
    plan.qwTotalSectors = 63 + 4200;
    for (int i = 0; i < 20; ++i) plan.tree.push_back({"Runs/Entry with a long name " + std::to_string(i), false, "r"});
    const std::vector<uint8_t> runs = TrimmedUnitDisk(dir, plan);
    WriteFileBytes(strOut + "/runs", runs);
}

// plxce-image's inputs: compact images of every cluster size, headerless,
// with a label and with folders of whole clusters; a flat image and a
// headerless disk file.
TEST(Seeds, Imagetool) {
    const std::string strOut = SeedFolder("imagetool");
    TempDir dir;
    for (uint8_t bSpc : {1, 4, 16, 64}) {
        const std::string strName = "compact-spc" + std::to_string(bSpc);
        ASSERT_GT(BuildCompactImage(strOut + "/" + strName, UnitTree(), SmallVolume(bSpc)).qwFileBytes, 0u);
    }
    CompactImageOptions headerless = SmallVolume(2);
    headerless.fHeader = false;
    headerless.strLabel = "UNITVOL";
    ASSERT_GT(BuildCompactImage(strOut + "/compact-headerless", UnitTree(), headerless).qwFileBytes, 0u);
    std::vector<TreeItem> many;
    for (int i = 0; i < 40; ++i) many.push_back({"Many/A long file name " + std::to_string(i), false, Pattern(30, i)});
    ASSERT_GT(BuildCompactImage(strOut + "/compact-many", many, SmallVolume(1)).qwFileBytes, 0u);
    UnitDiskRecipe plan;
    plan.dwPartitionStart = 32;
    plan.wHeads = 4;
    plan.wSectorsPerTrack = 32;
    plan.bSectorsPerCluster = 2;
    plan.wRootEntries = 64;
    plan.qwTotalSectors = 32 + 4200ull * 2;
    plan.tree = UnitTree();
    const std::vector<uint8_t> disk = TrimmedUnitDisk(dir, plan);
    WriteFileBytes(strOut + "/disk-headerless", disk);
    WriteFileBytes(strOut + "/flat-header", Concat(FlatHeader(static_cast<uint32_t>(disk.size() / 512)), disk));
}

// The compact target's inputs: a store's size, then the sectors behind a
// compact image's header.
TEST(Seeds, Compact) {
    const std::string strOut = SeedFolder("compact");
    TempDir dir;
    for (uint8_t bSpc : {1, 8, 64}) {
        const std::string strImage = dir.File("compact.plx");
        ASSERT_GT(BuildCompactImage(strImage, UnitTree(), SmallVolume(bSpc)).qwFileBytes, 0u);
        const std::vector<uint8_t> image = ReadFileBytes(strImage);
        std::vector<uint8_t> size(4);
        const uint32_t dwSectors = static_cast<uint32_t>(image.size() / 512 - 1);
        for (int i = 0; i < 4; ++i) size[i] = static_cast<uint8_t>(dwSectors >> (8 * i));
        WriteFileBytes(strOut + "/store-spc" + std::to_string(bSpc),
                       Concat(size, std::vector<uint8_t>(image.begin() + 512, image.end())));
    }
}

// IMAGE.INI's start as units write it, and near misses.
TEST(Seeds, Moddate) {
    const std::string strOut = SeedFolder("moddate");
    const char* texts[] = {
        "[Image]\r\nModDate=01/02/2003 04:05\r\nPLXBIOS=K21Q7\r\n",
        "[Image]\nmoddate=12/31/2005 23:59\n",
        "ModDate=05/04/2026 03:02\r\n",
        "[Image]\r\nPLXBIOS=K21Q0\r\nMODDATE=1/2/2003 4:05\r\n",
    };
    int i = 0;
    for (const char* psz : texts) {
        WriteFileBytes(strOut + "/ini-" + std::to_string(i++), std::vector<uint8_t>(psz, psz + strlen(psz)));
    }
    std::string strLong = "[Image]\r\n" + std::string(230, ';') + "\nModDate=01/02/2003 04:05";
    WriteFileBytes(strOut + "/ini-at-the-edge", std::vector<uint8_t>(strLong.begin(), strLong.end()));
}

// The copy core's sources: unit disks as the fat target has them.
TEST(Seeds, Copy) {
    const std::string strOut = SeedFolder("copy");
    TempDir dir;
    for (uint8_t bSpc : {1, 4, 64}) {
        UnitDiskRecipe plan;
        plan.dwPartitionStart = 63;
        plan.bSectorsPerCluster = bSpc;
        plan.wRootEntries = 64;
        plan.qwTotalSectors = plan.dwPartitionStart + 4200ull * bSpc;
        plan.tree = UnitTree();
        WriteFileBytes(strOut + "/unit-spc" + std::to_string(bSpc), TrimmedUnitDisk(dir, plan));
    }
}

TEST(Seeds, Smbios) {
    const std::string strOut = SeedFolder("smbios");
    const std::string strScript = SourceDir() + "/tools/qemu-bios-window";
    const struct {
        const char* pszName;
        std::string strVersion;
    } windows[] = {
        {"seabios-k21q0", "K21Q0 3.03 unit BIOS"},
        {"seabios-long", "k21v2-" + std::string(200, 'x')},
    };
    for (const auto& w : windows) {
        const std::string strWindow = strOut + "/" + w.pszName;
        ProcessResult r = RunProcess({strScript, strWindow, w.strVersion});
        ASSERT_EQ(r.nExitCode, 0) << r.strStderr;
        // The window, then an image's targetBIOS field.
        std::vector<uint8_t> field(256, 0);
        const char szList[] = "K21V2,K21Q1,K21Q0";
        memcpy(field.data(), szList, sizeof(szList) - 1);
        WriteFileBytes(strWindow, Concat(ReadFileBytes(strWindow), field));
    }
}

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    if (argc != 2) {
        fprintf(stderr, "usage: plxce_fuzz_seeds OUTPUT [gtest options]\n");
        return 2;
    }
    g_strOutput = argv[1];
    return RUN_ALL_TESTS();
}
