#include "capture/flat_header.h"

#include <cstddef>

#include "image/image_header.h"
#include "ondisk/le.h"

namespace {

constexpr size_t IH_PLACEHOLDER_MARK = 41;  // a reserved byte of the writer's choosing

}  // namespace

void BuildFlatPlaceholderHeader(uint8_t* pHeader, uint32_t dwBytesPerSector, uint32_t dwSectorsPerTrack,
                                uint32_t dwHeads, uint32_t dwCylinders, const char* pszBiosList) {
    ImageHeaderInfo info{};
    info.bImageType = IMG_TYPE_FLAT;
    info.wSectorSize = static_cast<uint16_t>(dwBytesPerSector);
    info.wSectorsPerTrack = static_cast<uint16_t>(dwSectorsPerTrack);
    info.wHeads = static_cast<uint16_t>(dwHeads);
    info.dwCylinders = dwCylinders;
    info.dwSectorCount = 0;
    info.pszTargetBios = pszBiosList;
    BuildImageHeader(pHeader, info);
    pHeader[IH_Checksum] = 0;
    if (ImageHeaderSum(pHeader) == 0) pHeader[IH_PLACEHOLDER_MARK] = 1;
}

void CompleteFlatHeader(uint8_t* pHeader, uint32_t dwSectorCount) {
    pHeader[IH_PLACEHOLDER_MARK] = 0;
    LePut32(pHeader, IH_SectorCount, dwSectorCount);
    SetImageHeaderChecksum(pHeader);
}
