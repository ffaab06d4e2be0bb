#include "restore/restore_layout.h"

#include <initializer_list>

#include "ondisk/fat_layout.h"
#include "ondisk/le.h"

// The FAT16 cluster-size table of the FAT standard: the first row whose
// limit reaches the volume's sector count gives its sectors per cluster.
const ClusterSizeRow ClusterSizeTable[CLUSTER_SIZE_ROWS] = {
    {8400, 0}, {32680, 2}, {262144, 4}, {524288, 8}, {1048576, 16}, {2097152, 32}, {4194304, 64}, {0xFFFFFFFF, 0},
};

namespace {

// The largest cluster size FAT16 volumes use (32 KiB clusters).
constexpr uint32_t MAX_SEC_PER_CLUS = 64;

bool Fits(uint32_t dwTotal, uint32_t dwSpt, uint32_t dwSpc) {
    return dwSpc != 0 && dwTotal > dwSpt && (dwTotal - dwSpt) / dwSpc <= FAT16_MAX_CLUSTERS;
}

// The largest count of disk sectors in use (at most the disk's dwDiskTotal
// sectors) whose partition clusters of dwSpc sectors can serve, cut to
// whole cylinders when fWholeCylinders.
uint32_t LargestTotal(uint32_t dwSpt, uint64_t qwPerCylinder, uint32_t dwDiskTotal, uint32_t dwSpc,
                      bool fWholeCylinders) {
    uint64_t qwCap = static_cast<uint64_t>(FAT16_MAX_CLUSTERS) * dwSpc + (dwSpc - 1) + dwSpt;
    if (qwCap > dwDiskTotal) qwCap = dwDiskTotal;
    if (fWholeCylinders) qwCap = (qwCap / qwPerCylinder) * qwPerCylinder;
    return static_cast<uint32_t>(qwCap);
}

// Where the table's row gives too many clusters or no cluster size (above
// 4,194,304 sectors, or a walk down to 1 sector per cluster): the cluster
// size no larger than the image's that gives the largest partition (the
// smallest such), on whole cylinders when any whole-cylinder partition
// serves, else ending inside a cylinder as the walk down does. False when
// nothing larger than 8,400 sectors can be served.
bool LimitPartition(uint32_t dwSpt, uint64_t qwPerCylinder, uint32_t dwDiskTotal, uint8_t bImageSpc,
                    RestoreLayout* pLayout) {
    const uint32_t dwMaxSpc = bImageSpc < MAX_SEC_PER_CLUS ? bImageSpc : MAX_SEC_PER_CLUS;
    for (bool fWhole : {true, false}) {
        uint32_t dwBestTotal = 0;
        uint32_t dwBestSpc = 0;
        for (uint32_t s = 1; s <= dwMaxSpc; s <<= 1) {
            const uint32_t dwTotal = LargestTotal(dwSpt, qwPerCylinder, dwDiskTotal, s, fWhole);
            if (dwTotal > dwBestTotal && Fits(dwTotal, dwSpt, s)) {
                dwBestTotal = dwTotal;
                dwBestSpc = s;
            }
        }
        if (dwBestTotal > ClusterSizeTable[0].dwSectorLimit) {
            pLayout->nRow = -1;
            pLayout->bSecPerClus = static_cast<uint8_t>(dwBestSpc);
            pLayout->dwTotalSectors = dwBestTotal;
            pLayout->dwCylinders = static_cast<uint32_t>(dwBestTotal / qwPerCylinder);
            return true;
        }
    }
    return false;
}

// The sizes and positions that follow from the disk's sectors in use and a
// cluster size that fits them.
void PlaceStructures(uint32_t dwSpt, uint16_t wRootEntries, uint16_t wBytesPerSector, RestoreLayout* pLayout) {
    RestoreLayout& layout = *pLayout;
    layout.dwPartitionSectors = layout.dwTotalSectors - dwSpt;
    layout.dwClusters = layout.dwPartitionSectors / layout.bSecPerClus;
    // 256 two-byte entries per sector for the clusters and the two reserved
    // entries, rounded up.
    layout.wFatSectors = static_cast<uint16_t>((layout.dwClusters + 257) / 256);
    const uint32_t dwEntriesPerSector = wBytesPerSector / DIR_ENTRY_BYTES;
    layout.dwRootSectors = (wRootEntries + dwEntriesPerSector - 1) / dwEntriesPerSector;
    // Reserved sectors so that boot record, reserved sectors, both FATs and
    // the root directory end on a multiple of 8: the data area starts
    // 8-sector aligned relative to the partition.
    const uint32_t dwX = layout.dwRootSectors + 2u * layout.wFatSectors + 1;
    layout.dwReservedSectors = ((dwX + 7) & ~7u) - dwX + 1;
    layout.dwFat1 = dwSpt + layout.dwReservedSectors;
    layout.dwRoot = layout.dwFat1 + 2u * layout.wFatSectors;
    layout.dwData = layout.dwRoot + layout.dwRootSectors;
}

// The disk's sectors in use: whole cylinders, as far as 32-bit sector
// numbers reach (a device's own geometry always fits).
uint32_t DiskTotal(uint64_t qwPerCylinder, uint32_t* pdwCylinders) {
    constexpr uint64_t SECTOR_NUMBER_LIMIT = 0xFFFFFFFFu;
    if (qwPerCylinder * *pdwCylinders > SECTOR_NUMBER_LIMIT) {
        *pdwCylinders = static_cast<uint32_t>(SECTOR_NUMBER_LIMIT / qwPerCylinder);
    }
    return static_cast<uint32_t>(qwPerCylinder * *pdwCylinders);
}

// The unit's choice from the table: the first row whose limit reaches the
// disk's sectors in use, kept when the image's clusters are at least as
// large, else walked down (the target's cluster size may never exceed the
// image's) to the first row that is small enough, and the partition shrinks
// to that row's limit. False when the disk is too small for any row.
bool ChooseTableRow(uint32_t dwDiskTotal, uint32_t dwCylinders, uint64_t qwPerCylinder, uint8_t bImageSpc,
                    RestoreLayout* pLayout) {
    int i = 0;
    while (ClusterSizeTable[i].dwSectorLimit < dwDiskTotal) ++i;
    if (i == 0) return false;
    if (i <= 6 && bImageSpc >= ClusterSizeTable[i].bSecPerClus) {
        pLayout->nRow = i;
        pLayout->bSecPerClus = ClusterSizeTable[i].bSecPerClus;
        pLayout->dwTotalSectors = dwDiskTotal;
        pLayout->dwCylinders = dwCylinders;
        return true;
    }
    int j = i;
    while (bImageSpc < ClusterSizeTable[j].bSecPerClus) --j;
    pLayout->nRow = j;
    pLayout->bSecPerClus = ClusterSizeTable[j].bSecPerClus;
    pLayout->dwTotalSectors = ClusterSizeTable[j].dwSectorLimit;
    pLayout->dwCylinders = static_cast<uint32_t>(pLayout->dwTotalSectors / qwPerCylinder);
    return true;
}

}  // namespace

