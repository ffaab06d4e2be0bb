// The target layout a restore chooses, and the post-processing of a copied
// directory tree, on in-memory sectors.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "ondisk/le.h"
#include "restore/fixup.h"
#include "restore/restore_layout.h"
#include "workstation/text.h"

namespace {

// A target's geometry and the image's cluster size, and the layout and the
// partition entry's end CHS the restore gives them.
struct LayoutCase {
    const char* pszName = nullptr;
    uint32_t dwHeads = 0, dwSpt = 0, dwCylinders = 0;
    uint8_t bImageSpc = 0;
    LayoutResult result = LAYOUT_OK;
    int nRow = 0;                               // the cluster-size table's row, -1 when limited
    uint32_t dwTotal = 0, dwCylindersUsed = 0;  // sectors and cylinders in use
    uint8_t bSpc = 0;                           // sectors per cluster of the target
    uint32_t dwPartition = 0;                   // sectors of the partition
    uint32_t dwClusters = 0, dwFatSectors = 0, dwRootSectors = 0, dwReserved = 0;
    uint32_t dwFat1 = 0, dwRoot = 0, dwData = 0;
    uint8_t bEndHead = 0, bEndSector = 0, bEndCylinder = 0;  // MBR bytes 451, 452, 453
};

TEST(RestoreLayout, WorkedExampleAndLimits) {
    // clang-format off
    // name, heads, spt, cylinders, image spc | result, row, total, cylinders used, spc, partition,
    // clusters, FAT sectors, root sectors, reserved, FAT 1, root, data | end head, sector, cylinder
    const LayoutCase cases[] = {
        // 16 heads, 63 sectors per track, 1,986 cylinders, 512 root entries.
        {"image 32",                           16,   63,  1986, 32, LAYOUT_OK,         5, 2001888,  1986, 32, 2001825, 62557, 245, 32, 6,   69,  559,  591, 0x0F, 0xFF, 0xC1},
        {"image 64",                           16,   63,  1986, 64, LAYOUT_OK,         5, 2001888,  1986, 32, 2001825, 62557, 245, 32, 6,   69,  559,  591, 0x0F, 0xFF, 0xC1},
        {"image 4",                            16,   63,  1986,  4, LAYOUT_OK,         2,  262144,   260,  4,  262081, 65520, 256, 32, 8,   71,  583,  615, 0x0F, 0x7F, 0x03},
        // The walk down to row 3 would give 65,528 clusters: the partition
        // is limited to 520 whole cylinders of 8-sector clusters.
        {"image 8 limited",                    16,   63,  1986,  8, LAYOUT_OK,        -1,  524160,   520,  8,  524097, 65512, 256, 32, 8,   71,  583,  615, 0x0F, 0xBF, 0x07},
        // Exactly 8,400 sectors is too small; 8,401 uses row 1.
        {"8400 sectors",                        1,    1,  8400,  4, LAYOUT_TOO_SMALL},
        {"8401 sectors",                        1,    1,  8401,  4, LAYOUT_OK,         1,    8401,  8401,  2,    8400,  4200,  17, 32, 6,    7,   41,   73, 0x00, 0x01, 0xD0},
        // At a row's limit the table's choice gives 65,535 clusters: 32-sector
        // clusters limit the partition to whole cylinders, 64-sector ones
        // keep the whole disk.
        {"row limit, image 32",                 4,   32, 16384, 32, LAYOUT_OK,        -1, 2096768, 16381, 32, 2096736, 65523, 256, 32, 8,   40,  552,  584, 0x03, 0xE0, 0xFC},
        {"row limit, image 64",                 4,   32, 16384, 64, LAYOUT_OK,        -1, 2097152, 16384, 64, 2097120, 32767, 129, 32, 6,   38,  296,  328, 0x03, 0xE0, 0xFF},
        // Above 4,194,304 sectors FAT16 has no row: the largest partition
        // that 64-sector (or 32-sector) clusters can serve.
        {"8 GB, image 64",                    255,   63,  1000, 64, LAYOUT_OK,        -1, 4192965,   261, 64, 4192902, 65514, 256, 32, 8,   71,  583,  615, 0xFE, 0x7F, 0x04},
        // 65,536 cylinders of 65,536 sectors: 2^32 sectors, one more than
        // 32-bit numbers reach. Only the cylinders they reach count.
        {"beyond 32-bit sectors, image 64", 65536,    1, 65536, 64, LAYOUT_OK,        -1, 4128768,    63, 64, 4128767, 64511, 253, 32, 6,    7,  513,  545, 0xFF, 0x01, 0x3E},
        {"8 GB, image 32",                    255,   63,  1000, 32, LAYOUT_OK,        -1, 2088450,   130, 32, 2088387, 65262, 255, 32, 2,   65,  575,  607, 0xFE, 0x3F, 0x81},
        // An image with 1-sector clusters on a row-2 disk: the walk reaches
        // row 0; 1-sector clusters on whole cylinders instead.
        {"image 1",                            16,   63,   100,  1, LAYOUT_OK,        -1,   65520,    65,  1,   65457, 65457, 256, 32, 8,   71,  583,  615, 0x0F, 0x3F, 0x40},
        // A cylinder of 255 heads x 2048 sectors (522,240 sectors) is larger
        // than any FAT16 volume of 1- or 2-sector clusters: the partition
        // ends inside the first cylinder, and the end CHS names its last
        // sector.
        {"2048 x 255, image 1",               255, 2048,     8,  1, LAYOUT_OK,        -1,   67574,     0,  1,   65526, 65526, 256, 32, 8, 2056, 2568, 2600, 0x20, 0x36, 0x00},
        // The walk down to row 1 works and is kept; it too ends inside the
        // first cylinder.
        {"2048 x 255, image 2",               255, 2048,     8,  2, LAYOUT_OK,         1,   32680,     0,  2,   30632, 15316,  60, 32, 8, 2056, 2176, 2208, 0x0F, 0x28, 0x00},
        // No sector after the first track.
        {"one track",                           1, 9000,     1, 64, LAYOUT_TOO_SMALL},
    };
    // clang-format on
    for (const LayoutCase& c : cases) {
        SCOPED_TRACE(c.pszName);
        RestoreLayout layout{};
        ASSERT_EQ(ComputeRestoreLayout(c.dwSpt, c.dwHeads, c.dwCylinders, c.bImageSpc, 512, 512, &layout), c.result);
        if (c.result != LAYOUT_OK) continue;
        EXPECT_EQ(layout.nRow, c.nRow);
        EXPECT_EQ(layout.dwTotalSectors, c.dwTotal);
        EXPECT_EQ(layout.dwCylinders, c.dwCylindersUsed);
        EXPECT_EQ(layout.bSecPerClus, c.bSpc);
        EXPECT_EQ(layout.dwPartitionSectors, c.dwPartition);
        EXPECT_EQ(layout.dwClusters, c.dwClusters);
        EXPECT_EQ(layout.wFatSectors, c.dwFatSectors);
        EXPECT_EQ(layout.dwRootSectors, c.dwRootSectors);
        EXPECT_EQ(layout.dwReservedSectors, c.dwReserved);
        EXPECT_EQ(layout.dwFat1, c.dwFat1);
        EXPECT_EQ(layout.dwRoot, c.dwRoot);
        EXPECT_EQ(layout.dwData, c.dwData);
        EXPECT_EQ((layout.dwReservedSectors + 2 * layout.wFatSectors + layout.dwRootSectors) % 8, 0u);
        EXPECT_LE(layout.dwClusters, 0xFFF6u);
        uint8_t mbr[512] = {};
        SetRestoreMbrEntry(mbr, layout, c.dwSpt, c.dwHeads, false);
        EXPECT_EQ(mbr[451], c.bEndHead);
        EXPECT_EQ(mbr[452], c.bEndSector);
        EXPECT_EQ(mbr[453], c.bEndCylinder);
        EXPECT_EQ(LeGet32(mbr, 454), c.dwSpt);
        EXPECT_EQ(LeGet32(mbr, 458), c.dwPartition);
        EXPECT_EQ(mbr[450], 0);
    }
}

TEST(RestoreLayout, BootRecordFields) {
    RestoreLayout layout{};
    ASSERT_EQ(ComputeRestoreLayout(63, 16, 1986, 32, 512, 512, &layout), LAYOUT_OK);
    uint8_t pbr[512];
    memset(pbr, 0xCC, sizeof(pbr));
    SetRestorePbrFields(pbr, layout, 63, 16, 0x12345678);
    EXPECT_EQ(pbr[13], 32);
    EXPECT_EQ(LeGet16(pbr, 14), 6);
    EXPECT_EQ(LeGet16(pbr, 19), 0);  // 2,001,825 sectors need the 32-bit field
    EXPECT_EQ(LeGet16(pbr, 22), 245);
    EXPECT_EQ(LeGet16(pbr, 24), 63);
    EXPECT_EQ(LeGet16(pbr, 26), 16);
    EXPECT_EQ(LeGet32(pbr, 28), 63u);
    EXPECT_EQ(LeGet32(pbr, 32), 2001825u);
    EXPECT_EQ(LeGet32(pbr, 39), 0x12345678u);
    EXPECT_EQ(pbr[11], 0xCC);  // bytes per sector and everything else stay
    EXPECT_EQ(pbr[16], 0xCC);

    ASSERT_EQ(ComputeRestoreLayout(1, 1, 8401, 4, 512, 512, &layout), LAYOUT_OK);
    SetRestorePbrFields(pbr, layout, 1, 1, 0);
    EXPECT_EQ(LeGet16(pbr, 19), 8400);  // below 65,536 the 16-bit field holds it
    EXPECT_EQ(LeGet32(pbr, 32), 0u);
}

TEST(RestoreLayout, MbrCodeSetsTheLbaType) {
    RestoreLayout layout{};
    ASSERT_EQ(ComputeRestoreLayout(63, 16, 1986, 32, 512, 512, &layout), LAYOUT_OK);
    uint8_t mbr[512] = {};
    mbr[450] = 0x06;
    SetRestoreMbrEntry(mbr, layout, 63, 16, false);
    EXPECT_EQ(mbr[450], 0x06);
    SetRestoreMbrEntry(mbr, layout, 63, 16, true);
    EXPECT_EQ(mbr[450], 0x0E);
}

// ---------------------------------------------------------------------------
// Post-processing on a disk of in-memory sectors.

constexpr uint32_t DATA_START = 100;  // absolute sector of target cluster 2

struct MemoryDisk {
    std::map<uint32_t, std::vector<uint8_t>> sectors;
    int nReads = 0, nWrites = 0;
    std::vector<uint32_t> writeOrder;  // first sector of each write
    std::set<uint32_t> sectorsRead;

