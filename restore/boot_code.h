// Boot-code files (-icmbr:, -icpbr:): 512 bytes of x86 code laid over the
// MBR or the boot record a restore writes, keeping the records' own fields.
// Laying the code is pure; reading the file is the program's
// (ReadBootCodeFile, restore/unit_io.h, for plxce).
#pragma once

#include <cstddef>
#include <cstdint>

#include "ondisk/fat_layout.h"

// The bytes a boot-code file must hold: one sector.
constexpr size_t BOOT_CODE_BYTES = SECTOR_BYTES;

// Copies bytes 0-445 of the code (BOOT_CODE_BYTES) over those of pNewMbr:
// the partition table and the signature stay.
void LayMbrBootCode(uint8_t* pNewMbr, const uint8_t* pCode);
// The same for a boot record: copies bytes 0-2 (the jump) and 62-509 (the
// boot code); the name, the BPB and the signature stay.
void LayPbrBootCode(uint8_t* pNewPbr, const uint8_t* pCode);
