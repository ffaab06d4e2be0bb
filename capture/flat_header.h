// The header of a flat image as the flat capture writes it: a placeholder
// no reader accepts while the data is copied, then the final header. Pure,
// for every program that writes a flat image the unit's way.
#pragma once

#include <cstdint>

// The header the flat capture writes before the data: complete for a disk
// of that geometry (dwCylinders whole cylinders) and BIOS family list
// (nullptr or "": the flat default) but for the sector count and the
// checksum, and never a valid header, so that an image whose capture
// stopped early is refused by every reader. pHeader: 512 bytes.
void BuildFlatPlaceholderHeader(uint8_t* pHeader, uint32_t dwBytesPerSector, uint32_t dwSectorsPerTrack,
                                uint32_t dwHeads, uint32_t dwCylinders, const char* pszBiosList);
// Turns it into the final header: dwSectorCount sectors, the checksum.
void CompleteFlatHeader(uint8_t* pHeader, uint32_t dwSectorCount);