    uint8_t* Sector(uint32_t s) {
        auto& v = sectors[s];
        if (v.empty()) v.assign(512, 0);
        return v.data();
    }
    static int Read(void* p, uint32_t first, uint32_t count, void* buf, uint32_t cb) {
        auto* d = static_cast<MemoryDisk*>(p);
        if (cb < count * 512u) return IO_ERROR;
        d->nReads++;
        for (uint32_t i = 0; i < count; ++i) {
            memcpy(static_cast<uint8_t*>(buf) + 512 * i, d->Sector(first + i), 512);
            d->sectorsRead.insert(first + i);
        }
        return IO_OK;
    }
    static int Write(void* p, uint32_t first, uint32_t count, const void* buf, uint32_t cb) {
        auto* d = static_cast<MemoryDisk*>(p);
        if (cb < count * 512u) return IO_ERROR;
        d->nWrites++;
        d->writeOrder.push_back(first);
        for (uint32_t i = 0; i < count; ++i)
            memcpy(d->Sector(first + i), static_cast<const uint8_t*>(buf) + 512 * i, 512);
        return IO_OK;
    }
};

void PutEntry(uint8_t* p, const char* pszName83, uint8_t bAttr, uint16_t wCluster, uint32_t dwSize) {
    memset(p, 0, 32);
    memcpy(p, pszName83, 11);
    p[11] = bAttr;
    LePut16(p, 26, wCluster);
    LePut32(p, 28, dwSize);
}

struct FixupRig {
    MemoryDisk disk;
    uint8_t imagePbr[512] = {};
    uint8_t newPbr[512] = {};
    std::vector<uint8_t> fat;
    FatTable table{};

