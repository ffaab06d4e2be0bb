// Compact images for the restore tests: a tree goes into a FAT16 source
// volume made by mkfs.fat and mtools, and that volume is laid out as a
// compact image (every file and folder one contiguous run of clusters from
// cluster 2, in depth-first order; FATs with the chains; folder size fields
// counting their live entries; the MBR template at image sector 0 and the
// source boot sector at image sector 32; the header last).
//
// The layout is this code's own reading of the source volume, independent of
// the product's FAT engine, so it can serve as the expected result of a
// compact capture as well.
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
    uint32_t dwVolumeId = 0x12345678;                 // source BPB volume id
    std::string strLabel;                             // source volume label; empty: none
    bool fHeader = true;                              // false: headerless file starting with the MBR
    uint8_t bImageType = 3;                           // header byte 510
    std::string strTargetBios = "K21V2,K21Q1,K21Q0";  // at most 255 characters are stored
    uint16_t wSourceHeads = 255;  // header geometry (not read by the restore), also the source BPB's
    uint16_t wSourceSectorsPerTrack = 63;
    uint32_t dwSourceCylinders = 1000;  // the source device's cylinders: the header stores this - 1
    // Leaves "Documents and Settings" in the root (and all in it) out, as a
    // compact capture does.
    bool fExcludeDocumentsAndSettings = true;
    std::vector<uint8_t> mbrTemplate;  // 512 bytes for image sector 0; empty: MbrTemplateBytes()
    std::string strSourceVolumePath;   // where the source volume is made and kept; empty: a
                                       // scratch file next to the image, removed afterwards
};

// Where things are in a built image (file offsets in bytes).
struct CompactImageLayout {
    uint64_t qwFileBytes = 0;
    uint64_t qwMbrOffset = 0;
    uint64_t qwPbrOffset = 0;
    uint64_t qwFatOffset = 0;  // first FAT copy; the second follows it
    uint64_t qwRootOffset = 0;
    uint64_t qwDataOffset = 0;    // cluster 2
    uint32_t dwClustersUsed = 0;  // clusters 2 .. 2 + dwClustersUsed - 1 hold data or entries
    uint32_t dwBytesPerCluster = 0;
    uint32_t dwFatBytes = 0;   // one FAT copy
    uint32_t dwRootBytes = 0;  // the root directory, whole sectors
    // File offset of cluster c (c >= 2).
    uint64_t ClusterOffset(uint32_t c) const { return qwDataOffset + uint64_t(c - 2) * dwBytesPerCluster; }
};

// Writes the compact image of the tree to strImagePath and returns its layout.
// Fails the test (and returns an empty layout) when a tool fails or the
// source cannot be laid out.
CompactImageLayout BuildCompactImage(const std::string& strImagePath, const std::vector<TreeItem>& tree,
                                     const CompactImageOptions& options = {});

// Lays out the FAT16 volume found at qwOffsetBytes of strVolume (e.g. the
// partition of a MakeUnitDisk disk, possibly changed with mtools or patched)
// as a compact image in strImagePath: what a compact capture of that volume
// writes. Only the header, MBR and exclusion fields of options are used; the
// volume's own BPB gives the rest. The source is read, never written.
// Malformed sources (chains leaving the FAT, cycles, folders that cannot
// hold their entries) fail the test with a message and give an empty layout.
// Two points follow the capture's own steps: when a folder's image cluster
// fills up and the source's end mark comes later, in a further cluster, the
// folder's next cluster is written too (zeros), which can end the file; and
// the fixed structures are written last in the order MBR, boot record, FAT 1,
// FAT 2, root, so on a source whose first FAT sector is 32 or less the FAT
// overwrites the boot record.
CompactImageLayout BuildCompactImageFromVolume(const std::string& strImagePath, const std::string& strVolume,
                                               uint64_t qwOffsetBytes, const CompactImageOptions& options = {});

// The bytes of the MBR template resource as the build assembled it (the file
// PLXCE_MBR_TEMPLATE_BIN); empty, with the test failed, when it cannot be read.
std::vector<uint8_t> MbrTemplateBytes();

}  // namespace testsupport
