#include "restore/boot_code.h"

#include <cstring>

#include "ondisk/fat_layout.h"

namespace {

bool LoadBootCode(LPCWSTR pszPath, uint8_t (&code)[SECTOR_BYTES]) {
    HANDLE h = CreateFileW(pszPath, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    DWORD dwRead = 0;
    BOOL fRead = ReadFile(h, code, SECTOR_BYTES, &dwRead, nullptr);
    CloseHandle(h);
    return fRead && dwRead == SECTOR_BYTES;
}

}  // namespace

bool LoadMbrBootCode(uint8_t* pNewMbr, LPCWSTR pszPath) {
    uint8_t code[SECTOR_BYTES];
    if (!LoadBootCode(pszPath, code)) return false;
    // The boot code and the disk signature area; the partition table and
    // the signature stay.
    memcpy(pNewMbr, code, MBR_BOOT_CODE_BYTES);
    return true;
}

bool LoadPbrBootCode(uint8_t* pNewPbr, LPCWSTR pszPath) {
    uint8_t code[SECTOR_BYTES];
    if (!LoadBootCode(pszPath, code)) return false;
    // The jump and the boot code; name, BPB and signature stay.
    memcpy(pNewPbr, code, BS_JUMP_BYTES);
    memcpy(pNewPbr + BS_CODE_START, code + BS_CODE_START, BOOT_SIG_OFFSET - BS_CODE_START);
    return true;
}