    FixupRig(uint8_t bImageSpc, uint8_t bNewSpc, uint32_t cEntries = 4096) {
        imagePbr[13] = bImageSpc;
        newPbr[13] = bNewSpc;
        LePut16(newPbr, 11, 512);
        fat.assign(2 * cEntries, 0);
        LePut16(fat.data(), 0, 0xFFF8);
        LePut16(fat.data(), 2, 0xFFFF);
        table = FatTable{fat.data(), cEntries};
    }
    uint16_t Fat(uint32_t c) const { return LeGet16(fat.data(), 2 * c); }
    // Target sector of target cluster c.
    uint32_t ClusterSector(uint32_t c) const { return DATA_START + (c - 2) * newPbr[13]; }
    // The real pass, or (fDryRun) the check that writes nothing.
    int Run(uint32_t dwRoot, uint32_t dwRootSectors, uint32_t dwDataSectors = 1000000, FixupDetail* pDetail = nullptr,
            bool fDryRun = false) {
        SectorDevice io{&disk, MemoryDisk::Read, fDryRun ? nullptr : MemoryDisk::Write, nullptr, nullptr};
        FixupGeometry g{imagePbr, newPbr, DATA_START, dwDataSectors, dwDataSectors};
        return FixupDirectory(io, g, &table, dwRoot, dwRootSectors, pDetail);
    }
    int CountNonZeroFat() const {
        int n = 0;
        for (uint32_t c = 2; c < table.cEntries; ++c) n += Fat(c) != 0;
        return n;
    }
};

TEST(FixupDirectory, RenumbersForHalfTheClusterSize) {
    // Image clusters of 8 sectors, target clusters of 4 (r = 2).
    FixupRig rig(8, 4);
    uint8_t* root = rig.disk.Sector(10);
    PutEntry(root + 0, "FILE    BIN", 0x20, 10, 5 * 1024);  // 3 target clusters
    PutEntry(root + 32, "DIR        ", 0x10, 3, 96);        // folder with 3 entries
    PutEntry(root + 64, "EMPTY   TXT", 0x20, 0, 0);         // no clusters
    PutEntry(root + 96, "ZERO    TXT", 0x20, 5, 0);         // 0 bytes, one cluster
    root[128] = 0xE5;                                       // deleted: untouched
    memcpy(root + 128 + 1, "GONE    TXT", 10);
    LePut16(root + 128, 26, 7);
    PutEntry(root + 160, "AB         ", 0x0F, 9, 0);  // long-name entry: untouched
    PutEntry(root + 192, "SYS     DAT", 0x27, 6, 1);  // read-only, hidden, system, archive: a file

    // The folder's entries lie at its image cluster 3, which is target
    // cluster 4: sector 100 + 2 * 4.
    uint8_t* dir = rig.disk.Sector(DATA_START + 2 * 4);
    PutEntry(dir + 0, ".          ", 0x10, 3, 0);
    PutEntry(dir + 32, "..         ", 0x10, 0, 0);
    PutEntry(dir + 64, "INNER   TXT", 0x20, 4, 10);

    ASSERT_EQ(rig.Run(10, 1), 0);
    root = rig.disk.Sector(10);
    dir = rig.disk.Sector(DATA_START + 8);
    EXPECT_EQ(LeGet16(root, 26), 18);
    EXPECT_EQ(rig.Fat(18), 19);
    EXPECT_EQ(rig.Fat(19), 20);
    EXPECT_EQ(rig.Fat(20), 0xFFFF);
    EXPECT_EQ(LeGet16(root + 32, 26), 4);
    EXPECT_EQ(rig.Fat(4), 0xFFFF);
    EXPECT_EQ(LeGet32(root + 32, 28), 0u);  // folder sizes go back to 0
    EXPECT_EQ(LeGet16(root + 64, 26), 0);
    EXPECT_EQ(LeGet16(root + 96, 26), 8);
    EXPECT_EQ(rig.Fat(8), 0xFFFF);
    EXPECT_EQ(LeGet16(root + 128, 26), 7);   // deleted entry untouched
    EXPECT_EQ(LeGet16(root + 160, 26), 9);   // long-name entry untouched
    EXPECT_EQ(LeGet16(root + 192, 26), 10);  // 2 * (6 - 2) + 2
    EXPECT_EQ(rig.Fat(10), 0xFFFF);
    EXPECT_EQ(LeGet32(root, 28), 5u * 1024);  // file sizes stay
    // Inside the folder: "." renumbered, ".." of a folder in the root keeps 0,
    // neither owns a chain.
    EXPECT_EQ(LeGet16(dir, 26), 4);
    EXPECT_EQ(LeGet16(dir + 32, 26), 0);
    EXPECT_EQ(LeGet16(dir + 64, 26), 6);
    EXPECT_EQ(rig.Fat(6), 0xFFFF);
    EXPECT_EQ(rig.CountNonZeroFat(), 7);
    // The folder is written back before the root.
    ASSERT_EQ(rig.disk.writeOrder.size(), 2u);
    EXPECT_EQ(rig.disk.writeOrder[0], DATA_START + 8);
    EXPECT_EQ(rig.disk.writeOrder[1], 10u);
}

TEST(FixupDirectory, EqualClusterSizesKeepNumbersAndLayChains) {
    FixupRig rig(4, 4);
    uint8_t* root = rig.disk.Sector(10);
    PutEntry(root, "BIG     BIN", 0x20, 7, 4 * 2048 + 1);  // 5 clusters of 2 KiB
    PutEntry(root + 32, "ZERO    TXT", 0x20, 12, 0);       // 0 bytes with a cluster: a one-cluster chain
    ASSERT_EQ(rig.Run(10, 1), 0);
    root = rig.disk.Sector(10);
    EXPECT_EQ(LeGet16(root, 26), 7);
    for (uint32_t c = 7; c < 11; ++c) EXPECT_EQ(rig.Fat(c), c + 1);
    EXPECT_EQ(rig.Fat(11), 0xFFFF);
    EXPECT_EQ(rig.Fat(12), 0xFFFF);
    EXPECT_EQ(rig.disk.nReads, 1);  // files' data is never read
}

TEST(FixupDirectory, FullDirectoryStopsAtTheExtraZeroSector) {
    FixupRig rig(2, 2);
    // A root of one sector with all 16 slots in use; the sector after it
    // holds an entry that must not be looked at.
    uint8_t* root = rig.disk.Sector(10);
    for (int i = 0; i < 16; ++i) {
        char name[12];
        snprintf(name, sizeof(name), "F%02d     TXT", i);
        PutEntry(root + 32 * i, name, 0x20, static_cast<uint16_t>(2 + i), 100);
    }
    PutEntry(rig.disk.Sector(11), "OUTSIDE TXT", 0x20, 500, 100);
    ASSERT_EQ(rig.Run(10, 1), 0);
    EXPECT_EQ(rig.CountNonZeroFat(), 16);
    EXPECT_EQ(rig.Fat(500), 0);
}

// A folder at cluster c (2-sector clusters) beginning with its "." and "..";
// returns its first sector.
uint8_t* Folder(FixupRig& r, uint16_t c, uint16_t wParent) {
    uint8_t* d = r.disk.Sector(r.ClusterSector(c));
    PutEntry(d, ".          ", 0x10, c, 0);
    PutEntry(d + 32, "..         ", 0x10, wParent, 0);
    return d;
}

// nDepth folders nested in the root, each in one cluster from cluster 3.
void Nest(FixupRig& r, int nDepth) {
    PutEntry(r.disk.Sector(10), "N          ", 0x10, 3, 96);
    for (int i = 0; i < nDepth; ++i) {
        const uint16_t c = static_cast<uint16_t>(3 + i);
        uint8_t* d = Folder(r, c, i == 0 ? 0 : static_cast<uint16_t>(c - 1));
        if (i + 1 < nDepth) PutEntry(d + 64, "N          ", 0x10, static_cast<uint16_t>(c + 1), 96);
    }
}

TEST(FixupDirectory, DamagedTreesAreRefusedWithoutWritingOutside) {
    struct Case {
        const char* pszName;
        void (*build)(FixupRig&);
        const char* pszDetail;
        uint32_t dwDataSectors = 1000000;
    } cases[] = {
        {"cluster beyond the FAT table",
         [](FixupRig& r) { PutEntry(r.disk.Sector(10), "F       TXT", 0x20, 5000, 10); }, "outside the volume"},
        {"chain running past the FAT table",
         [](FixupRig& r) { PutEntry(r.disk.Sector(10), "F       TXT", 0x20, 4090, 100 * 1024); },
         "runs past the end of the volume"},
        {"chain running past the data area",
         [](FixupRig& r) { PutEntry(r.disk.Sector(10), "F       TXT", 0x20, 40, 8 * 1024); },
         "runs past the end of the volume", 80},
        {"cluster 1", [](FixupRig& r) { PutEntry(r.disk.Sector(10), "F       TXT", 0x20, 1, 10); },
         "outside the volume"},
        {"folder of 2 MiB and more",
         [](FixupRig& r) { PutEntry(r.disk.Sector(10), "D          ", 0x10, 3, 65537u * 32); }, "cannot hold it"},
        {"folder holding itself",
         [](FixupRig& r) {
             PutEntry(r.disk.Sector(10), "D          ", 0x10, 3, 96);
             PutEntry(Folder(r, 3, 0) + 64, "LOOP       ", 0x10, 3, 96);
         },
         "shares clusters with another entry"},
        {"folder pointing back at its parent",
         [](FixupRig& r) {
             PutEntry(r.disk.Sector(10), "A          ", 0x10, 3, 96);
             PutEntry(Folder(r, 3, 0) + 64, "B          ", 0x10, 4, 96);
             PutEntry(Folder(r, 4, 3) + 64, "UP         ", 0x10, 3, 96);
         },
         "shares clusters with another entry"},
        {"cross-linked files",
         [](FixupRig& r) {
             PutEntry(r.disk.Sector(10), "F1      TXT", 0x20, 5, 3000);  // clusters 5, 6, 7
             PutEntry(r.disk.Sector(10) + 32, "F2      TXT", 0x20, 7, 10);
         },
         "shares clusters with another entry"},
        {"a file over a folder",
         [](FixupRig& r) {
             PutEntry(r.disk.Sector(10), "D          ", 0x10, 3, 96);
             Folder(r, 3, 0);
             PutEntry(r.disk.Sector(10) + 32, "F       TXT", 0x20, 3, 10);
         },
         "shares clusters with another entry"},
        {"two overlapping folders",
         [](FixupRig& r) {
             PutEntry(r.disk.Sector(10), "B          ", 0x10, 4, 96);
             Folder(r, 4, 0);
             PutEntry(r.disk.Sector(10) + 32, "A          ", 0x10, 3, 2048);  // clusters 3 and 4
             Folder(r, 3, 0);
         },
         "shares clusters with another entry"},
        {"a volume label with a cluster", [](FixupRig& r) { PutEntry(r.disk.Sector(10), "LABEL      ", 0x08, 20, 0); },
         "is a volume label that owns data"},
        {"a volume label with a size", [](FixupRig& r) { PutEntry(r.disk.Sector(10), "LABEL      ", 0x08, 0, 5); },
         "is a volume label that owns data"},
        // Not a long-name entry (attribute not exactly 0x0F): a label.
        {"long-name bits plus archive with a cluster",
         [](FixupRig& r) { PutEntry(r.disk.Sector(10), "ARCLFN     ", 0x2F, 6, 1); },
         "is a volume label that owns data"},
        {"a label that is a folder", [](FixupRig& r) { PutEntry(r.disk.Sector(10), "LF         ", 0x18, 0, 0); },
         "is both a volume label and a folder"},
        {"a folder whose cluster is 0", [](FixupRig& r) { PutEntry(r.disk.Sector(10), "D          ", 0x10, 0, 96); },
         "is a folder without a cluster"},
        {"a file with bytes and no cluster",
         [](FixupRig& r) { PutEntry(r.disk.Sector(10), "F       TXT", 0x20, 0, 100); }, "holds data but no cluster"},
        // An empty file with a cluster is laid one cluster, checked as any chain.
        {"an empty file in a folder with a cluster past the volume",
         [](FixupRig& r) {
             PutEntry(r.disk.Sector(10), "D          ", 0x10, 3, 96);
             PutEntry(Folder(r, 3, 0) + 64, "F       TXT", 0x07, 0xFFF0, 0);
         },
         "names cluster FFF0 outside the volume"},
        {"an empty file on another file's last cluster",
         [](FixupRig& r) {
             PutEntry(r.disk.Sector(10), "F1      TXT", 0x20, 5, 3000);  // clusters 5, 6, 7
             PutEntry(r.disk.Sector(10) + 32, "EMPTY   TXT", 0x20, 7, 0);
         },
         "shares clusters with another entry"},
        {"a folder of size 0",
         [](FixupRig& r) {
             PutEntry(r.disk.Sector(10), "D          ", 0x10, 3, 0);
             Folder(r, 3, 0);
         },
         "has a size of 0 bytes, which cannot hold it"},
        {"a folder of one entry",
         [](FixupRig& r) {
             PutEntry(r.disk.Sector(10), "D          ", 0x10, 3, 32);
             Folder(r, 3, 0);
         },
         "cannot hold it"},
        {"a folder size that is not whole entries",
         [](FixupRig& r) {
             PutEntry(r.disk.Sector(10), "D          ", 0x10, 3, 100);
             Folder(r, 3, 0);
         },
         "cannot hold it"},
        {"a dot entry in the root", [](FixupRig& r) { PutEntry(r.disk.Sector(10), ".          ", 0x10, 3, 0); },
         "entry out of place"},
        {"a third dot entry",
         [](FixupRig& r) {
             PutEntry(r.disk.Sector(10), "D          ", 0x10, 3, 96);
             PutEntry(Folder(r, 3, 0) + 64, ".          ", 0x10, 3, 0);
         },
         "entry out of place"},
        {"\".\" naming another folder",
         [](FixupRig& r) {
             PutEntry(r.disk.Sector(10), "D          ", 0x10, 3, 96);
             Folder(r, 3, 0);
             PutEntry(r.disk.Sector(r.ClusterSector(3)), ".          ", 0x10, 5, 0);
         },
         "does not begin with its \".\" and \"..\" entries"},
        {"\"..\" not naming the parent",
         [](FixupRig& r) {
             PutEntry(r.disk.Sector(10), "D          ", 0x10, 3, 96);
             Folder(r, 3, 7);
         },
         "does not begin with its \".\" and \"..\" entries"},
        {"a folder without \".\" and \"..\"",
         [](FixupRig& r) { PutEntry(r.disk.Sector(10), "D          ", 0x10, 3, 96); },
         "does not begin with its \".\" and \"..\" entries"},
        {"a live entry after the root's end mark",
         [](FixupRig& r) { PutEntry(r.disk.Sector(10) + 64, "LATE    TXT", 0x20, 0, 0); },
         "lies after the end of its directory"},
        {"a live entry after a folder's end mark",
         [](FixupRig& r) {
             PutEntry(r.disk.Sector(10), "D          ", 0x10, 3, 128);
             PutEntry(Folder(r, 3, 0) + 96, "LATE    TXT", 0x20, 0, 0);
         },
         "lies after the end of its directory"},
        {"513 nested folders", [](FixupRig& r) { Nest(r, 513); }, "lies more than 512 folders deep"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pszName);
        std::string strDetails[2];
        for (bool fDryRun : {false, true}) {
            FixupRig rig(2, 2, 4096);
            c.build(rig);
            std::vector<uint8_t> guard(64, 0x5A);
            rig.fat.insert(rig.fat.end(), guard.begin(), guard.end());
            rig.table.pbEntries = rig.fat.data();
            FixupDetail detail;
            EXPECT_EQ(rig.Run(10, 1, c.dwDataSectors, &detail, fDryRun), -1);
            strDetails[fDryRun] = ws::Utf16ToUtf8(detail.szText);
            EXPECT_TRUE(std::equal(guard.begin(), guard.end(), rig.fat.end() - 64));
        }
        EXPECT_NE(strDetails[0].find(c.pszDetail), std::string::npos) << strDetails[0];
        EXPECT_EQ(strDetails[0].rfind("***ERROR*** ", 0), 0u) << strDetails[0];
        EXPECT_EQ(strDetails[1], strDetails[0]);  // the dry run decides as the real pass does
    }
}

TEST(FixupDirectory, OddButSoundTreesPass) {
    // 512 nested folders: the deepest the pass enters.
    FixupRig deep(2, 2, 4096);
    Nest(deep, 512);
    ASSERT_EQ(deep.Run(10, 1), 0);
    EXPECT_EQ(deep.CountNonZeroFat(), 512);
    EXPECT_EQ(deep.disk.writeOrder.front(), deep.ClusterSector(514));  // the deepest is written back first
    // Deleted entries after the end mark, and a deleted entry whose stale
    // cluster lies inside a live file, are no one's.
    FixupRig rig(2, 2, 4096);
    uint8_t* root = rig.disk.Sector(10);
    PutEntry(root, "F       TXT", 0x20, 5, 3000);
    PutEntry(root + 32, "GONE    TXT", 0x20, 6, 10);
    root[32] = 0xE5;
    // A label without data owns nothing.
    PutEntry(root + 64, "LABEL      ", 0x08, 0, 0);
    PutEntry(root + 128, "LATE    TXT", 0x20, 9, 10);
    root[128] = 0xE5;
    ASSERT_EQ(rig.Run(10, 1), 0);
    EXPECT_EQ(rig.CountNonZeroFat(), 3);
}

TEST(FixupDirectory, AnEmptyFileAfterTheContentGetsOneClusterAndNoRead) {
    // The content (what the image stores) ends after cluster 3; the volume
    // goes on. An empty file naming cluster 4 needs none of its bytes: both
    // passes lay it one cluster without reading there. One byte there is
    // more than the image holds.
    for (bool fDryRun : {true, false}) {
        SCOPED_TRACE(fDryRun ? "dry run" : "real pass");
        for (uint32_t dwSize : {0u, 1u}) {
            FixupRig rig(2, 2, 4096);
            PutEntry(rig.disk.Sector(10), "A       TXT", 0x20, 2, 2048);  // clusters 2 and 3
            PutEntry(rig.disk.Sector(10) + 32, "EMPTY   TXT", 0x27, 4, dwSize);
            SectorDevice io{&rig.disk, MemoryDisk::Read, fDryRun ? nullptr : MemoryDisk::Write, nullptr, nullptr};
            FixupGeometry g{rig.imagePbr, rig.newPbr, DATA_START, 100000, 4};
            FixupDetail detail;
            if (dwSize != 0) {
                EXPECT_EQ(FixupDirectory(io, g, &rig.table, 10, 1, &detail), -1);
                EXPECT_EQ(ws::Utf16ToUtf8(detail.szText),
                          "***ERROR*** Directory entry at 0000000A:0020 holds more data than the image!\n");
                continue;
            }
            ASSERT_EQ(FixupDirectory(io, g, &rig.table, 10, 1, &detail), 0) << ws::Utf16ToUtf8(detail.szText);
            EXPECT_EQ(rig.Fat(2), 3);
            EXPECT_EQ(rig.Fat(3), 0xFFFF);
            EXPECT_EQ(rig.Fat(4), 0xFFFF);
            EXPECT_EQ(rig.CountNonZeroFat(), 3);
            EXPECT_EQ(LeGet16(rig.disk.Sector(10) + 32, 26), 4);
            EXPECT_EQ(LeGet32(rig.disk.Sector(10) + 32, 28), 0u);
            EXPECT_EQ(rig.disk.sectorsRead.count(rig.ClusterSector(4)), 0u);
            EXPECT_EQ(rig.disk.sectorsRead.count(rig.ClusterSector(4) + 1), 0u);
        }
    }
}

TEST(FixupDirectory, DryRunReadsTheRestOfEachFoldersChain) {
    // A folder of 3 entries in 2-sector clusters: the pass reads its first
    // sector only. A live entry in the second sector of its cluster is what
    // a FAT checker would read as part of the folder: the dry run refuses
    // it; the real pass neither reads nor writes that sector.
    for (bool fDryRun : {true, false}) {
        SCOPED_TRACE(fDryRun ? "dry run" : "real pass");
        FixupRig rig(2, 2, 4096);
        PutEntry(rig.disk.Sector(10), "D          ", 0x10, 3, 96);
        Folder(rig, 3, 0);
        PutEntry(rig.disk.Sector(rig.ClusterSector(3) + 1) + 32, "HIDDEN  TXT", 0x20, 40, 10);
        SectorDevice io{&rig.disk, MemoryDisk::Read, fDryRun ? nullptr : MemoryDisk::Write, nullptr, nullptr};
        FixupGeometry g{rig.imagePbr, rig.newPbr, DATA_START, 100000, 100000};
        FixupDetail detail;
        EXPECT_EQ(FixupDirectory(io, g, &rig.table, 10, 1, &detail), fDryRun ? -1 : 0);
        if (fDryRun) {
            EXPECT_EQ(ws::Utf16ToUtf8(detail.szText),
                      "***ERROR*** Directory entry at 00000066:0220 lies after the end of its directory!\n");
        }
        EXPECT_EQ(rig.disk.sectorsRead.count(rig.ClusterSector(3) + 1), fDryRun ? 1u : 0u);
    }
}

TEST(FixupDirectory, DryRunOverFoldersLargerThanItsWindow) {
    // A folder of 48 sectors (768 slots, six of the dry run's windows of 8
    // sectors) holding a subfolder near its start and entries far beyond
    // it: the dry run lays the same chains as the real pass and refuses the
    // same late entry.
    auto build = [](FixupRig& r, bool fLate) {
        PutEntry(r.disk.Sector(10), "BIG        ", 0x10, 3, 768 * 32);  // clusters 3 .. 26
        uint8_t* big = Folder(r, 3, 0);
        PutEntry(big + 64, "SUB        ", 0x10, 27, 96);
        PutEntry(Folder(r, 27, 3) + 64, "IN      TXT", 0x20, 28, 10);
        for (uint32_t i = 3; i < 700; ++i) {
            char name[12];
            snprintf(name, sizeof(name), "F%03u    TXT", i);
            PutEntry(r.disk.Sector(r.ClusterSector(3) + i / 16) + 32 * (i % 16), name, 0x20,
                     static_cast<uint16_t>(29 + i), 100);
        }
        if (fLate) PutEntry(r.disk.Sector(r.ClusterSector(3) + 47) + 480, "LATE    TXT", 0x20, 0, 0);
    };
    for (bool fLate : {false, true}) {
        SCOPED_TRACE(fLate ? "a late entry" : "sound");
        FixupRig real(2, 2, 4096), dry(2, 2, 4096);
        build(real, fLate);
        build(dry, fLate);
        FixupDetail realDetail, dryDetail;
        EXPECT_EQ(real.Run(10, 1, 1000000, &realDetail), fLate ? -1 : 0);
        EXPECT_EQ(dry.Run(10, 1, 1000000, &dryDetail, true), fLate ? -1 : 0);
        EXPECT_EQ(ws::Utf16ToUtf8(dryDetail.szText), ws::Utf16ToUtf8(realDetail.szText));
        if (fLate) {
            EXPECT_EQ(ws::Utf16ToUtf8(dryDetail.szText),
                      "***ERROR*** Directory entry at 00000066:5FE0 lies after the end of its directory!\n");
        } else {
            EXPECT_EQ(dry.fat, real.fat);
            EXPECT_EQ(real.CountNonZeroFat(), 24 + 1 + 1 + 697);
        }
        EXPECT_EQ(dry.disk.nWrites, 0);
    }
}

TEST(FixupDirectory, DryRunWritesNothing) {
    FixupRig rig(4, 2);
    PutEntry(rig.disk.Sector(10), "F       TXT", 0x20, 3, 5000);
    SectorDevice io{&rig.disk, MemoryDisk::Read, nullptr, nullptr, nullptr};
    FixupGeometry g{rig.imagePbr, rig.newPbr, DATA_START, 100000, 100000};
    ASSERT_EQ(FixupDirectory(io, g, &rig.table, 10, 1), 0);
    EXPECT_EQ(rig.disk.nWrites, 0);
    EXPECT_EQ(LeGet16(rig.disk.Sector(10), 26), 3);
    EXPECT_EQ(rig.Fat(4), 5);  // 2 * (3 - 2) + 2 = 4, five 1 KiB clusters
    EXPECT_EQ(rig.Fat(8), 0xFFFF);
}

}  // namespace
