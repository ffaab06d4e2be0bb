#include "restore/restore.h"

#include <cstring>

#include "disk/disk_device.h"
#include "ondisk/fat_layout.h"
#include "report/options.h"
#include "report/report.h"
#include "restore/flat_write.h"
#include "restore/image_file.h"
#include "restore/restore_plan.h"
#include "restore/restore_writer.h"
#include "restore/unit_io.h"
#include "smbios/smbios.h"

namespace {

// Mounts the target's volume again when the restore ends, whether or not it
// was taken off line: on every path but the flat hand-off.
class RemountGuard {
  public:
    explicit RemountGuard(DiskDevice* pDevice) : m_pDevice(pDevice) {}
    ~RemountGuard() { RemountNow(); }
    RemountGuard(const RemountGuard&) = delete;
    RemountGuard& operator=(const RemountGuard&) = delete;

    // Mounts now (the end of a successful restore); its outcome is not examined.
    void RemountNow() {
        if (m_pDevice) (void)m_pDevice->Remount();
        m_pDevice = nullptr;
    }
    // Leaves the volume as it is: the flat write took over.
    void Dismiss() { m_pDevice = nullptr; }

  private:
    DiskDevice* m_pDevice;
};

// The record of one restore.
struct RestoreRun {
    HWND hWnd;
    DiskDevice* pDevice;
    ImageFile* pFile;
    RestorePlan plan;
};

void ReportNotice(void* pContext, LPCWSTR pszText) {
    ReportInfo(static_cast<RestoreRun*>(pContext)->hWnd, TEXT("%s"), pszText);
}

bool AdmitsUnit(void* pContext, char* pszTargetBios) {
    return CheckBiosCompatibility(static_cast<RestoreRun*>(pContext)->hWnd, pszTargetBios);
}

// Opens the image and runs every check of the plan; a refusal is reported
// (its detail line on standard output first).
PlanResult PlanFromImage(RestoreRun& run, LPCWSTR pszImagePath) {
    if (!run.pFile->Open(pszImagePath)) {
        ReportError(run.hWnd, TEXT("***ERROR*** Failed to open image file (%s) for read!\n"), pszImagePath);
        return PLAN_REFUSED;
    }
    uint64_t qwFileLength = 0;
    if (!run.pFile->Length(&qwFileLength)) {
        ReportError(run.hWnd, TEXT("***ERROR*** Image file operation error\r\n"));
        return PLAN_REFUSED;
    }
    const DiskDevice& device = *run.pDevice;
    const RestoreTarget target{device.dwSectorsPerTrack, device.dwHeads, device.dwCylinders, device.dwBytesPerSector};
    const PlanHooks hooks{&run, ReportNotice, (dwOptions & OPT_SKIP_PLATFORM_CHECK) ? nullptr : AdmitsUnit};
    RestoreRefusal refusal;
    const PlanResult result = PlanRestore(run.pFile->Store(), qwFileLength, target, hooks, &run.plan, &refusal);
    if (result == PLAN_REFUSED) {
        if (refusal.szDetail[0]) wprintf(TEXT("%s"), refusal.szDetail);
        ReportError(run.hWnd, TEXT("%s"), refusal.pszMessage);
    }
    return result;
}

// The writing phases (restore_writer.h) over the restore's device and file.
bool WriteCompactImage(RestoreRun& run, LPCWSTR pszMbrCode, LPCWSTR pszPbrCode) {
    UnitReports unit;
    unit.hWnd = run.hWnd;
    unit.fClearLine = true;
    RestoreWriteOptions options;
    options.pszMbrCode = pszMbrCode;
    options.pszPbrCode = pszPbrCode;
    options.pfnReadBootCode = ReadBootCodeFile;
    options.pfnTickCount = [] { return static_cast<uint32_t>(GetTickCount()); };
    return WriteRestore(DeviceRestoreDisk(run.pDevice), run.pFile->Store(), run.plan, options,
                        UnitRestoreReports(&unit));
}

}  // namespace

int RestoreCompactImage(HWND hWnd, LPCWSTR pszImagePath, int nDevice, LPCWSTR pszMbrCode, LPCWSTR pszPbrCode) {
    const DWORD dwStart = GetTickCount();
    DiskDevice device;
    if (!device.Open(nDevice)) {
        ReportError(hWnd, TEXT("ERROR: The target device could not be accessed."));
        return RESTORE_FAILED;
    }
    if (device.dwCylinders == 0 && device.dwHeads == 0 && device.dwSectorsPerTrack == 0) device.FixupCHS();
    // Released in reverse order on every path: the image file, then the
    // remount, then the device.
    RemountGuard remount(&device);
    ImageFile file;
    RestoreRun run{hWnd, &device, &file, {}};

    const PlanResult result = PlanFromImage(run, pszImagePath);
    if (result == PLAN_REFUSED) return RESTORE_FAILED;
    if (result == PLAN_FLAT) {
        // The device stays open until the flat write is done; no remount.
        remount.Dismiss();
        file.Close();
        const int nResult = WriteFlatImage(hWnd, pszImagePath, nDevice);
        device.Close();
        return nResult;
    }
    if (!WriteCompactImage(run, pszMbrCode, pszPbrCode)) return RESTORE_FAILED;
    remount.RemountNow();
    ReportInfo(hWnd, TEXT("Completed successfully! (%ld seconds)\r\n"), (GetTickCount() - dwStart) / 1000);
    Sleep(2000);
    return RESTORE_OK;
}
