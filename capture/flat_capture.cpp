#include "capture/flat_capture.h"

#include <cstdlib>
#include <cstring>

#include "capture/capture_support.h"
#include "capture/image_output.h"
#include "disk/disk_device.h"
#include "disk/disk_volume.h"
#include "disk/transfer_buffer.h"
#include "image/image_header.h"
#include "ondisk/fat_layout.h"
#include "ondisk/le.h"
#include "report/report.h"
#include "settings/disk_settings.h"

namespace {

// One cylinder per request, but never more than this in memory, whatever
// geometry the disk reports.
constexpr uint64_t MAX_TRANSFER_BYTES = 8u * 1024 * 1024;

// Everything one capture holds; released on every path.
struct FlatCapture {
    FlatCapture(HWND hWindow, int nDeviceNumber, LPCWSTR pszImagePath)
        : hWnd(hWindow), nDevice(nDeviceNumber), pszPath(pszImagePath), image(pszImagePath) {}
    FlatCapture(const FlatCapture&) = delete;
    FlatCapture& operator=(const FlatCapture&) = delete;

    HWND hWnd;
    int nDevice;
    LPCWSTR pszPath;
    DWORD dwStart = 0;
    DiskDevice device;
    ImageOutput image;
    char* pszBiosList = nullptr;
    uint8_t header[IMAGE_HEADER_BYTES] = {};
    TransferBuffer buffer;
    uint32_t dwChunkSectors = 0;
    FatVolume volume = {};
    uint8_t mbr[SECTOR_BYTES] = {};
    uint8_t bootSector[SECTOR_BYTES] = {};
    SourceOverlay source;
    DeferredReport failure;

