#include "smbios/smbios.h"

#include <cstring>

#include "image/image_header.h"
#include "ondisk/le.h"
#include "report/options.h"
#include "report/report.h"

char szSystemBIOS[SYSTEM_BIOS_CHARS] = {};

namespace {

// SMBIOS entry point: byte offsets and the scan over the window.
constexpr size_t EP_Anchor = 0;                          // 4 bytes "_SM_"
constexpr size_t EP_Length = 5;                          // 8-bit, bytes covered by the checksum
constexpr size_t EP_Intermediate = 16;                   // start of the intermediate area ("_DMI_")
constexpr size_t EP_TableAddress = 24;                   // 32-bit physical address of the structure table
constexpr size_t EP_StructCount = 28;                    // 16-bit number of structures
constexpr size_t EP_SCAN_STEP = 16;                      // entry points lie on 16-byte boundaries
constexpr size_t EP_SCAN_END = 0xFFF0;                   // the last 16 bytes are never examined
constexpr BYTE EP_ANCHOR[4] = {0x5F, 0x53, 0x4D, 0x5F};  // "_SM_"

// SMBIOS structure: byte offsets.
constexpr size_t SS_Type = 0;    // 8-bit structure type
constexpr size_t SS_Length = 1;  // 8-bit length of the formatted area
constexpr size_t SS_HEADER_BYTES = 2;
constexpr BYTE SMBIOS_TYPE_BIOS_INFO = 0;
constexpr size_t BI_Version = 5;  // BIOS Information: string number of the version

// With PAGE_PHYSICAL, VirtualCopy takes the physical address divided by 256.
constexpr DWORD PHYSICAL_ADDRESS_SHIFT = 8;
constexpr DWORD BIOS_WINDOW_PROTECTION = PAGE_PHYSICAL | PAGE_NOCACHE | PAGE_READONLY;

constexpr char szEmptyString[] = "";

// The current BIOS window (BIOS_WINDOW_BYTES long), or nullptr before the
// first successful mapping. Every pointer the functions of this file accept
// or return lies inside it; walks check against its bounds, because the
// counts and lengths they follow come from firmware.
const BYTE* g_pbyBiosWindow = nullptr;

// Bytes from p to the end of the current window; 0 when p is not inside it
// (or there is no window). Compared as addresses: p may point anywhere.
size_t BytesLeftInWindow(const BYTE* p) {
    if (g_pbyBiosWindow == nullptr) return 0;
    uintptr_t uStart = reinterpret_cast<uintptr_t>(g_pbyBiosWindow);
    uintptr_t uPos = reinterpret_cast<uintptr_t>(p);
    if (uPos < uStart || uPos - uStart >= BIOS_WINDOW_BYTES) return 0;
    return BIOS_WINDOW_BYTES - (uPos - uStart);
}

// Sum of cb bytes at p, modulo 256.
BYTE ByteSum(const BYTE* p, size_t cb) {
    BYTE bSum = 0;
    for (size_t i = 0; i < cb; ++i) bSum = static_cast<BYTE>(bSum + p[i]);
    return bSum;
}

// True when the candidate at window offset dwOffset is a valid entry point
// whose structure table lies in the window. A length byte that would carry
// the checksums past the window end disqualifies the candidate.
bool IsEntryPoint(const BYTE* pbyWindow, size_t dwOffset) {
    const BYTE* p = pbyWindow + dwOffset;
    if (memcmp(p + EP_Anchor, EP_ANCHOR, sizeof(EP_ANCHOR)) != 0) return false;
    size_t cbLength = LeGet8(p, EP_Length);
    if (cbLength > BIOS_WINDOW_BYTES - dwOffset) return false;
    if (ByteSum(p, cbLength) != 0) return false;
    if (cbLength > EP_Intermediate && ByteSum(p + EP_Intermediate, cbLength - EP_Intermediate) != 0) return false;
    DWORD dwTable = LeGet32(p, EP_TableAddress);
    return dwTable >= BIOS_WINDOW_PHYS && dwTable - BIOS_WINDOW_PHYS < BIOS_WINDOW_BYTES;
}

// Widens cch 8-bit characters into wsz (room for cch + 1) and terminates it.
void WidenText(WCHAR* wsz, const char* psz, size_t cch) {
    mbstowcs(wsz, psz, cch);
    wsz[cch] = 0;
}

}  // namespace

const BYTE* LocateSmbiosTable(WORD* pwStructCount) {
    void* pReserved = VirtualAlloc(nullptr, BIOS_WINDOW_BYTES, MEM_RESERVE, PAGE_READONLY);
    if (pReserved == nullptr) {
        wprintf(TEXT("***ERROR*** VirtualAlloc failed (%08X)!\n"), GetLastError());
        return nullptr;
    }
    void* pPhysical = reinterpret_cast<void*>(static_cast<uintptr_t>(BIOS_WINDOW_PHYS >> PHYSICAL_ADDRESS_SHIFT));
    if (!VirtualCopy(pReserved, pPhysical, BIOS_WINDOW_BYTES, BIOS_WINDOW_PROTECTION)) {
        wprintf(TEXT("***ERROR*** VirtualCopy failed (%08X)!\n"), GetLastError());
        return nullptr;
    }
    // The fresh mapping replaces the previous one; old mappings stay mapped.
    g_pbyBiosWindow = static_cast<const BYTE*>(pReserved);

    for (size_t dwOffset = 0; dwOffset < EP_SCAN_END; dwOffset += EP_SCAN_STEP) {
        if (!IsEntryPoint(g_pbyBiosWindow, dwOffset)) continue;
        const BYTE* p = g_pbyBiosWindow + dwOffset;
        *pwStructCount = LeGet16(p, EP_StructCount);
        return g_pbyBiosWindow + (LeGet32(p, EP_TableAddress) - BIOS_WINDOW_PHYS);
    }
    return nullptr;
}

