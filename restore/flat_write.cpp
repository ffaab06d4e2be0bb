#include "restore/flat_write.h"

#include <cstdint>

#include "disk/disk_device.h"
#include "disk/transfer_buffer.h"
#include "image/image_header.h"
#include "report/options.h"
#include "report/report.h"
#include "restore/image_file.h"

namespace {

// The copy moves 16 KiB per file read and per device write.
constexpr DWORD TRANSFER_BYTES = 16384;
constexpr int SEEK_END_ORIGIN = 2;

}  // namespace

int WriteFlatImage(HWND hWnd, LPCWSTR pszImagePath, int nDevice) {
    DWORD dwStart = GetTickCount();
    DiskDevice device;
    if (!device.Open(nDevice)) return FLAT_ERR_ACCESS;
    const DWORD dwSectorBytes = device.dwBytesPerSector;

    ImageFile file;
    if (!file.Open(pszImagePath)) {
        wprintf(u"***ERROR*** Failed to open image file (%s) for read!\n", pszImagePath);
        return FLAT_ERR_ACCESS;
    }
    uint64_t qwFileLength = 0;
    if (!file.Length(&qwFileLength)) {
        wprintf(u"***ERROR*** fseek(ifp, 0, %d) failed!\n", SEEK_END_ORIGIN);
        return FLAT_ERR_ACCESS;
    }
    // The data must be whole device sectors. With 512-byte sectors that is
    // the same as a file of whole sectors, header included; on a device with
    // larger sectors a header-led file is data + 512 bytes.
    auto wholeSectors = [&](uint64_t qwBytes) { return dwSectorBytes != 0 && qwBytes % dwSectorBytes == 0; };
    if (!wholeSectors(qwFileLength) && !(dwSectorBytes > IMAGE_HEADER_BYTES && qwFileLength >= IMAGE_HEADER_BYTES &&
                                         wholeSectors(qwFileLength - IMAGE_HEADER_BYTES))) {
        wprintf(u"***ERROR*** Flat file length does not match sector size!\n");
        return FLAT_ERR_TRANSFER;
    }
    if (!file.Seek(0)) {
        ReportError(hWnd, u"***ERROR*** Image file operation error\r\n");
        return FLAT_ERR_ACCESS;
    }
    uint8_t header[IMAGE_HEADER_BYTES];
    if (!file.Read(header, sizeof(header))) {
        ReportError(hWnd, u"***ERROR*** read failed while testing for header!\n");
        return FLAT_ERR_TRANSFER;
    }
    uint64_t qwDataLength = qwFileLength;
    if (ImageHeaderPresent(header)) {
        qwDataLength -= IMAGE_HEADER_BYTES;
        ReportInfo(hWnd, u"Validating the image header...");
        if (!ImageHeaderValid(header)) {
            ReportError(hWnd, u"***ERROR*** Invalid image file!\n");
            return FLAT_ERR_TRANSFER;
        }
        // The file position stays after the header: the data starts at 512.
    } else {
        ReportInfo(hWnd, u"WARNING: Header signature not present, assuming NOHEADER!");
        if (!file.Seek(0)) {
            ReportError(hWnd, u"***ERROR*** Image file operation error\r\n");
            return FLAT_ERR_ACCESS;
        }
    }
    if (!wholeSectors(qwDataLength)) {
        wprintf(u"***ERROR*** Flat file length does not match sector size!\n");
        return FLAT_ERR_TRANSFER;
    }

    ReportInfo(hWnd, u"Performing FLATCOPY to target device...");
    const uint64_t qwSectorCount = qwDataLength / dwSectorBytes;
    if (dwOptions & OPT_DEBUG) {
        wprintf(u"Total sectors to be copied = %08lX (%08lX)\n\n", static_cast<DWORD>(qwSectorCount),
                device.dwTotalSectors);
    }
    if (qwSectorCount > device.dwTotalSectors) {
        wprintf(u"***ERROR*** The target disk is too small!\n");
        return FLAT_ERR_TRANSFER;
    }

    // The transfer buffer is obtained before the volume is taken off line,
    // so that running out of memory leaves the unit as it was.
    const DWORD dwChunkSectors = dwSectorBytes >= TRANSFER_BYTES ? 1 : TRANSFER_BYTES / dwSectorBytes;
    const DWORD cbChunk = dwChunkSectors * dwSectorBytes;
    TransferBuffer buffer;
    if (!buffer.Allocate(cbChunk)) {
        ReportError(hWnd, u"***ERROR*** fatal allocation error!\r\n");
        return FLAT_ERR_TRANSFER;
    }

    (void)device.Dismount();

    DWORD dwNext = 0;
    uint64_t qwLeft = qwSectorCount;
    int nLastPercent = 0;
    while (qwLeft != 0) {
        DWORD n = qwLeft < dwChunkSectors ? static_cast<DWORD>(qwLeft) : dwChunkSectors;
        if (!file.Read(buffer.Get(), static_cast<size_t>(n) * dwSectorBytes)) {
            wprintf(u"***ERROR*** Error reading the IMG file!\n");
            return FLAT_ERR_TRANSFER;
        }
        if (!device.WriteSectors(dwNext, n, buffer.Get(), n * dwSectorBytes)) {
            wprintf(u"***ERROR*** Error writing to the disk device!\n");
            return FLAT_ERR_TRANSFER;
        }
        dwNext += n;
        qwLeft -= n;
        ReportProgress(hWnd, &nLastPercent, static_cast<int>(static_cast<uint64_t>(dwNext) * 100 / qwSectorCount));
    }

    ReportInfo(hWnd, u"Operation completed successfully in %u seconds!\n", (GetTickCount() - dwStart) / 1000);
    Sleep(2000);
    return FLAT_OK;
}
