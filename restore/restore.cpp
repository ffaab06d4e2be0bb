#include "restore/restore.h"

#include <cstring>

#include "disk/disk_device.h"
#include "disk/transfer_buffer.h"
#include "image/fat_layout.h"
#include "image/image_header.h"
#include "image/le.h"
#include "report/options.h"
#include "report/report.h"
#include "restore/fixup.h"
#include "restore/flat_write.h"
#include "restore/image_file.h"
#include "restore/restore_layout.h"
#include "smbios/smbios.h"

namespace {

// The image's sectors (and the target's) are 512 bytes: the compact layout
// assumes it throughout.
constexpr uint32_t IMAGE_SECTOR_BYTES = 512;
constexpr uint32_t COPY_CHUNK_SECTORS = 16;
constexpr uint8_t REQUIRED_FAT_COUNT = 2;

bool LoadBootCode(LPCWSTR pszPath, uint8_t (&code)[SECTOR_BYTES]) {
    HANDLE h = CreateFileW(pszPath, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    DWORD dwRead = 0;
    BOOL fRead = ReadFile(h, code, SECTOR_BYTES, &dwRead, nullptr);
    CloseHandle(h);
    return fRead && dwRead == SECTOR_BYTES;
}

bool IsPowerOfTwo(uint32_t v) { return v != 0 && (v & (v - 1)) == 0; }

// Reads target sectors of the restored root directory and data area from
// the image file instead: the copy puts image file offset
// qwRootOffset + k * 512 at target sector dwRoot + k. Used to check the
// directory tree before anything is written to the disk.
struct ImageTreeReader {
    ImageFile* pFile;
    uint64_t qwRootOffset;
    uint32_t dwRoot;
    uint64_t qwSectors;  // sectors from the root directory to the end of the file
};

int ReadImageTree(void* pContext, uint32_t dwFirst, uint32_t dwCount, void* pBuffer, uint32_t cbBuffer) {
    auto* pReader = static_cast<ImageTreeReader*>(pContext);
    uint64_t qwBytes = static_cast<uint64_t>(dwCount) * IMAGE_SECTOR_BYTES;
    if (dwFirst < pReader->dwRoot || cbBuffer < qwBytes) return 0;
    uint64_t qwIndex = dwFirst - pReader->dwRoot;
    if (qwIndex + dwCount > pReader->qwSectors) return 0;
    return pReader->pFile->Seek(pReader->qwRootOffset + qwIndex * IMAGE_SECTOR_BYTES) &&
           pReader->pFile->Read(pBuffer, static_cast<size_t>(qwBytes));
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
        ReportError(hWnd, u"ERROR: The target device could not be accessed.");
        return RESTORE_FAILED;
    }
    if (device.dwCylinders == 0 && device.dwHeads == 0 && device.dwSectorsPerTrack == 0) device.FixupCHS();

    ImageFile file;
    TransferBuffer work;
    // Every failure after the device was opened: the volume is mounted again
    // (also when it was never taken off line), the image file and the work
    // buffer are released with their owners, the device is closed.
    auto fail = [&]() {
        (void)device.Remount();
        return RESTORE_FAILED;
    };

    if (!file.Open(pszImagePath)) {
        ReportError(hWnd, u"***ERROR*** Failed to open image file (%s) for read!\n", pszImagePath);
        return fail();
    }
    uint64_t qwFileLength = 0;
    if (!file.Length(&qwFileLength)) {
        ReportError(hWnd, u"***ERROR*** Image file operation error\r\n");
        return fail();
    }
    if (device.dwBytesPerSector == 0 || qwFileLength % device.dwBytesPerSector != 0) {
        ReportError(hWnd, u"***ERROR*** Invalid image file!\r\n");
        return fail();
    }
    if (!file.Seek(0)) {
        ReportError(hWnd, u"***ERROR*** Image file operation error\r\n");
        return fail();
    }
    uint8_t header[IMAGE_HEADER_BYTES];
    if (!file.Read(header, sizeof(header))) {
        ReportError(hWnd, u"***ERROR*** read failed while testing for header!\n");
        return fail();
    }

    uint8_t imageMbr[SECTOR_BYTES];
    uint32_t h = 0;
    uint32_t z = IMAGE_SECTOR_BYTES;
    if (!ImageHeaderPresent(header)) {
        ReportInfo(hWnd, u"WARNING: Header signature not present, assuming NOHEADER!");
        memcpy(imageMbr, header, SECTOR_BYTES);
    } else {
        h = 1;
        ReportInfo(hWnd, u"Validating the image header...");
        if (!ImageHeaderValid(header)) {
            ReportError(hWnd, u"***ERROR*** Invalid image file!\n");
            return fail();
        }
        if (!(dwOptions & OPT_SKIP_PLATFORM_CHECK)) {
            // The check works on a copy of the list, which it may upper-case
            // and default; the extra byte keeps a full field terminated.
            char szTargetBios[TARGET_BIOS_BYTES + 1];
            memcpy(szTargetBios, header + IH_TargetBios, TARGET_BIOS_BYTES);
            szTargetBios[TARGET_BIOS_BYTES] = 0;
            if (!CheckBiosCompatibility(hWnd, szTargetBios)) {
                ReportError(hWnd, u"***ERROR*** The system is not supported by the image!\n");
                return fail();
            }
        }
        if (header[IH_ImageType] == IMG_TYPE_FLAT) {
            file.Close();
            int nResult = WriteFlatImage(hWnd, pszImagePath, nDevice);
            device.Close();
            return nResult;
        }
        z = LeGet16(header, IH_SectorSize);
        // Image sectors are located with z while the boot record's sector
        // size places the root directory: both must be 512 bytes.
        if (z != IMAGE_SECTOR_BYTES) {
            ReportError(hWnd, u"***ERROR*** Invalid image file!\n");
            return fail();
        }
        if (!file.Seek(z)) {
            ReportError(hWnd, u"***ERROR*** Image file operation error\r\n");
            return fail();
        }
        if (!file.Read(imageMbr, SECTOR_BYTES)) {
            ReportError(hWnd, u"***ERROR*** Couldn't read IMG MBR!\n");
            return fail();
        }
    }
    if (device.dwBytesPerSector != IMAGE_SECTOR_BYTES) {
        ReportError(hWnd, u"***ERROR*** The target device does not have 512-byte sectors!\n");
        return fail();
    }

    if (imageMbr[MBR_PART1_BOOT] != PART_ACTIVE || imageMbr[MBR_PART1_START_SECT] > CHS_SECTOR_MAX) {
        ReportError(hWnd, u"***ERROR*** invalid settings in image file MBR.\r\n");
        return fail();
    }
    uint8_t newMbr[SECTOR_BYTES];
    memcpy(newMbr, imageMbr, SECTOR_BYTES);

    const uint64_t qwImageSectors = qwFileLength / z;
    const DWORD dwSpt = device.dwSectorsPerTrack;
    const DWORD dwHeads = device.dwHeads;
    const DWORD dwTarget = dwSpt * dwHeads * device.dwCylinders;
    if (qwImageSectors > dwTarget) {
        ReportError(hWnd, u"***ERROR*** FATAL: Target disk is too small.\r\n");
        return fail();
    }

    const uint64_t qwPbrOffset = (static_cast<uint64_t>(LeGet32(imageMbr, MBR_PART1_LBA)) + h) * z;
    uint8_t imagePbr[SECTOR_BYTES];
    if (!file.Seek(qwPbrOffset)) {
        ReportError(hWnd, u"***ERROR*** Image file operation error\r\n");
        return fail();
    }
    if (!file.Read(imagePbr, SECTOR_BYTES)) {
        ReportError(hWnd, u"***ERROR*** Couldn't read IMG PBR!\n");
        return fail();
    }
    uint8_t newPbr[SECTOR_BYTES];
    memcpy(newPbr, imagePbr, SECTOR_BYTES);

    // A boot record that would make the layout divide by zero or disagree
    // with itself is refused before anything is written.
    const uint16_t wImageBps = LeGet16(imagePbr, BPB_BytsPerSec);
    const uint8_t bImageSpc = imagePbr[BPB_SecPerClus];
    const uint8_t bFatCount = imagePbr[BPB_NumFATs];
    const uint16_t wRootEntries = LeGet16(imagePbr, BPB_RootEntCnt);
    if (wImageBps != IMAGE_SECTOR_BYTES || !IsPowerOfTwo(bImageSpc) || bFatCount != REQUIRED_FAT_COUNT) {
        ReportError(hWnd, u"***ERROR*** Invalid image file!\n");
        return fail();
    }
    const uint64_t qwRootSector = h + static_cast<uint64_t>(LeGet32(imagePbr, BPB_HiddSec)) +
                                  LeGet16(imagePbr, BPB_RsvdSecCnt) +
                                  static_cast<uint64_t>(bFatCount) * LeGet16(imagePbr, BPB_FATSz16);
    const uint32_t dwEntriesPerSector = wImageBps / DIR_ENTRY_BYTES;
    const uint32_t dwImageRootSectors = (wRootEntries + dwEntriesPerSector - 1) / dwEntriesPerSector;
    // The whole root directory must be in the file.
    if (qwRootSector + dwImageRootSectors > qwImageSectors) {
        ReportError(hWnd, u"***ERROR*** Invalid image file!\n");
        return fail();
    }
    const uint64_t qwRootOffset = qwRootSector * wImageBps;
    const uint64_t qwCopySectors = qwImageSectors - qwRootSector;

    RestoreLayout layout;
    LayoutResult result =
        ComputeRestoreLayout(dwSpt, dwHeads, device.dwCylinders, bImageSpc, wRootEntries, wImageBps, &layout);
    if (result == LAYOUT_TOO_SMALL) {
        ReportError(hWnd, u"***ERROR*** Target disk is too small.\n");
        return fail();
    }
    if (result == LAYOUT_TOO_MANY_CLUSTERS) {
        ReportError(hWnd, u"***ERROR*** Number of disk clusters is too big.\n");
        return fail();
    }
    // The root directory and data area are copied as they lie in the image;
    // they must fit the (possibly limited) partition.
    if (layout.dwRoot + qwCopySectors > layout.dwTotalSectors) {
        ReportError(hWnd, u"***ERROR*** FATAL: Target disk is too small.\r\n");
        return fail();
    }

    SetRestoreMbrEntry(newMbr, layout, dwSpt, dwHeads, pszMbrCode != nullptr);
    if (pszMbrCode && !LoadMbrBootCode(newMbr, pszMbrCode)) {
        ReportError(hWnd, u"***ERROR*** Couldn't read MBR code block from file.\n");
        return fail();
    }
    SetRestorePbrFields(newPbr, layout, dwSpt, dwHeads, GetTickCount());

    // One work buffer: the boot record with its reserved sectors, then the
    // transfer buffer of the copy, then the FAT table.
    const uint32_t dwWorkSectors =
        2u * layout.wFatSectors > COPY_CHUNK_SECTORS ? 2u * layout.wFatSectors : COPY_CHUNK_SECTORS;
    const uint32_t cbWork = dwWorkSectors * device.dwBytesPerSector;
    if (!work.Allocate(cbWork)) {
        ReportError(hWnd, u"***ERROR*** fatal allocation error!\r\n");
        return fail();
    }
    memset(work.Get(), 0, cbWork);
    if (pszPbrCode && !LoadPbrBootCode(newPbr, pszPbrCode)) {
        ReportError(hWnd, u"***ERROR*** Couldn't read BOOTSECTOR code block from file.\n");
        return fail();
    }

    // The FAT table: the first FAT's entries, bounded by the data area.
    FatTable fat{work.Get(), layout.wFatSectors * (device.dwBytesPerSector / 2)};
    const uint32_t dwDataSectors = layout.dwTotalSectors - layout.dwData;
    FixupGeometry geometry{imagePbr, newPbr, layout.dwData, dwDataSectors, dwDataSectors};
    auto startFat = [&]() {
        memset(work.Get(), 0, cbWork);
        LePut16(work.Get(), 0, FAT_MEDIA_ENTRY);
        LePut16(work.Get(), 2, FAT_EOC);
    };

    // The directory tree is walked once in the image before the disk is
    // touched, so that a damaged tree refuses the restore with the target
    // as it was.
    // Every file's and folder's bytes must be in the image: a truncated
    // image would otherwise restore whatever the disk held before.
    startFat();
    ImageTreeReader reader{&file, qwRootOffset, layout.dwRoot, qwCopySectors};
    SectorIo dryRun{&reader, ReadImageTree, nullptr};
    FixupGeometry imageGeometry = geometry;
    imageGeometry.dwContentSectors = static_cast<uint32_t>(qwCopySectors - dwImageRootSectors);
    if (FixupDirectory(dryRun, imageGeometry, &fat, layout.dwRoot, layout.dwRootSectors) != 0) {
        ReportError(hWnd, u"***ERROR*** error while updating FATs and directories....\n");
        return fail();
    }

    (void)device.Dismount();
    if (!device.WriteSectors(0, 1, newMbr, SECTOR_BYTES)) {
        ReportError(hWnd, u"***ERROR*** Couldn't write MBR to disk.\n");
        return fail();
    }
    memset(work.Get(), 0, cbWork);
    memcpy(work.Get(), newPbr, SECTOR_BYTES);
    if (!device.WriteSectors(dwSpt, layout.dwReservedSectors, work.Get(),
                             device.dwBytesPerSector * layout.dwReservedSectors)) {
        ReportError(hWnd, u"***ERROR*** Couldn't write PBR to target disk.\n");
        return fail();
    }

    ReportInfo(hWnd, u"Extracting the image...");
    if (!file.Seek(qwRootOffset)) {
        ReportError(hWnd, u"***ERROR*** Image file operation error\r\n");
        return fail();
    }
    ReportInfo(hWnd, u"Copying folder and data areas....\r\n");
    uint64_t qwCopied = 0;
    int nLastPercent = 0;
    while (qwCopied < qwCopySectors) {
        uint32_t n = qwCopySectors - qwCopied < COPY_CHUNK_SECTORS ? static_cast<uint32_t>(qwCopySectors - qwCopied)
                                                                   : COPY_CHUNK_SECTORS;
        if (!file.Read(work.Get(), static_cast<size_t>(n) * wImageBps)) {
            ReportError(hWnd, u"***ERROR*** error while reading data area from IMG file....\n");
            return fail();
        }
        if (!device.WriteSectors(static_cast<DWORD>(layout.dwRoot + qwCopied), n, work.Get(),
                                 n * device.dwBytesPerSector)) {
            ReportError(hWnd, u"***ERROR*** error while writing data to target disk....\n");
            return fail();
        }
        qwCopied += n;
        ReportProgress(hWnd, &nLastPercent, static_cast<int>(qwCopied * 100 / qwCopySectors));
    }
    if (!hWnd) wprintf(u"\r                     \r");

    startFat();
    ReportInfo(hWnd, u"Post-processing allocation structures....");
    if (FixupDirectory(&device, geometry, &fat, layout.dwRoot, layout.dwRootSectors) != 0) {
        ReportError(hWnd, u"***ERROR*** error while updating FATs and directories....\n");
        return fail();
    }
    if (!device.WriteSectors(layout.dwFat1, layout.wFatSectors, work.Get(), cbWork) ||
        !device.WriteSectors(layout.dwFat1 + layout.wFatSectors, layout.wFatSectors, work.Get(), cbWork)) {
        ReportError(hWnd, u"***ERROR*** While writing fixed up FAT");
        return fail();
    }

    (void)device.Remount();
    ReportInfo(hWnd, u"Completed successfully! (%ld seconds)\r\n", (GetTickCount() - dwStart) / 1000);
    Sleep(2000);
    return RESTORE_OK;
}
