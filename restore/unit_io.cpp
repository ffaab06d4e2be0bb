/*
 * Connects the restore's writing phases to a disk device and to the program's message, progress
 * and console output. The two builders return callback tables that carry the caller's pointers as
 * context, so both objects must outlive the write. Boot-code files are read here too.
 */
#include "restore/unit_io.h"

#include "disk/disk_sectors.h"
#include "report/report.h"
#include "restore/boot_code.h"

namespace {

void DeviceDismount(void* pContext) { (void)static_cast<DiskDevice*>(pContext)->Dismount(); }

void UnitText(void* pContext, RestoreChannel channel, LPCWSTR pszText) {
    const HWND hWnd = static_cast<UnitReports*>(pContext)->hWnd;
    if (channel == RESTORE_INFO) {
        ReportInfo(hWnd, TEXT("%s"), pszText);
    } else if (channel == RESTORE_ERROR) {
        ReportError(hWnd, TEXT("%s"), pszText);
    } else {
        wprintf(TEXT("%s"), pszText);
    }
}

void UnitProgress(void* pContext, uint64_t qwDone, uint64_t qwTotal) {
    auto* pUnit = static_cast<UnitReports*>(pContext);
    // Multiplying first keeps the fraction: 16 of 64 sectors give 25. The copies report only after
    // writing a chunk, so qwTotal is not zero here.
    ReportProgress(pUnit->hWnd, &pUnit->nLastPercent, static_cast<int>(qwDone * 100 / qwTotal));
}

void UnitCopyEnd(void* pContext) {
    const auto* pUnit = static_cast<UnitReports*>(pContext);
    if (pUnit->fClearLine && !pUnit->hWnd) wprintf(TEXT("\r                     \r"));
}

}  // namespace

RestoreDisk DeviceRestoreDisk(DiskDevice* pDevice) {
    return RestoreDisk{DiskSectors(pDevice), pDevice->dwSectorsPerTrack, pDevice->dwHeads, pDevice->dwBytesPerSector,
                       DeviceDismount};
}

RestoreReports UnitRestoreReports(UnitReports* pUnit) {
    return RestoreReports{pUnit, UnitText, UnitProgress, UnitCopyEnd};
}

bool ReadBootCodeFile(LPCWSTR pszPath, uint8_t* pbCode) {
    HANDLE h = CreateFileW(pszPath, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    DWORD dwRead = 0;
    BOOL fRead = ReadFile(h, pbCode, BOOT_CODE_BYTES, &dwRead, nullptr);
    CloseHandle(h);
    // ReadFile also succeeds at an early end of file, so the count is what rejects a short file;
    // bytes past BOOT_CODE_BYTES are ignored.
    return fRead && dwRead == BOOT_CODE_BYTES;
}
