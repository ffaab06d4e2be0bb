// The MBR template (mbr_template.asm, assembled by the build) compiled into
// a program as bytes: for the programs that lay out a compact image without
// the unit's resources (plxce-image), the same 512 bytes the unit's program
// finds as its resource IDR_MBR_TEMPLATE (mbr_template.h).
#pragma once

#include <cstddef>
#include <cstdint>

extern const uint8_t g_rgbMbrTemplate[];
extern const size_t g_rgbMbrTemplate_BYTES;

// Copies the template into pMbr (SECTOR_BYTES, 512 bytes). False, with pMbr
// unchanged, when the template the build assembled holds fewer bytes.
bool CopyMbrTemplate(uint8_t* pMbr);
