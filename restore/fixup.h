// Allocation post-processing after a compact restore: renumbers every first
// cluster for the target's cluster size and lays each file's and folder's
// contiguous FAT chain, from the directory tree alone.
#pragma once

#include <cstdint>

#include "disk/disk_device.h"

// The FAT table the chains are laid into: pwEntries[0..cEntries-1], owned by
// the caller, cleared with entries 0 and 1 set before the first call.
struct FatTable {
    uint16_t* pwEntries;
    uint32_t cEntries;
};

// Processes the directory of dwDirSectors sectors at dwDirFirst (absolute),
// and every folder below it. dwDataStart is the absolute sector of target
// cluster 2; dwDataSectors the sectors of the target's data area, which
// every directory must lie inside. Returns 0, or -1 on a device failure, a
// cluster or chain outside the FAT table or the data area, or a folder that
// leads back up the tree.
int FixupDirectory(DiskDevice* pDevice, const uint8_t* pImagePbr, const uint8_t* pNewPbr, FatTable* pFat,
                   uint32_t dwDataStart, uint32_t dwDataSectors, uint32_t dwDirFirst, uint32_t dwDirSectors);