LayoutResult ComputeRestoreLayout(uint32_t dwSpt, uint32_t dwHeads, uint32_t dwCylinders, uint8_t bImageSpc,
                                  uint16_t wRootEntries, uint16_t wBytesPerSector, RestoreLayout* pLayout) {
    const uint64_t qwPerCylinder = static_cast<uint64_t>(dwSpt) * dwHeads;
    if (qwPerCylinder == 0 || wBytesPerSector < DIR_ENTRY_BYTES) return LAYOUT_TOO_SMALL;
    const uint32_t dwDiskTotal = DiskTotal(qwPerCylinder, &dwCylinders);
    RestoreLayout layout{};
    if (!ChooseTableRow(dwDiskTotal, dwCylinders, qwPerCylinder, bImageSpc, &layout)) return LAYOUT_TOO_SMALL;
    if (!Fits(layout.dwTotalSectors, dwSpt, layout.bSecPerClus) &&
        !LimitPartition(dwSpt, qwPerCylinder, dwDiskTotal, bImageSpc, &layout)) {
        return LAYOUT_TOO_SMALL;
    }
    PlaceStructures(dwSpt, wRootEntries, wBytesPerSector, &layout);
    *pLayout = layout;
    return LAYOUT_OK;
}

UnitRule UnitRuleOf(uint32_t dwSpt, uint32_t dwHeads, uint32_t dwCylinders, uint8_t bImageSpc) {
    const uint64_t qwPerCylinder = static_cast<uint64_t>(dwSpt) * dwHeads;
    UnitRule rule{UNIT_RULE_TOO_SMALL, 0, 0};
    if (qwPerCylinder == 0) return rule;
    const uint32_t dwDiskTotal = DiskTotal(qwPerCylinder, &dwCylinders);
    RestoreLayout layout{};
    if (!ChooseTableRow(dwDiskTotal, dwCylinders, qwPerCylinder, bImageSpc, &layout)) return rule;
    rule.bSecPerClus = layout.bSecPerClus;
    rule.dwTotalSectors = layout.dwTotalSectors;
    if (layout.bSecPerClus == 0) {
        rule.outcome = UNIT_RULE_NO_CLUSTER_SIZE;
    } else if (!Fits(layout.dwTotalSectors, dwSpt, layout.bSecPerClus)) {
        rule.outcome = UNIT_RULE_CLUSTER_TEST;
    } else {
        rule.outcome = UNIT_RULE_LAYS_OUT;
    }
    return rule;
}

