// Boot-code files (-icmbr:, -icpbr:): 512 bytes of x86 code laid over the
// MBR or the boot record a restore writes, keeping the records' own fields.
#pragma once

#include <cstdint>

#include "platform/ce.h"

// Reads the 512-byte boot-code file at pszPath and copies its bytes 0-445
// over those of pNewMbr (the partition table and the signature stay). False,
// with pNewMbr unchanged, when the file cannot be opened or is shorter.
bool LoadMbrBootCode(uint8_t* pNewMbr, LPCWSTR pszPath);
// The same for a boot record: copies bytes 0-2 (the jump) and 62-509 (the
// boot code); the name, the BPB and the signature stay.
bool LoadPbrBootCode(uint8_t* pNewPbr, LPCWSTR pszPath);