const BYTE* FindSmbiosStructure(const BYTE* pTable, WORD wCount, BYTE bType) {
    const BYTE* p = pTable;
    for (WORD i = 0; i < wCount; ++i) {
        // The type and length bytes, and the formatted area, must lie in the
        // window; otherwise the walk would leave it: not found.
        size_t cbLeft = BytesLeftInWindow(p);
        if (cbLeft < SS_HEADER_BYTES) return nullptr;
        size_t cbFormatted = LeGet8(p, SS_Length);
        if (cbFormatted > cbLeft) return nullptr;
        if (LeGet8(p, SS_Type) == bType) return p;

        // Step over the formatted area, then the string set up to and
        // including the two zero bytes that end it.
        size_t cbPos = cbFormatted;
        while (cbPos + 1 < cbLeft && !(p[cbPos] == 0 && p[cbPos + 1] == 0)) ++cbPos;
        if (cbPos + 1 >= cbLeft) return nullptr;  // no end of the set inside the window
        p += cbPos + 2;
    }
    return nullptr;
}

const char* GetSmbiosString(const BYTE* pStrings, BYTE bNumber) {
    if (bNumber == 0) return szEmptyString;
    const BYTE* p = pStrings;
    for (;;) {
        // A walk that runs out of the window finds nothing.
        size_t cbLeft = BytesLeftInWindow(p);
        if (cbLeft == 0 || *p == 0) return szEmptyString;
        const BYTE* pNul = static_cast<const BYTE*>(memchr(p, 0, cbLeft));
        if (pNul == nullptr) return szEmptyString;  // the string would end past the window
        if (bNumber == 1) return reinterpret_cast<const char*>(p);
        p = pNul + 1;
        --bNumber;
    }
}

bool GetBiosVersion(char* pszBuffer, DWORD* pdwLength) {
    WORD wStructCount = 0;
    const BYTE* pTable = LocateSmbiosTable(&wStructCount);
    if (pTable == nullptr) {
        if (dwOptions & OPT_DEBUG) wprintf(TEXT("***ERROR*** SMBIOS was not found!\n"));
        return false;
    }
    const BYTE* pStruct = FindSmbiosStructure(pTable, wStructCount, SMBIOS_TYPE_BIOS_INFO);
    if (dwOptions & OPT_DEBUG) {
        wprintf(TEXT("wStructCount = %04X, lpbySMBIOSTable = %lp\n"), static_cast<unsigned>(wStructCount),
                static_cast<const void*>(pTable));
        wprintf(TEXT("lpbySMBIOSStruct_Type0 = %lp\n"), static_cast<const void*>(pStruct));
    }
    if (pStruct == nullptr) {
        if (dwOptions & OPT_DEBUG) wprintf(TEXT("***ERROR*** An SMBIOS structure of type 0 was not found!\n"));
        return false;
    }

    // A version string number beyond the window reads as no string. The
    // string set begins right after the formatted area, which the walk has
    // seen inside the window; GetSmbiosString checks the rest.
    BYTE bVersion = BytesLeftInWindow(pStruct) > BI_Version ? LeGet8(pStruct, BI_Version) : 0;
    const char* pszVersion = GetSmbiosString(pStruct + LeGet8(pStruct, SS_Length), bVersion);

    size_t cchVersion = strlen(pszVersion);
    DWORD dwCapacity = *pdwLength;
    *pdwLength = static_cast<DWORD>(cchVersion + 1);
    if (cchVersion >= dwCapacity) return false;
    memcpy(pszBuffer, pszVersion, cchVersion + 1);
    return true;
}

bool CheckBiosCompatibility(HWND hWnd, char* pszTargetList) {
    // A version that cannot be read leaves the buffer as it was (all zero
    // in a run of the program): the result is deliberately not examined.
    DWORD dwLength = SYSTEM_BIOS_CHARS;
    (void)GetBiosVersion(szSystemBIOS, &dwLength);

    // The family identifier is the first word of the version, upper-cased.
    const size_t cchWord = CutBiosFamily(szSystemBIOS, SYSTEM_BIOS_CHARS - 1);

    if (dwOptions & OPT_DEBUG) {
        const size_t cchList = TargetListLength(pszTargetList);
        WCHAR wszWord[SYSTEM_BIOS_CHARS];
        WCHAR wszList[TARGET_BIOS_BYTES + 1];
        WidenText(wszWord, szSystemBIOS, cchWord);
        WidenText(wszList, pszTargetList, cchList);
        ReportError(hWnd, TEXT("BIOS = (%s), ih.targetBIOS = %s\n"), wszWord, wszList);
    }
    return TargetListAdmits(szSystemBIOS, cchWord, pszTargetList);
}
