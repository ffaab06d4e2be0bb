#include "restore/boot_code.h"

#include <cstring>

void LayMbrBootCode(uint8_t* pNewMbr, const uint8_t* pCode) {
    // The boot code and the disk signature area; the partition table and
    // the signature stay.
    memcpy(pNewMbr, pCode, MBR_BOOT_CODE_BYTES);
}

void LayPbrBootCode(uint8_t* pNewPbr, const uint8_t* pCode) {
    // The jump and the boot code; name, BPB and signature stay.
    memcpy(pNewPbr, pCode, BS_JUMP_BYTES);
    memcpy(pNewPbr + BS_CODE_START, pCode + BS_CODE_START, BOOT_SIG_OFFSET - BS_CODE_START);
}
