// The settings reader over the unit's disk: the PLXBIOS value of IMAGE.INI
// read straight from the raw disk through the FAT engine (the mounted file
// system is not used).
#pragma once

#include "settings/image_ini.h"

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
