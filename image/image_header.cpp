/*
 * Builds and checks the 512-byte image header in a buffer the caller owns. BuildImageHeader fills
 * the fields and seals them with SetImageHeaderChecksum. ImageHeaderPresent looks only at the
 * signature and ImageHeaderValid only at size and byte sum, so neither result implies the other.
 */
#include "image/image_header.h"

#include <cstring>

#include "ondisk/le.h"

const uint8_t IMAGE_SIGNATURE[IMAGE_SIGNATURE_BYTES] = {'!', 'Q', 'V', '_', 'D', 'R', 'N', '_', 'S', 'T', 'A', 'R'};

const char szFlatDefaultBios[] = "K21Q3,K21Q0";
const char szCompactDefaultBios[] = "K21V2,K21Q1,K21Q0";
const char szRestoreDefaultBios[] = "K21V2";

namespace {
constexpr uint8_t MARKER40 = 2;
constexpr uint8_t MARKER170_FLAT = 0;
constexpr uint8_t MARKER170_COMPACT = 4;
}  // namespace

uint8_t ImageHeaderSum(const uint8_t* pHeader) {
    uint8_t bSum = 0;
    for (size_t i = 0; i < IMAGE_HEADER_BYTES; ++i) bSum = static_cast<uint8_t>(bSum + pHeader[i]);
    return bSum;
}

void SetImageHeaderChecksum(uint8_t* pHeader) {
    // The old checksum must not count towards the new sum.
    pHeader[IH_Checksum] = 0;
    // If the other bytes sum to 0x35, this stores 0xCB, and 0x35 + 0xCB = 0x100 wraps to 0.
    pHeader[IH_Checksum] = static_cast<uint8_t>(0u - ImageHeaderSum(pHeader));
}

void BuildImageHeader(uint8_t* pHeader, const ImageHeaderInfo& info) {
    // Clears the gaps between fields and supplies the list's NUL, which the copy below leaves out.
    memset(pHeader, 0, IMAGE_HEADER_BYTES);
    LePut16(pHeader, IH_HeaderSize, static_cast<uint16_t>(IMAGE_HEADER_BYTES));
    memcpy(pHeader + IH_Signature, IMAGE_SIGNATURE, IMAGE_SIGNATURE_BYTES);
    LePut16(pHeader, IH_SectorSize, info.wSectorSize);
    LePut16(pHeader, IH_SectorsPerTrack, info.wSectorsPerTrack);
    LePut16(pHeader, IH_Heads, info.wHeads);
    LePut32(pHeader, IH_Cylinders, info.dwCylinders);
    LePut32(pHeader, IH_SectorCount, info.dwSectorCount);
    pHeader[IH_Marker40] = MARKER40;
    // Any type but flat takes the compact marker and default list.
    bool fFlat = info.bImageType == IMG_TYPE_FLAT;
    pHeader[IH_Marker170] = fFlat ? MARKER170_FLAT : MARKER170_COMPACT;
    const char* pszList = info.pszTargetBios;
    if (pszList == nullptr || pszList[0] == 0) pszList = fFlat ? szFlatDefaultBios : szCompactDefaultBios;
    // At most 255 characters, so the NUL always lies inside the field.
    size_t cch = strnlen(pszList, TARGET_BIOS_BYTES - 1);
    memcpy(pHeader + IH_TargetBios, pszList, cch);
    pHeader[IH_ImageType] = info.bImageType;
    SetImageHeaderChecksum(pHeader);
}

bool ImageHeaderPresent(const uint8_t* pHeader) {
    return memcmp(pHeader + IH_Signature, IMAGE_SIGNATURE, IMAGE_SIGNATURE_BYTES) == 0;
}

bool ImageHeaderValid(const uint8_t* pHeader) {
    // An all-zero buffer also sums to 0; the size test rejects it.
    return LeGet16(pHeader, IH_HeaderSize) == IMAGE_HEADER_BYTES && ImageHeaderSum(pHeader) == 0;
}