void SetRestoreMbrEntry(uint8_t* pMbr, const RestoreLayout& layout, uint32_t dwSpt, uint32_t dwHeads, bool fMbrCode) {
    if (fMbrCode) pMbr[MBR_PART1_TYPE] = PART_TYPE_FAT16_LBA;
    if (layout.dwCylinders == 0) {
        // The partition ends inside the first cylinder: the end CHS names its
        // last sector.
        const uint32_t dwLast = layout.dwTotalSectors - 1;
        pMbr[MBR_PART1_END_HEAD] = static_cast<uint8_t>(dwLast / dwSpt);
        pMbr[MBR_PART1_END_SECT] = static_cast<uint8_t>((dwLast % dwSpt + 1) & CHS_SECTOR_MAX);
        pMbr[MBR_PART1_END_CYL] = 0;
    } else {
        // End CHS: the last sector of the last cylinder, 10-bit cylinder packing.
        const uint32_t dwLastCylinder = layout.dwCylinders - 1;
        pMbr[MBR_PART1_END_HEAD] = static_cast<uint8_t>(dwHeads - 1);
        pMbr[MBR_PART1_END_SECT] =
            static_cast<uint8_t>((dwSpt & CHS_SECTOR_MAX) | ((dwLastCylinder >> 2) & CHS_CYLINDER_HIGH_BITS));
        pMbr[MBR_PART1_END_CYL] = static_cast<uint8_t>(dwLastCylinder & 0xFF);
    }
    // The partition starts at the second track.
    LePut32(pMbr, MBR_PART1_LBA, dwSpt);
    LePut32(pMbr, MBR_PART1_SECTORS, layout.dwPartitionSectors);
}

void SetRestorePbrFields(uint8_t* pPbr, const RestoreLayout& layout, uint32_t dwSpt, uint32_t dwHeads,
                         uint32_t dwVolumeId) {
    const uint32_t dwPartitionSectors = layout.dwPartitionSectors;
    pPbr[BPB_SecPerClus] = layout.bSecPerClus;
    LePut16(pPbr, BPB_RsvdSecCnt, static_cast<uint16_t>(layout.dwReservedSectors));
    LePut16(pPbr, BPB_TotSec16, static_cast<uint16_t>(dwPartitionSectors < 0x10000 ? dwPartitionSectors : 0));
    LePut16(pPbr, BPB_FATSz16, layout.wFatSectors);
    LePut16(pPbr, BPB_SecPerTrk, static_cast<uint16_t>(dwSpt));
    LePut16(pPbr, BPB_NumHeads, static_cast<uint16_t>(dwHeads));
    LePut32(pPbr, BPB_HiddSec, dwSpt & 0xFFFF);
    LePut32(pPbr, BPB_TotSec32, dwPartitionSectors >= 0x10000 ? dwPartitionSectors : 0);
    LePut32(pPbr, BS_VolID, dwVolumeId);
}
