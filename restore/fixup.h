// Allocation post-processing after a compact restore: renumbers every first
// cluster for the target's cluster size and lays each file's and folder's
// contiguous FAT chain, from the directory tree alone.
#pragma once

#include <cstddef>
#include <cstdint>

#include "io/sector_device.h"
#include "platform/ce.h"

// The FAT table the chains are laid into: cEntries little-endian 16-bit
// entries at pbEntries (2 * cEntries bytes), owned by the caller, cleared
// with entries 0 and 1 set before the first call. pbEntries may be null in
// a dry run that only checks: chains are then claimed within cEntries but
// laid nowhere.
struct FatTable {
    uint8_t* pbEntries;
    uint32_t cEntries;
};

// The directories are read from and written back to a sector device
// (io/sector_device.h), in the target's absolute sectors; its failures are
// reported here, never by the device.
//
// Without a pfnWrite nothing is written back: a dry run that checks a tree
// before anything is written to the disk, reading the directories from where
// the copy will take them (the image). A dry run also reads the sectors of
// each folder's last cluster that lie beyond its size, which the real pass
// neither reads nor writes but a FAT checker reads as part of the folder,
// and refuses any entry it finds there.

// The geometry of one post-processing pass.
struct FixupGeometry {
    const uint8_t* pImagePbr;   // image boot sector: the image's sectors per cluster at offset 13
    const uint8_t* pNewPbr;     // target boot sector: the target's sectors per cluster at 13, bytes per sector at 11
    uint32_t dwDataStart;       // absolute sector of target cluster 2
    uint32_t dwDataSectors;     // sectors of the target's data area: every chain lies inside
    uint32_t dwContentSectors;  // sectors from dwDataStart that hold data: every file's bytes and
                                // every folder's chain lie inside (the image's extent in a dry run)
};

// The line that says why a pass failed, in the words printed on standard
// output ("***ERROR*** ReadSectors(...) failed!\n", "... shares clusters
// with another entry!\n"); empty when there is none.
constexpr size_t FIXUP_DETAIL_CHARS = 160;
struct FixupDetail {
    WCHAR szText[FIXUP_DETAIL_CHARS];
};

// Processes the directory of dwDirSectors sectors at dwDirFirst (the root
// directory) and every folder below it, writing each directory back before
// the one that holds it, with one buffer per folder on the current path,
// each of the folder's own size plus one sector (one read and one write per
// directory). A dry run instead reads each directory through a window of at
// most 8 sectors, one per folder on the path, whatever the folders claim;
// besides these, either pass takes one bit per cluster of the FAT table (the
// clusters claimed) and a stack frame per folder on the path. Only sets FAT
// entries. An empty file that names a cluster is laid that one cluster (an
// end mark), claimed like any chain; none of its bytes need be in the
// content.
//
// Returns 0, or -1 when a read or write fails or the tree is not one a
// compact image can hold: a cluster or chain outside the FAT table, the data
// area or the content; two entries whose chains share a cluster (a folder
// met twice, a cycle, cross-linked files, a file over a folder); a volume
// label with a cluster or a size; a folder without a cluster, with a size
// that cannot hold its entries, nested more than 512 deep, or not beginning
// with its own "." and ".."; a "." or ".." entry anywhere else; a file that
// holds bytes but no cluster; a live entry after a directory's end mark.
// Also -1, with nothing read, for cluster sizes it cannot renumber or
// sectors that hold no whole number of entries.
// The reason goes to *pDetail (the caller reports it), and is not kept
// when pDetail is nullptr.
int FixupDirectory(const SectorDevice& io, const FixupGeometry& geometry, FatTable* pFat, uint32_t dwDirFirst,
                   uint32_t dwDirSectors, FixupDetail* pDetail = nullptr);