    ~FlatCapture() {
        ReleaseVolume(&volume);
        free(pszBiosList);
    }
};

bool WriteAt(FlatCapture& c, uint64_t qwOffset, const void* pBuffer, DWORD cb) {
    return !IoFailed(StoreWriteAt(c.image.Store(), qwOffset, pBuffer, cb));
}

void BuildPlaceholderHeader(FlatCapture& c) {
    BuildFlatPlaceholderHeader(c.header, c.device.dwBytesPerSector, c.device.dwSectorsPerTrack, c.device.dwHeads,
                               c.device.dwCylinders, c.pszBiosList);
}

// The volume on the unit's disk, as much as the capture must know of it
// before anything changes: its records, that it lies within the whole
// cylinders copied, its BIOS list, and the room its changes will need.
int CheckVolume(FlatCapture& c) {
    c.volume.pDevice = &c.device;
    c.volume.pfnReadSectors = DiskVolumeRead;
    // The engine serves 512-byte sectors, and the changes are laid over the
    // disk's sectors one for one.
    if (c.device.dwBytesPerSector != SECTOR_BYTES || OpenVolume(&c.volume, c.mbr, c.bootSector) != IO_OK) {
        ReportInfo(c.hWnd, TEXT("***ERROR*** Open Volume failed!\n"));
        return FLAT_CAPTURE_RESOURCE;
    }
    // The copy takes whole cylinders: a partition that ends in the part
    // beyond them would lose its tail.
    const uint64_t qwPartitionEnd =
        static_cast<uint64_t>(LeGet32(c.mbr, MBR_PART1_LBA)) + LeGet32(c.mbr, MBR_PART1_SECTORS);
    if (qwPartitionEnd > c.device.dwTotalSectors) {
        ReportError(c.hWnd,
                    TEXT("***ERROR*** The first partition ends past the last whole cylinder (%08lX > %08lX)!\n"),
                    static_cast<DWORD>(qwPartitionEnd), c.device.dwTotalSectors);
        return FLAT_CAPTURE_RESOURCE;
    }
    int nStatus = SETTING_ABSENT;
    c.pszBiosList = ReadBiosListSetting(c.nDevice, &nStatus);
    if (nStatus < 0) {
        // The image would carry the default family list instead of the unit's.
        ReportError(c.hWnd, TEXT("***ERROR*** Couldn't read IMAGE.INI from the disk!\n"));
        return FLAT_CAPTURE_ACCESS;
    }
    if (!ReserveSourceOverlay(&c.volume, &c.source)) {
        ReportInfo(c.hWnd, TEXT("***ERROR*** malloc(%d) failed!\n"), static_cast<int>(c.volume.dwBytesPerCluster));
        return FLAT_CAPTURE_RESOURCE;
    }
    ReleaseVolume(&c.volume);  // read again once the disk is off line
    return FLAT_CAPTURE_OK;
}

// Everything that can refuse the capture before the unit changes: the
// device, the volume, the image file with its placeholder header, the
// transfer buffer.
int Prepare(FlatCapture& c) {
    if (IsPathOnCapturedDisk(c.pszPath)) {
        ReportError(c.hWnd, TEXT("***ERROR*** Failed to open image file (%s) for write!\n"), c.pszPath);
        return FLAT_CAPTURE_ACCESS;
    }
    if (!c.device.Open(c.nDevice)) return FLAT_CAPTURE_ACCESS;
    const int nResult = CheckVolume(c);
    if (nResult != FLAT_CAPTURE_OK) return nResult;

    if (!c.image.Create(FILE_SHARE_READ | FILE_SHARE_WRITE)) {
        ReportError(c.hWnd, TEXT("***ERROR*** Failed to open image file (%s) for write!\n"), c.pszPath);
        return FLAT_CAPTURE_ACCESS;
    }
    BuildPlaceholderHeader(c);
    if (!WriteAt(c, 0, c.header, IMAGE_HEADER_BYTES)) {
        ReportError(c.hWnd, TEXT("***ERROR*** fwrite(pBuffer,%ld,1,ofp) failed!\n"),
                    static_cast<LONG>(IMAGE_HEADER_BYTES));
        return FLAT_CAPTURE_ACCESS;
    }
    ReportInfo(c.hWnd, TEXT("Total sectors to be copied = %08lX (%08lX)\n\n"), c.device.dwTotalSectors,
               c.device.dwTotalSectors);

    const uint64_t qwCylinder = static_cast<uint64_t>(c.device.dwHeads) * c.device.dwSectorsPerTrack;
    const uint64_t qwMaxSectors = MAX_TRANSFER_BYTES / c.device.dwBytesPerSector;
    c.dwChunkSectors = static_cast<uint32_t>(qwCylinder < qwMaxSectors ? qwCylinder : qwMaxSectors);
    if (c.dwChunkSectors == 0) c.dwChunkSectors = 1;
    const DWORD cbBuffer = c.dwChunkSectors * c.device.dwBytesPerSector;
    if (!c.buffer.Allocate(cbBuffer)) {
        ReportInfo(c.hWnd, TEXT("***ERROR*** malloc(%d) failed!\n"), static_cast<int>(cbBuffer));
        return FLAT_CAPTURE_RESOURCE;
    }
    return FLAT_CAPTURE_OK;
}

// With the volume off line: its records read again, the capture date and
// the exclusion laid over them; a failure is kept for after the mount-back.
int ChangeSource(FlatCapture& c, UnitOffline& offline) {
    if (!offline.TakeOffline()) {
        c.failure.Error(TEXT("***ERROR*** Couldn't take the flash disk off line!\n"));
        return FLAT_CAPTURE_RESOURCE;
    }
    if (OpenVolume(&c.volume, c.mbr, c.bootSector) != IO_OK) {
        c.failure.Info(TEXT("***ERROR*** Open Volume failed!\n"));
        return FLAT_CAPTURE_RESOURCE;
    }
    // The capture date: the local time as the source is changed.
    SYSTEMTIME now;
    GetLocalTime(&now);
    switch (ChangeCaptureSource(&c.volume, &c.source, now)) {
        case SOURCE_CHANGED:
            return FLAT_CAPTURE_OK;
        case SOURCE_STAMP_FAILED:
            c.failure.Error(TEXT("***ERROR*** Couldn't read IMAGE.INI from the disk!\n"));
            return FLAT_CAPTURE_ACCESS;
        case SOURCE_EXCLUSION_FAILED:
            break;
    }
    c.failure.Error(TEXT("***ERROR*** Couldn't exclude \\Documents and Settings!\n"));
    return FLAT_CAPTURE_RESOURCE;
}

// The disk, cylinder by cylinder, with the overlay's sectors laid over,
// into the image file; then the data on stable storage.
int CopyDisk(FlatCapture& c) {
    const DWORD dwTotal = c.device.dwTotalSectors;
    const DWORD cbBuffer = c.dwChunkSectors * c.device.dwBytesPerSector;
    int nLastPercent = 0;
    for (DWORD dwNext = 0; dwNext < dwTotal;) {
        const DWORD n = dwTotal - dwNext < c.dwChunkSectors ? dwTotal - dwNext : c.dwChunkSectors;
        if (!c.device.ReadSectors(dwNext, n, c.buffer.Get(), cbBuffer)) {
            c.failure.Info(TEXT("***ERROR*** ReadSectors(%08lX,%04X,...) failed!\n"), dwNext, n);
            return FLAT_CAPTURE_ACCESS;
        }
        ApplyOverlay(c.source.overlay, dwNext, n, c.buffer.Get());
        const DWORD cb = n * c.device.dwBytesPerSector;
        if (!WriteAt(c, IMAGE_HEADER_BYTES + static_cast<uint64_t>(dwNext) * c.device.dwBytesPerSector, c.buffer.Get(),
                     cb)) {
            c.failure.Info(TEXT("***ERROR*** fwrite(pBuffer,1,%ld,ofp) failed!\n"), cb);
            return FLAT_CAPTURE_ACCESS;
        }
        dwNext += n;
        ReportProgress(c.hWnd, &nLastPercent, static_cast<int>(static_cast<uint64_t>(dwNext) * 100 / dwTotal));
    }
    // The data is on stable storage before a header can say it is there.
    if (!c.image.Flush()) {
        c.failure.Info(TEXT("***ERROR*** fwrite(pBuffer,1,%ld,ofp) failed!\n"), cbBuffer);
        return FLAT_CAPTURE_ACCESS;
    }
    return FLAT_CAPTURE_OK;
}

// The header over the placeholder, once every sector is on stable storage;
// then the header too, and the image renamed over its destination.
int WriteFinalHeader(FlatCapture& c) {
    CompleteFlatHeader(c.header, c.device.dwTotalSectors);
    // Back to the start (a write of no bytes reaches it), then the header.
    if (!WriteAt(c, 0, c.header, 0)) {
        ReportError(c.hWnd, TEXT("***ERROR*** fseek(ofp, 0, %d) failed!\n"), 0);
        return FLAT_CAPTURE_ACCESS;
    }
    if (!WriteAt(c, 0, c.header, IMAGE_HEADER_BYTES) || !c.image.Flush() || !c.image.Commit()) {
        ReportError(c.hWnd, TEXT("***ERROR*** fwrite(pBuffer,%ld,1,ofp) failed!\n"),
                    static_cast<LONG>(IMAGE_HEADER_BYTES));
        return FLAT_CAPTURE_ACCESS;
    }
    return FLAT_CAPTURE_OK;
}

}  // namespace

