// The unit's disk device as a sector device (io/sector_device.h): its
// ReadSectors, WriteSectors and Flush, and its size, each failure with the
// one cause it has wherever the disk is used: sectors the disk does not
// have (the device's ERROR_SECTOR_NOT_FOUND) come from records that name
// them, IO_DAMAGED; anything else is the disk's fault, IO_ERROR (the
// device layer has traced why).
#pragma once

#include <cstdint>

#include "disk/disk_device.h"
#include "io/sector_device.h"

// The sector device over *pDevice (open, owned by the caller, outliving
// what is returned).
SectorDevice DiskSectors(DiskDevice* pDevice);

// Its methods on the device itself: 0 when ReadSectors (WriteSectors,
// Flush) succeeded with exactly these arguments, else the cause.
int ReadDiskSectors(DiskDevice* pDevice, uint32_t dwFirst, uint32_t dwCount, void* pBuffer, uint32_t cbBuffer);
int WriteDiskSectors(DiskDevice* pDevice, uint32_t dwFirst, uint32_t dwCount, const void* pBuffer, uint32_t cbBuffer);
int FlushDisk(DiskDevice* pDevice);
