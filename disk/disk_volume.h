// The unit's disk as a FAT volume: the sector callbacks of a volume on a
// disk device (pDevice is the open DiskDevice, owned by the caller, sector
// numbers are its LBAs, and wSectorBase is ignored).
#pragma once

#include "fat/fat_volume.h"

// Over the disk's sector device (disk/disk_sectors.h): 0 when the device's
// ReadSectors (WriteSectors) succeeded with exactly these arguments;
// IO_DAMAGED when the request named sectors past the disk's end (records
// that describe another disk), else IO_ERROR (the device layer has traced
// why).
int DiskVolumeRead(FatVolume* pVolume, uint32_t dwFirst, uint32_t dwCount, void* pBuffer, uint32_t cbBuffer);
int DiskVolumeWrite(FatVolume* pVolume, uint32_t dwFirst, uint32_t dwCount, void* pBuffer, uint32_t cbBuffer);
