// plxce's own sides of the restore's seams: its DiskDevice as the phases'
// disk (restore_writer.h; its image file is a byte store of its own,
// image_file.h), its reports to the window or the console, and its reading
// of boot-code files through the platform's files.
#pragma once

#include <cstdint>

#include "disk/disk_device.h"
#include "platform/ce.h"
#include "restore/fixup.h"
#include "restore/image_file.h"
#include "restore/restore_writer.h"

// plxce's own disk for the phases: its sector device (disk_sectors.h), its
// geometry and its dismount. pDevice must outlive what is returned.
RestoreDisk DeviceRestoreDisk(DiskDevice* pDevice);

// plxce's reports: texts to the window (status, message box) or the
// console, standard-output lines as they are, the percentage when it rises
// (WM_IMG_PROGRESS, or "\r%d%% completed."), and, with fClearLine and no
// window, the console's progress line cleared when the copy ends.
struct UnitReports {
    HWND hWnd = nullptr;
    bool fClearLine = false;
    int nLastPercent = 0;
};
RestoreReports UnitRestoreReports(UnitReports* pUnit);

// Reads the BOOT_CODE_BYTES of the boot-code file at pszPath into pbCode
// (RestoreWriteOptions::pfnReadBootCode). False when the file cannot be
// opened or is shorter.
bool ReadBootCodeFile(LPCWSTR pszPath, uint8_t* pbCode);
