/*
 * Copies a flat image to a disk in two stages: PlanFlatWrite checks the open file against the
 * device's sector size and count, then WriteFlatData carries out the plan it filled in. Opening,
 * measuring or planning can each end the call before the writing stage is reached. The hooks get
 * the window through a FlatWriteRun passed as their untyped context.
 */
#include "restore/flat_write.h"

#include <cstdint>
#include <cstring>

#include "disk/disk_device.h"
#include "image/image_header.h"
#include "report/options.h"
#include "report/report.h"
#include "restore/flat_plan.h"
#include "restore/image_file.h"
#include "restore/restore_writer.h"
#include "restore/unit_io.h"

namespace {

// Only printed in the message for a failed length query; ImageFile does the seeking.
constexpr int SEEK_END_ORIGIN = 2;

struct FlatWriteRun {
    HWND hWnd;
};

void ReportNotice(void* pContext, LPCWSTR pszText) {
    // Passing the text as an argument keeps a percent sign in it from being read as a format.
    ReportInfo(static_cast<FlatWriteRun*>(pContext)->hWnd, TEXT("%s"), pszText);
}

void ReportSectorCount(void*, uint64_t qwSectors, uint32_t dwTargetSectors) {
    if (dwOptions & OPT_DEBUG) {
        // The cast keeps the low 32 bits, so 0x100000001 sectors would print as 00000001.
        wprintf(TEXT("Total sectors to be copied = %08lX (%08lX)\n\n"), static_cast<DWORD>(qwSectors), dwTargetSectors);
    }
}

}  // namespace

int WriteFlatImage(HWND hWnd, LPCWSTR pszImagePath, int nDevice) {
    DWORD dwStart = GetTickCount();
    DiskDevice device;
    if (!device.Open(nDevice)) return FLAT_ERR_ACCESS;
    const DWORD dwSectorBytes = device.dwBytesPerSector;

    ImageFile file;
    if (!file.Open(pszImagePath)) {
        wprintf(TEXT("***ERROR*** Failed to open image file (%s) for read!\n"), pszImagePath);
        return FLAT_ERR_ACCESS;
    }
    uint64_t qwFileLength = 0;
    if (!file.Length(&qwFileLength)) {
        wprintf(TEXT("***ERROR*** fseek(ifp, 0, %d) failed!\n"), SEEK_END_ORIGIN);
        return FLAT_ERR_ACCESS;
    }
    FlatWriteRun run{hWnd};
    const FlatTarget target{dwSectorBytes, device.dwTotalSectors};
    const FlatPlanHooks hooks{&run, ReportNotice, ReportSectorCount};
    FlatPlan plan;
    FlatRefusal refusal;
    if (!PlanFlatWrite(file.Store(), qwFileLength, target, hooks, &plan, &refusal)) {
        if (refusal.fConsole) {
            wprintf(TEXT("%s"), refusal.pszMessage);
        } else {
            ReportError(hWnd, TEXT("%s"), refusal.pszMessage);
        }
        return refusal.nResult;
    }
    // The writing phases (restore_writer.h) over the flat write's device and file.
    UnitReports unit;
    unit.hWnd = hWnd;
    const int nResult = WriteFlatData(DeviceRestoreDisk(&device), file.Store(), plan, UnitRestoreReports(&unit));
    if (nResult != FLAT_OK) return nResult;

    // Unsigned subtraction survives one wrap of the tick counter: from 0xFFFFFF00 to 0xF00 is 4096
    // ms, printed as 4.
    ReportInfo(hWnd, TEXT("Operation completed successfully in %u seconds!\n"), (GetTickCount() - dwStart) / 1000);
    Sleep(2000);
    return FLAT_OK;
}
