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
#include "smbios/smbios.h"

namespace {

bool LoadBootCode(LPCWSTR pszPath, uint8_t (&code)[SECTOR_BYTES]) {
    HANDLE h = CreateFileW(pszPath, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    DWORD dwRead = 0;
    BOOL fRead = ReadFile(h, code, SECTOR_BYTES, &dwRead, nullptr);
    CloseHandle(h);
    return fRead && dwRead == SECTOR_BYTES;
}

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
    const PlanResult result = PlanRestore(FileImageSource(run.pFile, qwFileLength), target, hooks, &run.plan, &refusal);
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
    return WriteRestore(DeviceRestoreDisk(run.pDevice), FileRestoreReader(run.pFile), run.plan, options,
                        UnitRestoreReports(&unit));
}

}  // namespace

bool LoadMbrBootCode(uint8_t* pNewMbr, LPCWSTR pszPath) {
    uint8_t code[SECTOR_BYTES];
    if (!LoadBootCode(pszPath, code)) return false;
    // The boot code and the disk signature area; the partition table and
    // the signature stay.
    memcpy(pNewMbr, code, MBR_BOOT_CODE_BYTES);
    return true;
}

bool LoadPbrBootCode(uint8_t* pNewPbr, LPCWSTR pszPath) {
    uint8_t code[SECTOR_BYTES];
    if (!LoadBootCode(pszPath, code)) return false;
    // The jump and the boot code; name, BPB and signature stay.
    memcpy(pNewPbr, code, BS_JUMP_BYTES);
    memcpy(pNewPbr + BS_CODE_START, code + BS_CODE_START, BOOT_SIG_OFFSET - BS_CODE_START);
    return true;
}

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
