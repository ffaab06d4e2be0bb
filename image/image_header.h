// The 512-byte header that opens every image file: signature, checksum, the
// kind of image, the source geometry and the list of BIOS families that may
// take the image.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr size_t IMAGE_HEADER_BYTES = 512;

// Field offsets.
constexpr size_t IH_HeaderSize = 0;        // 16-bit, 512
constexpr size_t IH_Signature = 2;         // 12 bytes "!QV_DRN_STAR"
constexpr size_t IH_SectorSize = 14;       // 16-bit
constexpr size_t IH_SectorsPerTrack = 16;  // 16-bit
constexpr size_t IH_Heads = 18;            // 16-bit
constexpr size_t IH_Cylinders = 20;        // 32-bit
constexpr size_t IH_SectorCount = 32;      // 32-bit
constexpr size_t IH_Marker40 = 40;         // 8-bit, 2 in every image
constexpr size_t IH_Marker170 = 170;       // 8-bit, 0 flat, 4 compact
constexpr size_t IH_TargetBios = 171;      // 256 bytes, NUL-terminated
constexpr size_t IH_ImageType = 510;       // 8-bit
constexpr size_t IH_Checksum = 511;        // 8-bit

constexpr size_t IMAGE_SIGNATURE_BYTES = 12;
constexpr size_t TARGET_BIOS_BYTES = 256;
extern const uint8_t IMAGE_SIGNATURE[IMAGE_SIGNATURE_BYTES];

constexpr uint8_t IMG_TYPE_FLAT = 2;
constexpr uint8_t IMG_TYPE_COMPACT = 3;

extern const char szFlatDefaultBios[];     // "K21Q3,K21Q0"
extern const char szCompactDefaultBios[];  // "K21V2,K21Q1,K21Q0"
extern const char szRestoreDefaultBios[];  // "K21V2": what an empty list admits

// Geometry and content of a header to build.
struct ImageHeaderInfo {
    uint8_t bImageType;    // IMG_TYPE_FLAT or IMG_TYPE_COMPACT
    uint16_t wSectorSize;  // flat: source bytes per sector; compact: 512
    uint16_t wSectorsPerTrack;
    uint16_t wHeads;
    uint32_t dwCylinders;       // flat: source cylinders; compact: source cylinders - 1
    uint32_t dwSectorCount;     // sectors stored after the header
    const char* pszTargetBios;  // list to store; nullptr or "" gives the writer's default
};

// Fills pHeader[0..511] from info, checksum included.
void BuildImageHeader(uint8_t* pHeader, const ImageHeaderInfo& info);
// Stores the checksum in byte 511 so that the 512 bytes sum to 0 modulo 256.
void SetImageHeaderChecksum(uint8_t* pHeader);
// The 512 bytes added modulo 256.
uint8_t ImageHeaderSum(const uint8_t* pHeader);
// True when bytes 2..13 hold the signature.
bool ImageHeaderPresent(const uint8_t* pHeader);
// True when headerSize is 512 and the bytes sum to 0 modulo 256.
bool ImageHeaderValid(const uint8_t* pHeader);
