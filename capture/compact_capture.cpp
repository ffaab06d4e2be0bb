#include "capture/compact_capture.h"

#include <cstring>
#include <memory>
#include <new>

#include "capture/capture_support.h"
#include "capture/compact_copy.h"
#include "disk/disk_device.h"
#include "disk_volume/disk_volume.h"
#include "fat/fat_check.h"
#include "fat/fat_walker.h"
#include "image/image_header.h"
#include "ondisk/le.h"
#include "report/options.h"
#include "report/report.h"

namespace {

constexpr WORD MBR_TEMPLATE_ID = 105;
const WCHAR szCopyFailed[] = TEXT("ERROR: An error occurred, copy failed...\r\n");

// The image file, closed (and deleted unless kept) when the capture ends.
class ImageOutput {
  public:
    explicit ImageOutput(LPCWSTR pszPath) : m_pszPath(pszPath) {}
    ~ImageOutput() {
        Close();
        if (m_fDelete) DeleteFileW(m_pszPath);
    }
    ImageOutput(const ImageOutput&) = delete;
    ImageOutput& operator=(const ImageOutput&) = delete;

    bool Create() {
        m_hFile = CreateFileW(m_pszPath, GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                              nullptr);
        return m_hFile != INVALID_HANDLE_VALUE;
    }
    bool Close() {
        if (m_hFile == INVALID_HANDLE_VALUE) return true;
        const BOOL fClosed = CloseHandle(m_hFile);
        m_hFile = INVALID_HANDLE_VALUE;
        return fClosed != FALSE;
    }
    // From now on the file goes when the capture ends, unless Keep follows.
    void DeleteAtEnd() { m_fDelete = true; }
    void Keep() { m_fDelete = false; }
    // The image volume's sink over this file.
    ImageSink* Sink() { return &m_sink; }

  private:
    static int Write(void* pContext, uint64_t qwOffset, const void* pBuffer, uint32_t cb) {
        HANDLE hFile = static_cast<ImageOutput*>(pContext)->m_hFile;
        LONG lHigh = static_cast<LONG>(qwOffset >> 32);
        SetLastError(ERROR_SUCCESS);
        const DWORD dwLow = SetFilePointer(hFile, static_cast<LONG>(qwOffset & 0xFFFFFFFFu), &lHigh, FILE_BEGIN);
        if (dwLow == INVALID_SET_FILE_POINTER && GetLastError() != ERROR_SUCCESS) return -1;
        DWORD dwWritten = 0;
        return WriteFile(hFile, pBuffer, cb, &dwWritten, nullptr) && dwWritten == cb ? 0 : -1;
    }
    static int Length(void* pContext, uint64_t* pqwLength) {
        HANDLE hFile = static_cast<ImageOutput*>(pContext)->m_hFile;
        LONG lHigh = 0;
        SetLastError(ERROR_SUCCESS);
        const DWORD dwLow = SetFilePointer(hFile, 0, &lHigh, FILE_END);
        if (dwLow == INVALID_SET_FILE_POINTER && GetLastError() != ERROR_SUCCESS) return -1;
        *pqwLength = (static_cast<uint64_t>(static_cast<DWORD>(lHigh)) << 32) | dwLow;
        return 0;
    }

