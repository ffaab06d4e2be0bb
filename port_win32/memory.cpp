// Physical memory on Win32: VirtualCopy of the one piece the tool reads,
// the 64 KiB BIOS window at 0xF0000, into address space the tool reserved
// with VirtualAlloc. Windows gives no program its physical memory; the
// window is the file named by PLXCE_BIOS (as on Linux), else one built
// around the firmware's SMBIOS table (GetSystemFirmwareTable 'RSMB'): an
// SMBIOS 2.x entry point at its start and the structure table behind it.
// Without either, the mapping fails with an access error.

#include <vector>

#include "ondisk/le.h"
#include "port_win32/port_internal.h"

namespace {

constexpr uintptr_t BIOS_PHYS_START = 0xF0000;
constexpr size_t BIOS_PHYS_BYTES = 0x10000;
// With PAGE_PHYSICAL the source address is the physical address / 256.
constexpr unsigned PHYSICAL_ADDRESS_SHIFT = 8;
constexpr DWORD RSMB_PROVIDER = 0x52534D42;  // 'RSMB'

// The raw SMBIOS data GetSystemFirmwareTable returns: a header, then the
// structure table.
constexpr size_t RSMB_MajorVersion = 1;
constexpr size_t RSMB_MinorVersion = 2;
constexpr size_t RSMB_Length = 4;  // 32-bit length of the table
constexpr size_t RSMB_HEADER_BYTES = 8;

// The entry point built at the window's start, and where the table goes.
constexpr size_t EP_BYTES = 0x1F;
constexpr size_t EP_Checksum = 4;
constexpr size_t EP_Length = 5;
constexpr size_t EP_Major = 6;
constexpr size_t EP_Minor = 7;
constexpr size_t EP_MaxStructure = 8;  // 16-bit
constexpr size_t EP_Intermediate = 0x10;
constexpr size_t EP_IntermediateChecksum = 0x15;
constexpr size_t EP_TableLength = 0x16;  // 16-bit
constexpr size_t EP_TableAddress = 0x18;
constexpr size_t EP_StructCount = 0x1C;  // 16-bit
constexpr size_t TABLE_OFFSET = 0x20;

BYTE Checksum(const BYTE* p, size_t cb) {
    BYTE bSum = 0;
    for (size_t i = 0; i < cb; ++i) bSum = static_cast<BYTE>(bSum + p[i]);
    return static_cast<BYTE>(0x100 - bSum);
}

// Copies whole structures of the table (cbTable bytes at pTable) into the
// window behind the entry point, as many as fit; returns their bytes, and
// their count and largest size in *pwCount and *pwLargest.
size_t PlaceStructures(const BYTE* pTable, size_t cbTable, BYTE* pWindow, WORD* pwCount, WORD* pwLargest) {
    const size_t cbRoom = BIOS_PHYS_BYTES - TABLE_OFFSET;
    size_t off = 0;
    *pwCount = 0;
    *pwLargest = 0;
    while (off + 4 <= cbTable) {
        // A structure: its formatted area, then strings up to a double NUL.
        size_t end = off + pTable[off + 1];
        while (end + 1 < cbTable && !(pTable[end] == 0 && pTable[end + 1] == 0)) ++end;
        if (end + 1 >= cbTable || pTable[off + 1] < 4) break;
        end += 2;
        if (end > cbRoom || *pwCount == 0xFFFF) break;
        if (end - off > *pwLargest) *pwLargest = static_cast<WORD>(end - off);
        ++*pwCount;
        off = end;
    }
    memcpy(pWindow + TABLE_OFFSET, pTable, off);
    return off;
}

// Builds the window from the firmware's SMBIOS table. ERROR_SUCCESS or the
// error to fail the mapping with.
DWORD BuildFirmwareWindow(BYTE* pWindow) {
    const UINT cbData = GetSystemFirmwareTable(RSMB_PROVIDER, 0, nullptr, 0);
    if (cbData <= RSMB_HEADER_BYTES) return ERROR_ACCESS_DENIED;
    std::vector<BYTE> data(cbData);
    if (GetSystemFirmwareTable(RSMB_PROVIDER, 0, data.data(), cbData) != cbData) return ERROR_ACCESS_DENIED;
    const size_t cbTable = std::min<size_t>(LeGet32(data.data(), RSMB_Length), cbData - RSMB_HEADER_BYTES);
    WORD wCount = 0, wLargest = 0;
    const size_t cbPlaced = PlaceStructures(data.data() + RSMB_HEADER_BYTES, cbTable, pWindow, &wCount, &wLargest);
    if (wCount == 0) return ERROR_ACCESS_DENIED;
    memcpy(pWindow, "_SM_", 4);
    pWindow[EP_Length] = EP_BYTES;
    pWindow[EP_Major] = data[RSMB_MajorVersion];
    pWindow[EP_Minor] = data[RSMB_MinorVersion];
    LePut16(pWindow, EP_MaxStructure, wLargest);
    memcpy(pWindow + EP_Intermediate, "_DMI_", 5);
    LePut16(pWindow, EP_TableLength, static_cast<uint16_t>(cbPlaced));
    LePut32(pWindow, EP_TableAddress, static_cast<uint32_t>(BIOS_PHYS_START + TABLE_OFFSET));
    LePut16(pWindow, EP_StructCount, wCount);
    pWindow[EP_IntermediateChecksum] = Checksum(pWindow + EP_Intermediate, EP_BYTES - EP_Intermediate);
    pWindow[EP_Checksum] = Checksum(pWindow, EP_BYTES);
    return ERROR_SUCCESS;
}

// Reads the window from the file PLXCE_BIOS names (a short file leaves the
// rest zero). ERROR_SUCCESS or the error to fail the mapping with.
DWORD ReadWindowFile(const std::wstring& strPath, BYTE* pWindow) {
    HANDLE h = CreateFileW(strPath.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return GetLastError() == ERROR_FILE_NOT_FOUND ? ERROR_FILE_NOT_FOUND : ERROR_ACCESS_DENIED;
    DWORD dwError = ERROR_SUCCESS;
    size_t cbDone = 0;
    while (cbDone < BIOS_PHYS_BYTES) {
        DWORD cbRead = 0;
        if (!ReadFile(h, pWindow + cbDone, static_cast<DWORD>(BIOS_PHYS_BYTES - cbDone), &cbRead, nullptr)) {
            dwError = ERROR_READ_FAULT;
            break;
        }
        if (cbRead == 0) break;
        cbDone += cbRead;
    }
    CloseHandle(h);
    return dwError;
}

size_t PageBytes() {
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    return info.dwPageSize;
}

}  // namespace

BOOL VirtualCopy(void* pDest, void* pSource, DWORD dwSize, DWORD flProtect) {
    const uintptr_t uPhys = reinterpret_cast<uintptr_t>(pSource) << PHYSICAL_ADDRESS_SHIFT;
    // Physical memory is read-only here; caching makes no difference.
    const bool fProtectionOk =
        (flProtect & PAGE_PHYSICAL) != 0 && (flProtect & ~(PAGE_PHYSICAL | PAGE_NOCACHE)) == PAGE_READONLY;
    const bool fSourceOk =
        (reinterpret_cast<uintptr_t>(pSource) >> (sizeof(uintptr_t) * 8 - PHYSICAL_ADDRESS_SHIFT)) == 0 &&
        uPhys >= BIOS_PHYS_START && uPhys < BIOS_PHYS_START + BIOS_PHYS_BYTES &&
        dwSize <= BIOS_PHYS_START + BIOS_PHYS_BYTES - uPhys;
    if (!fProtectionOk || !fSourceOk || dwSize == 0 || reinterpret_cast<uintptr_t>(pDest) % PageBytes() != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::vector<BYTE> window(BIOS_PHYS_BYTES, 0);
    const std::wstring strFile = port_win32::GetEnvWide(L"PLXCE_BIOS");
    const DWORD dwError = strFile.empty() ? BuildFirmwareWindow(window.data()) : ReadWindowFile(strFile, window.data());
    if (dwError != ERROR_SUCCESS) {
        SetLastError(dwError);
        return FALSE;
    }
    // The pages must lie in the caller's reservation: committing them fails
    // anywhere else.
    if (VirtualAlloc(pDest, dwSize, MEM_COMMIT, PAGE_READWRITE) == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    memcpy(pDest, window.data() + (uPhys - BIOS_PHYS_START), dwSize);
    DWORD dwOld = 0;
    if (!VirtualProtect(pDest, dwSize, PAGE_READONLY, &dwOld)) {
        VirtualFree(pDest, dwSize, MEM_DECOMMIT);
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    return TRUE;
}
