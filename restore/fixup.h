// Allocation post-processing after a compact restore: renumbers every first
// cluster for the target's cluster size and lays each file's and folder's
// contiguous FAT chain, from the directory tree alone.
#pragma once

#include <cstdint>

#include "disk/disk_device.h"

// The FAT table the chains are laid into: cEntries little-endian 16-bit
// entries at pbEntries (2 * cEntries bytes), owned by the caller, cleared
// with entries 0 and 1 set before the first call.
struct FatTable {
    uint8_t* pbEntries;
    uint32_t cEntries;
};

// Where the directories are read from and written back to, in the target's
// absolute sectors. Each callback returns 1 on success, 0 on failure (and
// reports nothing itself). Without pfnWrite nothing is written back: a dry
// run that checks a tree before anything is written to the disk.
struct SectorIo {
    void* pContext;
    int (*pfnRead)(void* pContext, uint32_t dwFirst, uint32_t dwCount, void* pBuffer, uint32_t cbBuffer);
    int (*pfnWrite)(void* pContext, uint32_t dwFirst, uint32_t dwCount, const void* pBuffer, uint32_t cbBuffer);
};

// The geometry of one post-processing pass.
struct FixupGeometry {
    const uint8_t* pImagePbr;   // image boot sector: s_img at offset 13
    const uint8_t* pNewPbr;     // target boot sector: s_new at 13, bytes per sector at 11
    uint32_t dwDataStart;       // absolute sector of target cluster 2
    uint32_t dwDataSectors;     // sectors of the target's data area: every chain lies inside
    uint32_t dwContentSectors;  // sectors from dwDataStart that hold data: every file's and
                                // folder's bytes lie inside (the image's extent in a dry run)
};

// Processes the directory of dwDirSectors sectors at dwDirFirst and every
// folder below it, writing each directory back before the one that holds it.
// Returns 0, or -1 on a read or write failure, on a cluster or chain outside
// the FAT table or the data area, or on a folder that leads back up the tree
// (each is printed on standard output). Only sets FAT entries.
int FixupDirectory(const SectorIo& io, const FixupGeometry& geometry, FatTable* pFat, uint32_t dwDirFirst,
                   uint32_t dwDirSectors);
// The same on the disk device: directories read and written with
// ReadSectors / WriteSectors.
int FixupDirectory(DiskDevice* pDevice, const FixupGeometry& geometry, FatTable* pFat, uint32_t dwDirFirst,
                   uint32_t dwDirSectors);
