/*
 * Sorts an image file into one of four kinds by its length and header, then tries to open the FAT
 * volume inside it for the capture date. ReadImageFacts works out where the image's sector 0 lies
 * and passes that on as an ImageDisk, from which ReadCaptureDate has the FAT engine read sectors
 * through ReadImageDisk. A date that cannot be had is no failure: the facts still come back, with
 * fDate false. DescribeImage words those facts and needs the same fHeaderlessIsFlat they were read
 * with.
 */
#include "port_notes/image_facts.h"

#include <cstdio>
#include <memory>

#include "capture/date_stamp.h"
#include "fat/fat_volume.h"
#include "image/image_header.h"
#include "ondisk/le.h"
#include "restore/image_file.h"

namespace {

// The sectors of the volume an image holds, for the FAT engine: sector s of
// the image's disk lies at file offset qwBase + s * 512.
struct ImageDisk {
    ByteStore file;
    uint64_t qwBase;
    uint64_t qwSectors;  // whole sectors after qwBase
};

int ReadImageDisk(FatVolume* pVolume, uint32_t dwFirst, uint32_t dwCount, void* pBuffer, uint32_t cbBuffer) {
    const auto* pDisk = static_cast<const ImageDisk*>(pVolume->pDevice);
    // Multiplied in 64 bits: in 32 bits a large dwCount could wrap to a small size and pass the
    // buffer check.
    const uint64_t cb = static_cast<uint64_t>(dwCount) * SECTOR_BYTES;
    if (cb > cbBuffer) return IO_ERROR;
    if (static_cast<uint64_t>(dwFirst) + dwCount > pDisk->qwSectors) return IO_DAMAGED;
    return StoreReadAt(pDisk->file, pDisk->qwBase + static_cast<uint64_t>(dwFirst) * SECTOR_BYTES, pBuffer,
                       static_cast<size_t>(cb));
}

// The ModDate of IMAGE.INI on the volume the image holds; false when there
// is none or the volume cannot be read.
bool ReadCaptureDate(ImageDisk disk, bool fCompact, SYSTEMTIME* pDate) {
    FatVolume volume{};
    // The volume points at this call's own copy of disk, so it must not outlive the call.
    volume.pDevice = &disk;
    volume.pfnReadSectors = ReadImageDisk;
    uint8_t mbr[SECTOR_BYTES];
    uint8_t boot[SECTOR_BYTES];
    const int nOpen = fCompact ? OpenCompactVolume(&volume, mbr, boot, disk.qwSectors) : OpenVolume(&volume, mbr, boot);
    bool fFound = false;
    if (nOpen == IO_OK) {
        // The buffer holds one cluster, a size known only once the volume is open; a failed
        // allocation just means no date.
        std::unique_ptr<uint8_t[]> pCluster(new (std::nothrow) uint8_t[volume.dwBytesPerCluster]);
        fFound = pCluster && ReadModDate(&volume, pDate, pCluster.get()) == MODDATE_FOUND;
    }
    ReleaseVolume(&volume);
    return fFound;
}

}  // namespace

bool IsPlainFile(LPCWSTR pszPath) {
    const DWORD dwAttributes = GetFileAttributesW(pszPath);
    constexpr DWORD dwNotPlain = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE | FILE_ATTRIBUTE_REPARSE_POINT;
    return dwAttributes != INVALID_FILE_ATTRIBUTES && (dwAttributes & dwNotPlain) == 0;
}

bool ReadImageFacts(LPCWSTR pszPath, bool fHeaderlessIsFlat, ImageFacts* pFacts) {
    // Both returns of false come before *pFacts is written, so the caller's facts then stay as
    // they were.
    if (!IsPlainFile(pszPath)) return false;
    ImageFile file;
    uint64_t qwLength = 0;
    if (!file.Open(pszPath) || !file.Length(&qwLength)) return false;
    *pFacts = ImageFacts{};
    pFacts->qwBytes = qwLength;
    uint8_t header[IMAGE_HEADER_BYTES];
    // A file too short for a header, or one whose header cannot be read, ends here without a
    // search for a date.
    if (qwLength < IMAGE_HEADER_BYTES || StoreReadAt(file.Store(), 0, header, sizeof(header)) != IO_OK) {
        pFacts->kind = IMAGE_NO_HEADER;
        return true;
    }
    if (!ImageHeaderPresent(header)) {
        pFacts->kind = IMAGE_NO_HEADER;
    } else if (!ImageHeaderValid(header)) {
        pFacts->kind = IMAGE_BAD_HEADER;
        return true;
    } else {
        pFacts->kind = header[IH_ImageType] == IMG_TYPE_FLAT ? IMAGE_FLAT : IMAGE_COMPACT;
        // Only images of 512-byte sectors hold a volume the engine reads.
        if (LeGet16(header, IH_SectorSize) != SECTOR_BYTES) return true;
    }
    // Without a header nothing in the file tells compact from flat, so the caller's flag decides.
    const bool fCompact = pFacts->kind == IMAGE_COMPACT || (pFacts->kind == IMAGE_NO_HEADER && !fHeaderlessIsFlat);
    const uint64_t qwBase = pFacts->kind == IMAGE_NO_HEADER ? 0 : IMAGE_HEADER_BYTES;
    // The subtraction cannot wrap, as shorter files returned above. A trailing part sector is
    // dropped: 1 MiB and 100 bytes without a header give 2048 sectors.
    pFacts->fDate =
        ReadCaptureDate(ImageDisk{file.Store(), qwBase, (qwLength - qwBase) / SECTOR_BYTES}, fCompact, &pFacts->date);
    return true;
}

NoteText DescribeImage(const ImageFacts& facts, bool fHeaderlessIsFlat) {
    NoteText text;
    switch (facts.kind) {
        case IMAGE_COMPACT:
            text = Ascii("compact image");
            break;
        case IMAGE_FLAT:
            text = Ascii("flat image");
            break;
        case IMAGE_BAD_HEADER:
            text = Ascii("image with a damaged header");
            break;
        case IMAGE_NO_HEADER:
            text = Ascii(fHeaderlessIsFlat ? "file without a header (written as it is)"
                                           : "file without a header (taken as a compact image)");
            break;
    }
    text += Ascii(", ") + Size(facts.qwBytes);
    if (facts.fDate) {
        char szDate[48];
        // Five-digit values in all five fields would still take only 41 of the 48 bytes, the end
        // included.
        snprintf(szDate, sizeof(szDate), ", captured %02u/%02u/%04u %02u:%02u", unsigned{facts.date.wMonth},
                 unsigned{facts.date.wDay}, unsigned{facts.date.wYear}, unsigned{facts.date.wHour},
                 unsigned{facts.date.wMinute});
        text += Ascii(szDate);
    }
    return text;
}
