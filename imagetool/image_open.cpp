/*
 * Reads the first bytes of an image file to learn its kind, then opens the FAT volume inside it.
 * OpenImage comes first and fills the OpenedImage; OpenImageVolume uses its header flags to pick
 * the byte where the sectors start and the layout to try. Both layouts pass through PrepareVolume,
 * which ties the volume's read callback to the image's reader.
 */
#include "imagetool/image_open.h"

#include <cstring>

#include "ondisk/le.h"

bool OpenImage(const std::string& strPath, OpenedImage* pImage, std::string* pstrError) {
    if (!pImage->reader.Open(strPath, pstrError)) return false;
    // A file shorter than a header leaves the rest of the buffer zero. An empty file reads 0
    // bytes, passes, and counts as headerless.
    memset(pImage->header, 0, sizeof(pImage->header));
    const uint64_t qwLength = pImage->reader.Length();
    const size_t cbHead = qwLength < IMAGE_HEADER_BYTES ? static_cast<size_t>(qwLength) : IMAGE_HEADER_BYTES;
    if (!pImage->reader.Read(0, pImage->header, cbHead)) {
        *pstrError = "cannot read the header";
        return false;
    }
    pImage->fHeader = cbHead == IMAGE_HEADER_BYTES && ImageHeaderPresent(pImage->header);
    pImage->fHeaderValid = pImage->fHeader && ImageHeaderValid(pImage->header);
    // The restore's rule: only a valid header of type 2 makes a flat image.
    pImage->kind = pImage->fHeaderValid && pImage->header[IH_ImageType] == IMG_TYPE_FLAT ? KIND_FLAT : KIND_COMPACT;
    return true;
}

namespace {

// Runs before every attempt, as a headerless file may need two on one record. The release must
// come before the memset, which would wipe what the first attempt left in the volume.
void PrepareVolume(const OpenedImage& image, uint64_t qwBase, ImageVolume* pVolume) {
    ReleaseVolume(&pVolume->volume);
    memset(&pVolume->volume, 0, sizeof(pVolume->volume));
    // The store keeps the reader's address, so the OpenedImage must stay in place for as long as
    // the volume is read.
    pVolume->store = VolumeStore{&image.reader, qwBase};
    pVolume->volume.pDevice = &pVolume->store;
    pVolume->volume.pfnReadSectors = ReadStoreSectors;
    pVolume->volume.pfnWriteSectors = nullptr;
}

bool OpenAsDisk(const OpenedImage& image, uint64_t qwBase, ImageVolume* pVolume) {
    PrepareVolume(image, qwBase, pVolume);
    pVolume->fCompactLayout = false;
    return OpenVolume(&pVolume->volume, pVolume->mbr, pVolume->bootSector) == 0;
}

bool OpenAsCompact(const OpenedImage& image, uint64_t qwBase, ImageVolume* pVolume) {
    PrepareVolume(image, qwBase, pVolume);
    pVolume->fCompactLayout = true;
    return OpenCompactVolume(&pVolume->volume, pVolume->mbr, pVolume->bootSector, pVolume->store.Sectors()) == 0;
}

}  // namespace

bool OpenImageVolume(OpenedImage* pImage, ImageVolume* pVolume, std::string* pstrError) {
    // The base follows fHeader, not fHeaderValid: a header with a wrong sum still takes up its 512
    // bytes, though the image then counts as compact.
    const uint64_t qwBase = pImage->fHeader ? IMAGE_HEADER_BYTES : 0;
    if (pImage->fHeader && pImage->kind == KIND_FLAT) {
        // The store's arithmetic is fixed at SECTOR_BYTES, so another sector size would put every
        // read at the wrong byte.
        if (LeGet16(pImage->header, IH_SectorSize) != SECTOR_BYTES) {
            *pstrError = "the flat image holds sectors of " + std::to_string(LeGet16(pImage->header, IH_SectorSize)) +
                         " bytes; its volume can be read only with 512-byte sectors";
            return false;
        }
        if (OpenAsDisk(*pImage, qwBase, pVolume)) return true;
        *pstrError = "the flat image's first partition is not a FAT16 volume that can be read";
        return false;
    }
    if (pImage->fHeader) {
        if (OpenAsCompact(*pImage, qwBase, pVolume)) return true;
        *pstrError = "the compact image's boot record does not describe a FAT16 volume that can be read";
        return false;
    }
    // Without a header: a disk (its first partition's boot record names its
    // own start), else a compact image.
    if (OpenAsDisk(*pImage, 0, pVolume)) {
        // OpenImage left a headerless file as KIND_COMPACT; only a successful open as a disk
        // changes that.
        pImage->kind = KIND_FLAT;
        return true;
    }
    if (OpenAsCompact(*pImage, 0, pVolume)) {
        pImage->kind = KIND_COMPACT;
        return true;
    }
    *pstrError = "the file holds neither a disk with a FAT16 first partition nor a compact image";
    return false;
}

std::string HeaderBiosList(const uint8_t* pHeader) {
    // The field may be full and carry no NUL, so strnlen bounds the length; a zero first byte
    // gives an empty string.
    const char* psz = reinterpret_cast<const char*>(pHeader + IH_TargetBios);
    return std::string(psz, strnlen(psz, TARGET_BIOS_BYTES));
}
