// Compact images for the restore tests: a tree goes into a FAT16 source
// volume made by mkfs.fat and mtools, and that volume is laid out as a
// compact image (every file and folder one contiguous run of clusters from
// cluster 2, in depth-first order; FATs with the chains; folder size fields
// counting their live entries; the MBR template at image sector 0 and the
// source boot sector at image sector 32; the header last).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/fat_tools.h"

namespace testsupport {

struct CompactImageOptions {
    uint8_t bSectorsPerCluster = 4;     // the source volume's (and so the image's) cluster size
    uint32_t dwVolumeSectors = 262144;  // the source partition's size
    uint32_t dwHiddenSectors = 63;      // the source partition's start
    uint16_t wRootEntries = 512;
    uint16_t wReservedSectors = 1;
    bool fHeader = true;                // false: headerless file starting with the MBR
    uint8_t bImageType = 3;             // header byte 510
    std::string strTargetBios = "K21V2,K21Q1,K21Q0";
    uint16_t wSourceHeads = 255;        // header geometry (not read by the restore)
    uint16_t wSourceSectorsPerTrack = 63;
    uint32_t dwSourceCylinders = 1000;
};

// Where things are in a built image (file offsets in bytes).
struct CompactImageLayout {
    uint64_t qwFileBytes = 0;
    uint64_t qwMbrOffset = 0;
    uint64_t qwPbrOffset = 0;
    uint64_t qwFatOffset = 0;
    uint64_t qwRootOffset = 0;
    uint64_t qwDataOffset = 0;
    uint32_t dwClustersUsed = 0;        // clusters 2 .. 2 + dwClustersUsed - 1 hold data or entries
};

// Writes the compact image of the tree to strImagePath and returns its layout.
CompactImageLayout BuildCompactImage(const std::string& strImagePath, const std::vector<TreeItem>& tree,
                                     const CompactImageOptions& options = {});

// The bytes of the MBR template resource as the build assembled it.
std::vector<uint8_t> MbrTemplateBytes();

}  // namespace testsupport
