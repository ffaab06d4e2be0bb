// Disk fixtures made and judged by the real FAT tools (mkfs.fat, mtools,
// fsck.fat): the tool's own code never checks what it wrote.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace testsupport {

// One item of a tree: a folder, or a file with its contents. Paths are
// relative to the root, '/'-separated, long names allowed ("Windows/My File.txt").
// A folder's parents need not be listed: they are made as needed.
struct TreeItem {
    std::string strPath;
    bool fFolder = false;
    std::string strData;  // file contents (empty for folders and empty files)
};

// A disk file with an MBR (one active FAT16 partition, type 0x0E) and a
// FAT16 volume made by mkfs.fat in that partition, filled with mtools.
struct UnitDiskSpec {
    uint64_t qwTotalSectors = 131072;   // length of the disk file in 512-byte sectors (sparse)
    uint32_t dwPartitionStart = 63;     // first sector of the partition (also the BPB hidden sectors)
    uint32_t dwPartitionSectors = 0;    // 0: up to the end of the disk
    uint8_t bSectorsPerCluster = 4;
    uint16_t wRootEntries = 512;
    uint16_t wReservedSectors = 1;
    uint16_t wHeads = 255;              // BPB geometry and MBR CHS
    uint16_t wSectorsPerTrack = 63;
    uint32_t dwVolumeId = 0x12345678;
    std::string strLabel = "UNIT";
    std::vector<TreeItem> tree;
};
void MakeUnitDisk(const std::string& strPath, const UnitDiskSpec& spec);

// The mtools image argument for a volume at a byte offset: "path@@offset".
std::string MtoolsImage(const std::string& strDisk, uint64_t qwOffsetBytes);
// Copies a tree into an existing volume with mmd and mcopy.
void FillVolume(const std::string& strDisk, uint64_t qwOffsetBytes, const std::vector<TreeItem>& tree);
// Every folder and file of the volume, with the contents of each file, as
// mtools reads them (mdir/mcopy), sorted by path.
std::vector<TreeItem> ReadVolumeTree(const std::string& strDisk, uint64_t qwOffsetBytes);

struct FsckResult {
    int nExitCode = -1;
    std::string strOutput;
};
// fsck.fat -n on the volume of qwSizeBytes at qwOffsetBytes (a sparse copy
// of that region is judged, so the disk itself is never touched).
FsckResult FsckVolume(const std::string& strDisk, uint64_t qwOffsetBytes, uint64_t qwSizeBytes);

// The same tree, sorted by path, for comparing with ReadVolumeTree.
std::vector<TreeItem> SortedTree(std::vector<TreeItem> tree);
// gtest printing of a tree difference: empty when equal.
std::string DescribeTreeDifference(const std::vector<TreeItem>& expected, const std::vector<TreeItem>& actual);

}  // namespace testsupport
