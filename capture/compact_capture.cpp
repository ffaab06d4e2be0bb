#include "capture/compact_capture.h"

#include <cstring>
#include <memory>
#include <new>

#include "capture/capture_support.h"
#include "capture/compact_copy.h"
#include "capture/image_output.h"
#include "disk/disk_device.h"
#include "disk/disk_volume.h"
#include "image/image_header.h"
#include "ondisk/le.h"
#include "report/options.h"
#include "report/report.h"
#include "resources/mbr_template.h"

namespace {

const WCHAR szCopyFailed[] = TEXT("ERROR: An error occurred, copy failed...\r\n");

// The copy's percentage to the window (WM_IMG_PROGRESS) or the console,
// when it rises.
void ReportCopyProgress(CopyContext* pContext, int nPercent) {
    ReportProgress(pContext->hWnd, &pContext->nLastPercent, nPercent);
}

// Everything one capture holds; released on every path.
struct CompactCapture {
    CompactCapture(HWND hWindow, int nDeviceNumber, const char* pszList, LPCWSTR pszImagePath)
        : hWnd(hWindow), nDevice(nDeviceNumber), pszBiosList(pszList), pszPath(pszImagePath), image(pszImagePath) {}
    CompactCapture(const CompactCapture&) = delete;
    CompactCapture& operator=(const CompactCapture&) = delete;

    HWND hWnd;
    int nDevice;
    const char* pszBiosList;
    LPCWSTR pszPath;
    DiskDevice device;
    ImageOutput image;
    ByteStore sink = image.Store();  // the image volume's sink: the image file
    std::unique_ptr<CopyContext> pContext;
    SourceOverlay source;
    DeferredReport failure;
};

// What refuses a source, in the capture's words.
bool ReportSourceRefusal(HWND hWnd, CompactSourceResult result, const FatVolume& source) {
    switch (result) {
        case COMPACT_SOURCE_OK:
            return true;
        case COMPACT_SOURCE_FAT_IN_BOOT_AREA:
            ReportError(
                hWnd,
                TEXT("***ERROR*** The source volume's FAT starts at sector %u, inside the image's boot area!\r\n"),
                static_cast<UINT>(source.wFatStart));
            return false;
        case COMPACT_SOURCE_UNREADABLE:
            ReportError(hWnd, TEXT("***ERROR*** A sector of the source volume could not be read!\r\n"));
            return false;
        case COMPACT_SOURCE_TOO_DEEP:
            ReportError(hWnd, TEXT("***ERROR*** The source volume's folders lie more than 512 folders deep!\r\n"));
            return false;
        case COMPACT_SOURCE_NO_MEMORY:
            ReportError(hWnd, TEXT("ERROR: Couldn't allocate internal copy structure...\r\n"));
            return false;
        case COMPACT_SOURCE_DAMAGED:
            break;
    }
    ReportError(hWnd, TEXT("***ERROR*** The source volume is damaged (a cluster chain is broken or shared)!\r\n"));
    return false;
}

// The source volume on the unit's disk, checked before anything changes:
// it opens, its FAT lies behind the image's boot record, its tree is sound,
// and the room its changes need is had.
bool CheckSource(CompactCapture& cc) {
    CopyContext& c = *cc.pContext;
    c.hWnd = cc.hWnd;
    c.pfnProgress = ReportCopyProgress;
    if (cc.hWnd) {
        SendMessageW(cc.hWnd, WM_IMG_MESSAGE, 0,
                     reinterpret_cast<LPARAM>(TEXT("Copying volume to PLX file, one moment please...")));
    }
    c.source.pDevice = &cc.device;
    c.source.pfnReadSectors = DiskVolumeRead;
    if (cc.device.dwBytesPerSector != SECTOR_BYTES || OpenVolume(&c.source, c.sourceMbr, c.sourceBootSector) != IO_OK) {
        ReportError(cc.hWnd, TEXT("***ERROR*** Couldn't mount source volume...\r\n"));
        return false;
    }
    ReportInfo(cc.hWnd, TEXT("Sizing the source volume...\r\n"));
    if (!ReportSourceRefusal(cc.hWnd, CheckCompactSource(&c), c.source)) return false;
    if (!ReserveSourceOverlay(&c.source, &cc.source)) {
        ReportError(cc.hWnd, TEXT("ERROR: Couldn't allocate internal copy structure...\r\n"));
        return false;
    }
    return true;
}

// Everything that can refuse the capture before the unit changes: the
// device, the source volume, the image file, the MBR template and every
// buffer. Reports the refusal; true when the capture can go on.
bool Prepare(CompactCapture& cc) {
    if (IsPathOnCapturedDisk(cc.pszPath)) {
        ReportError(cc.hWnd, TEXT("***ERROR*** Couldn't open target PLX file...\r\n"));
        return false;
    }
    if (!cc.device.Open(cc.nDevice)) {
        ReportError(cc.hWnd, TEXT("ERROR: The target device could not be accessed."));
        return false;
    }
    if (!CheckSource(cc)) return false;
    if (!cc.image.Create(0)) {
        ReportError(cc.hWnd, TEXT("***ERROR*** Couldn't open target PLX file...\r\n"));
        return false;
    }
    // From here a failure deletes what the capture wrote.
    cc.image.DeleteOnFailure();
    CopyContext& c = *cc.pContext;
    if (!LoadMbrTemplate(hInstance, c.imageMbr)) {
        DebugTrace(1, TEXT("***ERROR*** The MBR template (resource %u) is missing!\n"),
                   static_cast<UINT>(IDR_MBR_TEMPLATE));
        return false;
    }
    memcpy(c.imageBootSector, c.sourceBootSector, SECTOR_BYTES);
    LPCWSTR pszFailure = nullptr;
    if (!SetUpImageVolume(&c, c.source, &cc.sink, &pszFailure)) {
        ReportError(cc.hWnd, TEXT("%s"), pszFailure);
        return false;
    }
    return true;
}

// With the volume off line: its FAT and root directory read again, the
// capture date and the exclusion laid over them in the overlay, then the
// copy walk, which sizes the tree on what is left. The failure is kept for
// after the mount-back.
bool CopyVolume(CompactCapture& cc, UnitOffline& offline) {
    CopyContext& c = *cc.pContext;
    if (!offline.TakeOffline()) {
        cc.failure.Error(TEXT("***ERROR*** Couldn't take the flash disk off line!\r\n"));
        return false;
    }
    if (ReloadVolume(&c.source) != IO_OK) {
        cc.failure.Error(szCopyFailed);
        return false;
    }
    // The capture date: the local time as the source is changed.
    SYSTEMTIME now;
    GetLocalTime(&now);
    switch (ChangeCaptureSource(&c.source, &cc.source, now)) {
        case SOURCE_CHANGED:
            break;
        case SOURCE_STAMP_FAILED:
            cc.failure.Error(TEXT("***ERROR*** Couldn't read IMAGE.INI from the disk!\r\n"));
            return false;
        case SOURCE_EXCLUSION_FAILED:
            cc.failure.Error(TEXT("***ERROR*** Couldn't exclude \\Documents and Settings!\r\n"));
            return false;
    }
    const int nCopied = CopyVolumeTree(&c);
    if (nCopied != IO_OK) {
        DebugTrace(1, TEXT("***ERROR*** The copy failed (cause %d)!\n"), nCopied);
        cc.failure.Error(szCopyFailed);
        return false;
    }
    return true;
}

// The image's MBR, boot record, both FATs and root directory, then the
// header with the device's geometry, each on stable storage, and the image
// renamed over its destination.
bool FinishImage(CompactCapture& cc) {
    const CompactHeaderFields fields{static_cast<uint16_t>(cc.device.dwSectorsPerTrack),
                                     static_cast<uint16_t>(cc.device.dwHeads),
                                     cc.device.dwCylinders - 1,
                                     cc.pszBiosList,
                                     nullptr,
                                     false};
    return FinishCompactImage(cc.pContext.get(), fields, &cc.sink) && cc.image.Commit();
}

}  // namespace