    ImageSink m_sink{this, Write, Length};
    LPCWSTR m_pszPath;
    HANDLE m_hFile = INVALID_HANDLE_VALUE;
    bool m_fDelete = false;
};

// Everything that can refuse the capture before the unit changes: the
// device, the source volume (sound, and laid out so that its FAT lies
// behind the image's boot record), the image file, the MBR template and
// every buffer. Reports the refusal; true when the capture can go on.
bool Prepare(HWND hWnd, int nDevice, LPCWSTR pszPath, DiskDevice* pDevice, CopyContext* pContext, ImageOutput* pImage) {
    if (IsPathOnCapturedDisk(pszPath)) {
        ReportError(hWnd, TEXT("***ERROR*** Couldn't open target PLX file...\r\n"));
        return false;
    }
    if (!pDevice->Open(nDevice)) {
        ReportError(hWnd, TEXT("ERROR: The target device could not be accessed."));
        return false;
    }
    CopyContext& c = *pContext;
    c.hWnd = hWnd;
    if (hWnd) {
        SendMessageW(hWnd, WM_IMG_MESSAGE, 0,
                     reinterpret_cast<LPARAM>(TEXT("Copying volume to PLX file, one moment please...")));
    }
    c.source.pDevice = pDevice;
    c.source.pfnReadSectors = DiskVolumeRead;
    c.source.pfnWriteSectors = DiskVolumeWrite;
    if (OpenVolume(&c.source, c.sourceMbr, c.sourceBootSector) != 0) {
        ReportError(hWnd, TEXT("***ERROR*** Couldn't mount source volume...\r\n"));
        return false;
    }
    if (c.source.wFatStart <= IMAGE_BOOT_RECORD_SECTOR) {
        ReportError(hWnd,
                    TEXT("***ERROR*** The source volume's FAT starts at sector %u, inside the image's boot area!\r\n"),
                    static_cast<UINT>(c.source.wFatStart));
        return false;
    }
    ReportInfo(hWnd, TEXT("Sizing the source volume...\r\n"));
    if (CheckCompactSource(&c) != COMPACT_SOURCE_OK) {
        ReportError(hWnd, TEXT("***ERROR*** The source volume is damaged (a cluster chain is broken or shared)!\r\n"));
        return false;
    }
    if (!pImage->Create()) {
        ReportError(hWnd, TEXT("***ERROR*** Couldn't open target PLX file...\r\n"));
        return false;
    }
    HRSRC hTemplate = FindResourceW(hInstance, MAKEINTRESOURCE(MBR_TEMPLATE_ID), TEXT("Binary"));
    HGLOBAL hLoaded = hTemplate ? LoadResource(hInstance, hTemplate) : nullptr;
    const void* pTemplate = hLoaded ? LockResource(hLoaded) : nullptr;
    if (pTemplate == nullptr || SizeofResource(hInstance, hTemplate) < SECTOR_BYTES) {
        DebugTrace(1, TEXT("***ERROR*** The MBR template (resource %u) is missing!\n"),
                   static_cast<UINT>(MBR_TEMPLATE_ID));
        return false;
    }
    memcpy(c.imageMbr, pTemplate, SECTOR_BYTES);
    memcpy(c.imageBootSector, c.sourceBootSector, SECTOR_BYTES);
    LPCWSTR pszFailure = nullptr;
    if (!SetUpImageVolume(&c, c.source, pImage->Sink(), &pszFailure)) {
        ReportError(hWnd, TEXT("%s"), pszFailure);
        return false;
    }
    return true;
}

// With the unit changed: off line, the FAT and root directory read again
// (the stamp and the flush changed them), the folder excluded, the tree
// sized on what is left, then the copy walk. The failure is kept in
// *pFailure for after the undo.
bool CopyVolume(CopyContext* pContext, UnitChanges* pChanges, DeferredReport* pFailure) {
    CopyContext& c = *pContext;
    if (!pChanges->Dismount()) {
        pFailure->Error(TEXT("***ERROR*** Couldn't take the flash disk off line!\r\n"));
        return false;
    }
    if (ReloadVolume(&c.source) != 0) {
        pFailure->Error(szCopyFailed);
        return false;
    }
    if (pChanges->ExcludeFolder(&c.source) != 0) {
        pFailure->Error(TEXT("***ERROR*** Couldn't exclude \\Documents and Settings!\r\n"));
        return false;
    }
    if (CopyVolumeTree(&c) != 0) {
        pFailure->Error(szCopyFailed);
        return false;
    }
    return true;
}

// The image's MBR, boot record, both FATs and root directory, then the
// header with the device's geometry; every write and the close checked.
bool FinishImage(CopyContext& c, const DiskDevice& device, const char* pszBiosList, ImageOutput* pImage) {
    const CompactHeaderFields fields{static_cast<uint16_t>(device.dwSectorsPerTrack),
                                     static_cast<uint16_t>(device.dwHeads),
                                     device.dwCylinders - 1,
                                     pszBiosList,
                                     nullptr,
                                     false};
    return FinishCompactImage(&c, fields, pImage->Sink()) && pImage->Close();
}

}  // namespace

int CaptureCompactImage(HWND hWnd, int nDevice, const char* pszBiosList, LPCWSTR pszPath) {
    DiskDevice device;
    ImageOutput image(pszPath);
    std::unique_ptr<CopyContext> pContext(new (std::nothrow) CopyContext);
    if (!pContext) {
        ReportError(hWnd, TEXT("ERROR: Couldn't allocate internal copy structure...\r\n"));
        return COMPACT_CAPTURE_FAILED;
    }
    // A refusal before the copy leaves at most an empty image file.
    if (!Prepare(hWnd, nDevice, pszPath, &device, pContext.get(), &image)) return COMPACT_CAPTURE_FAILED;

    image.DeleteAtEnd();
    DeferredReport failure;
    UnitChanges changes(&device);
    changes.StampDate();
    RegFlushKey(HKEY_LOCAL_MACHINE);
    RegFlushKey(HKEY_CURRENT_USER);
    ReportInfo(hWnd, TEXT("Copying folder and data areas...\r\n"));
    bool fCopied = CopyVolume(pContext.get(), &changes, &failure);
    // The unit is put back before any failure is reported.
    const unsigned uUndoFailures = changes.Undo();
    failure.Emit(hWnd);
    UnitChanges::ReportUndoFailures(hWnd, uUndoFailures);
    if (!fCopied || uUndoFailures != UnitChanges::UNDO_OK) return COMPACT_CAPTURE_FAILED;

    if (hWnd) {
        SendMessageW(hWnd, WM_IMG_PROGRESS, 100, 0);
    } else {
        wprintf(TEXT("\r100%% completed.\r\n"));
    }
    if (!FinishImage(*pContext, device, pszBiosList, &image)) {
        ReportError(hWnd, szCopyFailed);
        return COMPACT_CAPTURE_FAILED;
    }
    image.Keep();
    return COMPACT_CAPTURE_OK;
}
