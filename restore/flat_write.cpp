#include "restore/flat_write.h"

#include <cstdint>
#include <cstring>

#include "disk/disk_device.h"
#include "disk/transfer_buffer.h"
#include "image/image_header.h"
#include "report/options.h"
#include "report/report.h"
#include "restore/flat_plan.h"
#include "restore/image_file.h"

namespace {

// The copy moves 16 KiB per file read and per device write.
constexpr DWORD TRANSFER_BYTES = 16384;
constexpr int SEEK_END_ORIGIN = 2;

struct FlatWriteRun {
    HWND hWnd;
};

void ReportNotice(void* pContext, LPCWSTR pszText) {
    ReportInfo(static_cast<FlatWriteRun*>(pContext)->hWnd, TEXT("%s"), pszText);
}

void ReportSectorCount(void*, uint64_t qwSectors, uint32_t dwTargetSectors) {
    if (dwOptions & OPT_DEBUG) {
        wprintf(TEXT("Total sectors to be copied = %08lX (%08lX)\n\n"), static_cast<DWORD>(qwSectors), dwTargetSectors);
    }
}

// Copies the image's sectors onto the disk in chunks, with progress. The
// image's sector 0 is kept in pSector0 and written as zeros, and that first
// chunk is put on stable storage before any other: until the last write no
// partition table on the disk describes what is being written.
bool CopySectors(HWND hWnd, ImageFile& file, DiskDevice& device, const TransferBuffer& buffer, DWORD dwChunkSectors,
                 uint64_t qwSectorCount, uint8_t* pSector0) {
    const DWORD dwSectorBytes = device.dwBytesPerSector;
    DWORD dwNext = 0;
    uint64_t qwLeft = qwSectorCount;
    int nLastPercent = 0;
    while (qwLeft != 0) {
        DWORD n = qwLeft < dwChunkSectors ? static_cast<DWORD>(qwLeft) : dwChunkSectors;
        if (!file.Read(buffer.Get(), static_cast<size_t>(n) * dwSectorBytes)) {
            wprintf(TEXT("***ERROR*** Error reading the IMG file!\n"));
            return false;
        }
        const bool fFirst = dwNext == 0;
        if (fFirst) {
            memcpy(pSector0, buffer.Get(), dwSectorBytes);
            memset(buffer.Get(), 0, dwSectorBytes);
        }
        if (!device.WriteSectors(dwNext, n, buffer.Get(), n * dwSectorBytes) || (fFirst && !device.Flush())) {
            wprintf(TEXT("***ERROR*** Error writing to the disk device!\n"));
            return false;
        }
        dwNext += n;
        qwLeft -= n;
        ReportProgress(hWnd, &nLastPercent, static_cast<int>(static_cast<uint64_t>(dwNext) * 100 / qwSectorCount));
    }
    return true;
}

// Everything else on stable storage, then the image's sector 0, then that too.
bool WriteSector0Last(DiskDevice& device, uint64_t qwSectorCount, const uint8_t* pSector0) {
    const bool fWritten =
        qwSectorCount == 0 ||
        (device.Flush() && device.WriteSectors(0, 1, pSector0, device.dwBytesPerSector) && device.Flush());
    if (!fWritten) wprintf(TEXT("***ERROR*** Error writing to the disk device!\n"));
    return fWritten;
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
    if (!PlanFlatWrite(FileImageSource(&file, qwFileLength), target, hooks, &plan, &refusal)) {
        if (refusal.fConsole) {
            wprintf(TEXT("%s"), refusal.pszMessage);
        } else {
            ReportError(hWnd, TEXT("%s"), refusal.pszMessage);
        }
        return refusal.nResult;
    }
    const uint64_t qwSectorCount = plan.qwSectorCount;
    // The plan's last read was at the data's start; the copy reads on from there.
    if (!file.Seek(plan.qwDataOffset)) {
        ReportError(hWnd, TEXT("***ERROR*** Image file operation error\r\n"));
        return FLAT_ERR_ACCESS;
    }

    // The transfer buffer, and room for the image's sector 0, are obtained
    // before the volume is taken off line, so that running out of memory
    // leaves the unit as it was.
    const DWORD dwChunkSectors = dwSectorBytes >= TRANSFER_BYTES ? 1 : TRANSFER_BYTES / dwSectorBytes;
    const DWORD cbChunk = dwChunkSectors * dwSectorBytes;
    TransferBuffer buffer, sector0;
    if (!buffer.Allocate(cbChunk) || !sector0.Allocate(dwSectorBytes)) {
        ReportError(hWnd, TEXT("***ERROR*** fatal allocation error!\r\n"));
        return FLAT_ERR_TRANSFER;
    }

    (void)device.Dismount();
    if (!CopySectors(hWnd, file, device, buffer, dwChunkSectors, qwSectorCount, sector0.Get()) ||
        !WriteSector0Last(device, qwSectorCount, sector0.Get())) {
        return FLAT_ERR_TRANSFER;
    }

    ReportInfo(hWnd, TEXT("Operation completed successfully in %u seconds!\n"), (GetTickCount() - dwStart) / 1000);
    Sleep(2000);
    return FLAT_OK;
}
