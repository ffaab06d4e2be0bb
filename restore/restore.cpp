#include "restore/restore.h"

#include <cstring>

#include "disk/disk_device.h"
#include "disk/transfer_buffer.h"
#include "ondisk/fat_layout.h"
#include "ondisk/le.h"
#include "report/options.h"
#include "report/report.h"
#include "restore/fixup.h"
#include "restore/flat_write.h"
#include "restore/image_file.h"
#include "restore/restore_layout.h"
#include "restore/restore_plan.h"
#include "smbios/smbios.h"

namespace {

constexpr uint32_t COPY_CHUNK_SECTORS = 16;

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

// The record the phases of one restore share. Each phase reports its own
// failure and returns false.
struct RestoreRun {
    HWND hWnd;
    DiskDevice* pDevice;
    ImageFile* pFile;
    RestorePlan plan;
    uint8_t newMbr[SECTOR_BYTES];
    uint8_t newPbr[SECTOR_BYTES];
    // One work buffer: the boot record with its reserved sectors, then the
    // transfer buffer of the copy, then the FAT table.
    TransferBuffer work;
    uint32_t cbWork;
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

// Builds the new MBR and boot record, loads the boot-code files and obtains
// the work buffer: the last steps that can refuse, all before any write.
bool PrepareWrites(RestoreRun& run, LPCWSTR pszMbrCode, LPCWSTR pszPbrCode) {
    const DiskDevice& device = *run.pDevice;
    const RestoreLayout& layout = run.plan.layout;
    memcpy(run.newMbr, run.plan.imageMbr, SECTOR_BYTES);
    SetRestoreMbrEntry(run.newMbr, layout, device.dwSectorsPerTrack, device.dwHeads, pszMbrCode != nullptr);
    if (pszMbrCode && !LoadMbrBootCode(run.newMbr, pszMbrCode)) {
        ReportError(run.hWnd, TEXT("***ERROR*** Couldn't read MBR code block from file.\n"));
        return false;
    }
    memcpy(run.newPbr, run.plan.imagePbr, SECTOR_BYTES);
    SetRestorePbrFields(run.newPbr, layout, device.dwSectorsPerTrack, device.dwHeads, GetTickCount());
    const uint32_t dwWorkSectors =
        2u * layout.wFatSectors > COPY_CHUNK_SECTORS ? 2u * layout.wFatSectors : COPY_CHUNK_SECTORS;
    run.cbWork = dwWorkSectors * device.dwBytesPerSector;
    if (!run.work.Allocate(run.cbWork)) {
        ReportError(run.hWnd, TEXT("***ERROR*** fatal allocation error!\r\n"));
        return false;
    }
    memset(run.work.Get(), 0, run.cbWork);
    if (pszPbrCode && !LoadPbrBootCode(run.newPbr, pszPbrCode)) {
        ReportError(run.hWnd, TEXT("***ERROR*** Couldn't read BOOTSECTOR code block from file.\n"));
        return false;
    }
    return true;
}

// Takes the volume off line and clears sector 0, so that until the new MBR
// is written last no partition table on the disk describes what is being
// written; then the boot record with its zero-filled reserved sectors.
bool WriteBootArea(RestoreRun& run) {
    DiskDevice& device = *run.pDevice;
    (void)device.Dismount();
    memset(run.work.Get(), 0, run.cbWork);
    // The cleared sector reaches stable storage before anything else does.
    if (!device.WriteSectors(0, 1, run.work.Get(), SECTOR_BYTES) || !device.Flush()) {
        ReportError(run.hWnd, TEXT("***ERROR*** Couldn't write MBR to disk.\n"));
        return false;
    }
    const uint32_t dwReserved = run.plan.layout.dwReservedSectors;
    memcpy(run.work.Get(), run.newPbr, SECTOR_BYTES);
    if (!device.WriteSectors(device.dwSectorsPerTrack, dwReserved, run.work.Get(),
                             device.dwBytesPerSector * dwReserved)) {
        ReportError(run.hWnd, TEXT("***ERROR*** Couldn't write PBR to target disk.\n"));
        return false;
    }
    return true;
}

// Copies the image's root directory and data area onto the target in
// 16-sector chunks, with progress.
bool CopyAreas(RestoreRun& run) {
    DiskDevice& device = *run.pDevice;
    const RestorePlan& plan = run.plan;
    ReportInfo(run.hWnd, TEXT("Extracting the image..."));
    if (!run.pFile->Seek(plan.qwRootOffset)) {
        ReportError(run.hWnd, TEXT("***ERROR*** Image file operation error\r\n"));
        return false;
    }
    ReportInfo(run.hWnd, TEXT("Copying folder and data areas....\r\n"));
    uint64_t qwCopied = 0;
    int nLastPercent = 0;
    while (qwCopied < plan.qwCopySectors) {
        const uint64_t qwLeft = plan.qwCopySectors - qwCopied;
        const uint32_t n = qwLeft < COPY_CHUNK_SECTORS ? static_cast<uint32_t>(qwLeft) : COPY_CHUNK_SECTORS;
        if (!run.pFile->Read(run.work.Get(), static_cast<size_t>(n) * plan.dwImageSectorBytes)) {
            ReportError(run.hWnd, TEXT("***ERROR*** error while reading data area from IMG file....\n"));
            return false;
        }
        if (!device.WriteSectors(static_cast<DWORD>(plan.layout.dwRoot + qwCopied), n, run.work.Get(),
                                 n * device.dwBytesPerSector)) {
            ReportError(run.hWnd, TEXT("***ERROR*** error while writing data to target disk....\n"));
            return false;
        }
        qwCopied += n;
        ReportProgress(run.hWnd, &nLastPercent, static_cast<int>(qwCopied * 100 / plan.qwCopySectors));
    }
    if (!run.hWnd) wprintf(TEXT("\r                     \r"));
    return true;
}

// Renumbers the copied tree for the target's cluster size, lays the chains
// into the work buffer and writes both FAT copies.
bool RebuildFat(RestoreRun& run) {
    DiskDevice& device = *run.pDevice;
    const RestoreLayout& layout = run.plan.layout;
    memset(run.work.Get(), 0, run.cbWork);
    LePut16(run.work.Get(), 0, FAT_MEDIA_ENTRY);
    LePut16(run.work.Get(), 2, FAT_EOC);
    ReportInfo(run.hWnd, TEXT("Post-processing allocation structures...."));
    // The FAT table: the first FAT's entries, bounded by the data area.
    FatTable fat{run.work.Get(), layout.wFatSectors * (device.dwBytesPerSector / 2)};
    const uint32_t dwDataSectors = layout.dwTotalSectors - layout.dwData;
    FixupGeometry geometry{run.plan.imagePbr, run.newPbr, layout.dwData, dwDataSectors, dwDataSectors};
    if (FixupDirectory(&device, geometry, &fat, layout.dwRoot, layout.dwRootSectors) != 0) {
        ReportError(run.hWnd, TEXT("***ERROR*** error while updating FATs and directories....\n"));
        return false;
    }
    if (!device.WriteSectors(layout.dwFat1, layout.wFatSectors, run.work.Get(), run.cbWork) ||
        !device.WriteSectors(layout.dwFat1 + layout.wFatSectors, layout.wFatSectors, run.work.Get(), run.cbWork)) {
        ReportError(run.hWnd, TEXT("***ERROR*** While writing fixed up FAT"));
        return false;
    }
    return true;
}

// Everything else on stable storage, then the new MBR, then that too: a disk
// stopped at any moment before carries no partition table.
bool WriteMbrLast(RestoreRun& run) {
    DiskDevice& device = *run.pDevice;
    if (!device.Flush()) {
        ReportError(run.hWnd, TEXT("***ERROR*** While writing fixed up FAT"));
        return false;
    }
    if (!device.WriteSectors(0, 1, run.newMbr, SECTOR_BYTES) || !device.Flush()) {
        ReportError(run.hWnd, TEXT("***ERROR*** Couldn't write MBR to disk.\n"));
        return false;
    }
    return true;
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
    // Released in reverse order on every path: the work buffer, the image
    // file, then the remount, then the device.
    RemountGuard remount(&device);
    ImageFile file;
    RestoreRun run{hWnd, &device, &file, {}, {}, {}, {}, 0};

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
    if (!PrepareWrites(run, pszMbrCode, pszPbrCode) || !WriteBootArea(run) || !CopyAreas(run) || !RebuildFat(run) ||
        !WriteMbrLast(run)) {
        return RESTORE_FAILED;
    }
    remount.RemountNow();
    ReportInfo(hWnd, TEXT("Completed successfully! (%ld seconds)\r\n"), (GetTickCount() - dwStart) / 1000);
    Sleep(2000);
    return RESTORE_OK;
}
