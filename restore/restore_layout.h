// The layout a compact restore gives the target: cluster size and partition
// size from the FAT16 cluster-size table, and the positions of the boot
// record, FATs, root directory and data area.
#pragma once

#include <cstdint>

struct ClusterSizeRow {
    uint32_t dwSectorLimit;
    uint8_t bSecPerClus;  // 0: a size FAT16 cannot serve
};
constexpr int CLUSTER_SIZE_ROWS = 8;
extern const ClusterSizeRow ClusterSizeTable[CLUSTER_SIZE_ROWS];

// Sector counts and numbers are in sectors of the target; the positions
// are the target disk's sector numbers.
struct RestoreLayout {
    int nRow;                     // table row used; -1 when the partition was limited
    uint32_t dwTotalSectors;      // the disk's sectors in use: the partition ends before this sector
    uint32_t dwCylinders;         // whole cylinders in dwTotalSectors (0: it ends inside the first cylinder)
    uint8_t bSecPerClus;          // the target's sectors per cluster
    uint32_t dwPartitionSectors;  // dwTotalSectors less the first track, where the partition starts
    uint32_t dwClusters;          // dwPartitionSectors / bSecPerClus, at most 0xFFF6
    uint16_t wFatSectors;         // sectors of one FAT
    uint32_t dwRootSectors;       // sectors of the root directory
    uint32_t dwReservedSectors;   // the boot record and the sectors reserved behind it, 1..8
    uint32_t dwFat1;              // first sector of FAT 1
    uint32_t dwRoot;              // first sector of the root directory
    uint32_t dwData;              // first sector of the data area (cluster 2)
};

enum LayoutResult {
    LAYOUT_OK,
    LAYOUT_TOO_SMALL,  // 8,400 sectors or fewer, or no sector after the first track
};

// Lays out a target of dwCylinders x dwHeads x dwSectorsPerTrack for an image
// with bImageSpc sectors per cluster (a power of two) and wRootEntries root
// entries of 32 bytes in wBytesPerSector-byte sectors. Where the table's
// choice would give more than 0xFFF6 clusters or no cluster size at all, the
// partition is limited to the largest size that works with a cluster size
// no larger than the image's: on whole cylinders where one serves, else
// ending inside a cylinder. So a target larger than 8,400 sectors is never
// refused for its size. *pLayout is written only on LAYOUT_OK.
LayoutResult ComputeRestoreLayout(uint32_t dwSectorsPerTrack, uint32_t dwHeads, uint32_t dwCylinders, uint8_t bImageSpc,
                                  uint16_t wRootEntries, uint16_t wBytesPerSector, RestoreLayout* pLayout);

// What the unit's own rule makes of a target: the table's row for the
// disk's sectors in use, kept when the image's clusters are at least as
// large, else walked down to the first row whose cluster size is no larger
// than the image's, with the partition cut to that row's limit.
enum UnitRuleOutcome {
    UNIT_RULE_LAYS_OUT,         // as ComputeRestoreLayout lays it out
    UNIT_RULE_TOO_SMALL,        // 8,400 sectors or fewer: "Target disk is too small."
    UNIT_RULE_CLUSTER_TEST,     // more than 0xFFF6 clusters: "Number of disk clusters is too big."
    UNIT_RULE_NO_CLUSTER_SIZE,  // the row reached has no cluster size (0): the unit would divide by it
};
struct UnitRule {
    UnitRuleOutcome outcome;
    uint8_t bSecPerClus;      // the row's sectors per cluster
    uint32_t dwTotalSectors;  // the disk's sectors in use the row gives
};
// The unit's rule for the target and image of ComputeRestoreLayout.
UnitRule UnitRuleOf(uint32_t dwSectorsPerTrack, uint32_t dwHeads, uint32_t dwCylinders, uint8_t bImageSpc);

// Writes partition entry 1's end CHS, start LBA and size into pMbr (512
// bytes), and type 0x0E when fMbrCode. The end CHS names the last sector of
// cylinder dwCylinders - 1, or, when the disk's sectors in use end inside
// the first cylinder, the partition's last sector.
void SetRestoreMbrEntry(uint8_t* pMbr, const RestoreLayout& layout, uint32_t dwSectorsPerTrack, uint32_t dwHeads,
                        bool fMbrCode);
// Writes the BPB fields of the new boot record into pPbr (512 bytes).
void SetRestorePbrFields(uint8_t* pPbr, const RestoreLayout& layout, uint32_t dwSectorsPerTrack, uint32_t dwHeads,
                         uint32_t dwVolumeId);