int CaptureFlatImage(HWND hWnd, int nDevice, LPCWSTR pszPath) {
    FlatCapture c(hWnd, nDevice, pszPath);
    c.dwStart = GetTickCount();
    int nResult = Prepare(c);
    if (nResult != FLAT_CAPTURE_OK) return nResult;

    RegFlushKey(HKEY_LOCAL_MACHINE);
    RegFlushKey(HKEY_CURRENT_USER);
    ReportInfo(hWnd, TEXT("\rCapturing the image...\n"));
    ReportInfo(hWnd, TEXT("\r0%% completed."));
    bool fMounted = true;
    {
        UnitOffline offline(&c.device);
        nResult = ChangeSource(c, offline);
        if (nResult == FLAT_CAPTURE_OK) nResult = CopyDisk(c);
        // The volume is on line again before any failure is reported.
        fMounted = offline.BringBack();
    }
    c.failure.Emit(hWnd);
    if (!fMounted) ReportError(hWnd, TEXT("***ERROR*** Couldn't mount the flash disk again!\n"));
    if (nResult != FLAT_CAPTURE_OK) return nResult;

    nResult = WriteFinalHeader(c);
    if (nResult != FLAT_CAPTURE_OK) return nResult;
    // The image is complete; a volume that did not come back keeps the unit
    // from being rebooted as if all were well.
    if (!fMounted) return FLAT_CAPTURE_RESOURCE;
    ReportInfo(hWnd, TEXT("Completed successfully! (%ld seconds)\n\n"), (GetTickCount() - c.dwStart) / 1000);
    return FLAT_CAPTURE_OK;
}