int CaptureCompactImage(HWND hWnd, int nDevice, const char* pszBiosList, LPCWSTR pszPath) {
    CompactCapture cc(hWnd, nDevice, pszBiosList, pszPath);
    cc.pContext.reset(new (std::nothrow) CopyContext);
    if (!cc.pContext) {
        ReportError(hWnd, TEXT("ERROR: Couldn't allocate internal copy structure...\r\n"));
        return COMPACT_CAPTURE_FAILED;
    }
    if (!Prepare(cc)) return COMPACT_CAPTURE_FAILED;

    RegFlushKey(HKEY_LOCAL_MACHINE);
    RegFlushKey(HKEY_CURRENT_USER);
    ReportInfo(hWnd, TEXT("Copying folder and data areas...\r\n"));
    bool fCopied = false;
    bool fMounted = true;
    {
        UnitOffline offline(&cc.device);
        fCopied = CopyVolume(cc, offline);
        // The volume is on line again before any failure is reported.
        fMounted = offline.BringBack();
    }
    cc.failure.Emit(hWnd);
    if (!fMounted) ReportError(hWnd, TEXT("***ERROR*** Couldn't mount the flash disk again!\r\n"));
    if (!fCopied) return COMPACT_CAPTURE_FAILED;

    // 100 % once: the copy's own progress may have reached it already.
    if (cc.pContext->nLastPercent < 100) {
        if (hWnd) {
            SendMessageW(hWnd, WM_IMG_PROGRESS, 100, 0);
        } else {
            wprintf(TEXT("\r100%% completed."));
        }
    }
    if (!hWnd) wprintf(TEXT("\r\n"));
    if (!FinishImage(cc)) {
        ReportError(hWnd, szCopyFailed);
        return COMPACT_CAPTURE_FAILED;
    }
    // The image is complete; a volume that did not come back keeps the unit
    // from being rebooted as if all were well.
    return fMounted ? COMPACT_CAPTURE_OK : COMPACT_CAPTURE_FAILED;
}
