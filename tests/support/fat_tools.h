// Disk fixtures made and judged by the real FAT tools (mkfs.fat, mtools,
// fsck.fat): the tool's own code never checks what it wrote.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "tests/support/process.h"

namespace testsupport {

// One item of a tree: a folder, or a file with its contents. Paths are
// relative to the root, '/'-separated, long names allowed ("Windows/My File.txt").
// A folder's parents need not be listed: they are made as needed.
struct TreeItem {
    std::string strPath;
    bool fFolder = false;
    std::string strData;  // file contents (empty for folders and empty files)
    bool operator==(const TreeItem&) const = default;
};
// gtest printing of an item: its path, kind and size, not its contents.
void PrintTo(const TreeItem& item, std::ostream* pOut);

// A FAT16 volume as mkfs.fat makes it: two FATs, media 0xF8, BIOS drive
// 0x80, no alignment padding (so reserved sectors and root entries are as
// given), invariant creation data.
struct Fat16VolumeRecipe {
    uint32_t dwSectors = 131072;  // volume length in 512-byte sectors
    uint8_t bSectorsPerCluster = 4;
    uint16_t wRootEntries = 512;
    uint16_t wReservedSectors = 1;
    uint32_t dwHiddenSectors = 0;  // BPB hidden sectors (the partition's start)
    uint16_t wHeads = 255;         // BPB geometry
    uint16_t wSectorsPerTrack = 63;
    uint32_t dwVolumeId = 0x12345678;
    std::string strLabel;  // empty: no label
};
// Makes strPath (replacing it) a sparse file of dwSectors sectors holding a
// fresh, empty volume. Returns false, with the test failed, when mkfs.fat fails.
bool MakeFat16Volume(const std::string& strPath, const Fat16VolumeRecipe& plan);

// A disk file with an MBR (one active FAT16 partition, type 0x0E) and a
// FAT16 volume made by mkfs.fat in that partition, filled with mtools.
struct UnitDiskRecipe {
    uint64_t qwTotalSectors = 131072;  // length of the disk file in 512-byte sectors (sparse)
    uint32_t dwPartitionStart = 63;    // first sector of the partition (also the BPB hidden sectors)
    uint32_t dwPartitionSectors = 0;   // 0: up to the end of the disk
    uint8_t bSectorsPerCluster = 4;
    uint16_t wRootEntries = 512;
    uint16_t wReservedSectors = 1;
    uint16_t wHeads = 255;  // BPB geometry and MBR CHS
    uint16_t wSectorsPerTrack = 63;
    uint32_t dwVolumeId = 0x12345678;
    std::string strLabel = "UNIT";
    std::vector<TreeItem> tree;
    bool fSfdisk = false;  // the MBR is written by sfdisk (type 0x0E, bootable) instead of by this code
};
// Writes the disk file strPath (replacing it): the volume is made by
// MakeFat16Volume in a scratch file next to it (hidden sectors =
// dwPartitionStart, the rest from plan), filled with FillVolume,
// and copied in sparsely at the partition's offset; sector 0 gets an MBR with
// zero boot code and one active type 0x0E entry (CHS from the geometry,
// 1023/heads-1/spt past cylinder 1023), or by sfdisk when fSfdisk is set.
// Returns false, with the test failed, on any error.
bool MakeUnitDisk(const std::string& strPath, const UnitDiskRecipe& plan);
// The byte offset and length of the partition MakeUnitDisk makes for plan.
uint64_t UnitDiskVolumeOffset(const UnitDiskRecipe& plan);
uint64_t UnitDiskVolumeBytes(const UnitDiskRecipe& plan);
// The MBR CHS triple (head, sector | cylinder bits 8-9 << 6, cylinder low
// byte) of an LBA for a geometry; past cylinder 1023 it is 1023/heads-1/spt.
void LbaToChs(uint32_t dwLba, uint16_t wHeads, uint16_t wSectorsPerTrack, uint8_t chs[3]);

// The mtools image argument for a volume at a byte offset: "path@@offset".
std::string MtoolsImage(const std::string& strDisk, uint64_t qwOffsetBytes);
// The environment every mtools call here runs with: no configuration file,
// no geometry check, UTF-8 names, dates fixed at 2020-01-01 12:00 UTC.
ProcessOptions MtoolsOptions();
// Runs one mtools command (argv[0] "mdel", "mattrib", ...) with
// MtoolsOptions(); fails the test when it exits with a code other than 0.
ProcessResult RunMtools(const std::vector<std::string>& argv);
// Copies a tree into an existing volume with mmd and mcopy, in the tree's
// order (so directory entries follow it): missing parents are made first, a
// folder that exists already is kept, a file that exists is overwritten.
// Consecutive files of one folder go in one mcopy call.
// Returns false, with the test failed, when a tool failed.
bool FillVolume(const std::string& strDisk, uint64_t qwOffsetBytes, const std::vector<TreeItem>& tree);
// Every folder and file of the volume (hidden and system ones included, the
// label not), with the contents of each file, as mtools reads them (mdir -/
// and mcopy -s), sorted by path. Long names are as stored; an 8.3 name
// without one as mtools shows it. Fails the test when mtools cannot read it.
std::vector<TreeItem> ReadVolumeTree(const std::string& strDisk, uint64_t qwOffsetBytes);

struct FsckResult {
    int nExitCode = -1;
    std::string strOutput;
};
// fsck.fat -n on the volume of qwSizeBytes at qwOffsetBytes (a sparse copy
// of that region is judged, so the disk itself is never touched).
FsckResult FsckVolume(const std::string& strDisk, uint64_t qwOffsetBytes, uint64_t qwSizeBytes);
// The problems in fsck's report, without its banner, its "Leaving filesystem
// unchanged." and its summary line: empty for a clean volume. With
// fFolderSizesAllowed the "Directory has non-zero size" reports are dropped
// too: a compact image's folders carry entry counts there by design. A run
// that did not end with exit code 0 or 1 is a problem of its own.
std::string FsckProblems(const FsckResult& fsck, bool fFolderSizesAllowed = false);

// Where two disk files differ beyond the volume serial of the first
// partition's boot record (bytes 39 to 42 of the sector strA's MBR names;
// a restore takes the serial from the tick counter): "" when they agree,
// else the first byte that differs (cmp -l judges).
std::string DifferenceButVolumeSerial(const std::string& strA, const std::string& strB);

// The same tree, sorted by path, for comparing with ReadVolumeTree: parents
// that were implied are added as folders, and of two items with one path the
// later is kept.
std::vector<TreeItem> SortedTree(std::vector<TreeItem> tree);
// gtest printing of a tree difference (missing, unexpected, folder/file and
// content differences, one line each; both trees are sorted first): empty
// when equal.
std::string DescribeTreeDifference(const std::vector<TreeItem>& expected, const std::vector<TreeItem>& actual);

}  // namespace testsupport
