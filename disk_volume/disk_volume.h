// The unit's disk as a FAT volume: the sector callbacks of a volume on a
// disk device (pDevice is the open DiskDevice, owned by the caller, sector
// numbers are its LBAs, and wSectorBase is ignored), and the settings
// reader over the unit's disk.
#pragma once

#include "disk_volume/settings.h"
#include "fat/fat_volume.h"

// 0 when the device's ReadSectors (WriteSectors) succeeded with exactly
// these arguments; IO_DAMAGED when the request named sectors past the
// disk's end (records that describe another disk), else IO_ERROR (the
// device layer has traced why).
int DiskVolumeRead(FatVolume* pVolume, uint32_t dwFirst, uint32_t dwCount, void* pBuffer, uint32_t cbBuffer);
int DiskVolumeWrite(FatVolume* pVolume, uint32_t dwFirst, uint32_t dwCount, void* pBuffer, uint32_t cbBuffer);

// Reads the PLXBIOS value from IMAGE.INI on disk device nDevice. Returns a
// zero-filled buffer of BIOS_LIST_RESULT_BYTES holding the value (at most
// 64 characters, terminated; possibly empty), allocated with malloc and
// released by the caller with free; or nullptr when there is no such value.
// Only reads the disk; reports nothing. When pnStatus is given it gets
// SETTING_FOUND, SETTING_ABSENT (also for a device that cannot be opened,
// which its caller opens and reports itself), or why there is no value:
// IO_ERROR when a sector read failed, IO_DAMAGED when the disk's records
// name no volume the engine can open, IO_NO_MEMORY; so that a caller can
// tell a disk that could not be read from one that holds no value.
char* ReadBiosListSetting(int nDevice, int* pnStatus = nullptr);
