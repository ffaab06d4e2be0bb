// plxce's own sides of the restore's seams: the phases (restore_writer.h)
// and the post-processing (fixup.h) over its DiskDevice and ImageFile, its
// reports to the window or the console, and its reading of boot-code
// files through the platform's files.
#pragma once

#include <cstdint>

#include "disk/disk_device.h"
#include "platform/ce.h"
#include "restore/fixup.h"
#include "restore/image_file.h"
#include "restore/restore_writer.h"

// The seam over the disk device: ReadSectors and WriteSectors, a failed
// request IO_ERROR. pDevice must outlive the seam.
SectorIo DeviceSectorIo(DiskDevice* pDevice);

// plxce's own disk and image file for the phases.
RestoreDisk DeviceRestoreDisk(DiskDevice* pDevice);
RestoreImageReader FileRestoreReader(ImageFile* pFile);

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
