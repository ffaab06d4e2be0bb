// Fuzz target "smbios": the scan of the BIOS window for the SMBIOS entry
// point, the structure walk, the string look-up, the BIOS version and the
// compatibility check.
//
// The input is a BIOS window (its first 65536 bytes; a shorter input is
// zero-filled, as the host fills a short PLXCE_BIOS file) followed by an
// image header's targetBIOS field (the next 256 bytes; none: the compact
// capture's default list). The window reaches the code the way the unit's
// firmware does, through PLXCE_BIOS, VirtualAlloc and VirtualCopy, into a
// mapping with inaccessible guard pages on both sides, so a read outside the
// window is a crash. Each result is compared with a plain reading of the
// same bytes in this file. Each input runs as it is and, when it holds an
// "_SM_" anchor, again with the entry points' checksums repaired, so that
// the fuzzer reaches the structure walk.
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "image/image_header.h"
#include "ondisk/le.h"
#include "report/options.h"
#include "smbios/smbios.h"
#include "port_linux/test_controls.h"

namespace {

constexpr size_t WINDOW_BYTES = BIOS_WINDOW_BYTES;
constexpr size_t SCAN_END = 0xFFF0;
constexpr size_t EP_Length = 5, EP_Checksum = 4, EP_Intermediate = 16, EP_IntermediateChecksum = 21;
constexpr size_t EP_TableAddress = 24, EP_StructCount = 28;

std::string g_strWindow;

// The reading this file compares with: window offsets instead of pointers.
struct Reading {
    bool fTable = false;
    size_t cbTableOffset = 0;
    uint16_t wCount = 0;
};

uint8_t Sum(const std::vector<uint8_t>& w, size_t off, size_t cb) {
    uint8_t b = 0;
    for (size_t i = 0; i < cb; ++i) b = static_cast<uint8_t>(b + w[off + i]);
    return b;
}

bool Anchor(const std::vector<uint8_t>& w, size_t off) { return memcmp(&w[off], "_SM_", 4) == 0; }

Reading ReadWindow(const std::vector<uint8_t>& w) {
    Reading r;
    for (size_t off = 0; off < SCAN_END; off += 16) {
        if (!Anchor(w, off)) continue;
        const size_t cb = w[off + EP_Length];
        if (cb > WINDOW_BYTES - off || Sum(w, off, cb) != 0) continue;
        if (cb > EP_Intermediate && Sum(w, off + EP_Intermediate, cb - EP_Intermediate) != 0) continue;
        const uint32_t dwTable = LeGet32(w.data(), off + EP_TableAddress);
        if (dwTable < BIOS_WINDOW_PHYS || dwTable - BIOS_WINDOW_PHYS >= WINDOW_BYTES) continue;
        r.fTable = true;
        r.cbTableOffset = dwTable - BIOS_WINDOW_PHYS;
        r.wCount = LeGet16(w.data(), off + EP_StructCount);
        return r;
    }
    return r;
}

// Offset of the first structure of type bType, or -1: a walk that would
// leave the window finds nothing.
long FindStructure(const std::vector<uint8_t>& w, size_t off, uint16_t wCount, uint8_t bType) {
    for (uint16_t i = 0; i < wCount; ++i) {
        const size_t cbLeft = off < WINDOW_BYTES ? WINDOW_BYTES - off : 0;
        if (cbLeft < 2 || w[off + 1] > cbLeft) return -1;
        if (w[off] == bType) return static_cast<long>(off);
        size_t pos = w[off + 1];
        while (pos + 1 < cbLeft && !(w[off + pos] == 0 && w[off + pos + 1] == 0)) ++pos;
        if (pos + 1 >= cbLeft) return -1;
        off += pos + 2;
    }
    return -1;
}

// String bNumber of the set at off; empty when there is none in the window.
std::string String(const std::vector<uint8_t>& w, size_t off, uint8_t bNumber) {
    if (bNumber == 0) return {};
    for (;;) {
        if (off >= WINDOW_BYTES || w[off] == 0) return {};
        const void* pNul = memchr(&w[off], 0, WINDOW_BYTES - off);
        if (pNul == nullptr) return {};
        const size_t cch = static_cast<size_t>(static_cast<const uint8_t*>(pNul) - &w[off]);
        if (bNumber == 1) return std::string(reinterpret_cast<const char*>(&w[off]), cch);
        off += cch + 1;
        --bNumber;
    }
}

// The BIOS version, or false when there is none.
bool Version(const std::vector<uint8_t>& w, std::string* pVersion) {
    Reading r = ReadWindow(w);
    if (!r.fTable) return false;
    long nStruct = FindStructure(w, r.cbTableOffset, r.wCount, 0);
    if (nStruct < 0) return false;
    const size_t off = static_cast<size_t>(nStruct);
    const uint8_t bNumber = off + 5 < WINDOW_BYTES ? w[off + 5] : 0;
    *pVersion = String(w, off + w[off + 1], bNumber);
    return true;
}

std::string Upper(std::string s) {
    for (char& c : s) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return s;
}

// Repairs both checksums of every anchored candidate whose length allows
// it; true when anything changed.
bool RepairEntryPoints(std::vector<uint8_t>* pWindow) {
    std::vector<uint8_t>& w = *pWindow;
    bool fChanged = false;
    for (size_t off = 0; off < SCAN_END; off += 16) {
        if (!Anchor(w, off)) continue;
        const size_t cb = w[off + EP_Length];
        if (cb > WINDOW_BYTES - off) continue;
        const std::vector<uint8_t> before(w.begin() + off, w.begin() + off + 32);
        if (cb > EP_IntermediateChecksum) {
            w[off + EP_IntermediateChecksum] = 0;
            w[off + EP_IntermediateChecksum] =
                static_cast<uint8_t>(-Sum(w, off + EP_Intermediate, cb - EP_Intermediate));
        }
        if (cb > EP_Checksum) {
            w[off + EP_Checksum] = 0;
            w[off + EP_Checksum] = static_cast<uint8_t>(-Sum(w, off, cb));
        }
        fChanged = fChanged || !std::equal(before.begin(), before.end(), w.begin() + off);
    }
    return fChanged;
}

void CheckWindow(const std::vector<uint8_t>& w, const char* pszList, size_t cchField) {
    fuzz::WriteFile(g_strWindow, w.data(), w.size());
    const Reading expected = ReadWindow(w);

    // The scan and the walk, through the product's pointers.
    WORD wCount = 0xBEEF;
    const BYTE* pTable = LocateSmbiosTable(&wCount);
    FUZZ_CHECK((pTable != nullptr) == expected.fTable, "the entry point is found exactly when one is valid");
    if (pTable != nullptr) {
        FUZZ_CHECK(wCount == expected.wCount, "the structure count comes from the entry point");
        const BYTE* pWindow = pTable - expected.cbTableOffset;
        FUZZ_CHECK(memcmp(pWindow, w.data(), w.size()) == 0, "the mapping holds the window");
        for (int nType : {0, 1, 4, 127, static_cast<int>(w[0])}) {
            const BYTE* pStruct = FindSmbiosStructure(pTable, wCount, static_cast<BYTE>(nType));
            const long nExpected = FindStructure(w, expected.cbTableOffset, wCount, static_cast<uint8_t>(nType));
            FUZZ_CHECK(pStruct == (nExpected < 0 ? nullptr : pWindow + nExpected), "the walk finds the same structure");
            if (pStruct == nullptr) continue;
            const size_t cbStrings = static_cast<size_t>(nExpected) + pStruct[1];
            for (int nNumber : {0, 1, 2, 3, 255}) {
                const char* psz = GetSmbiosString(pWindow + cbStrings, static_cast<BYTE>(nNumber));
                FUZZ_CHECK(psz != nullptr, "a string look-up never gives null");
                FUZZ_CHECK(std::string(psz) == String(w, cbStrings, static_cast<uint8_t>(nNumber)),
                           "the string look-up finds the same string");
            }
        }
    }
    port_linux::ReleaseReservations();

    // The version with several capacities.
    std::string strVersion;
    const bool fVersion = Version(w, &strVersion);
    for (DWORD dwCapacity : {DWORD{1}, DWORD{SYSTEM_BIOS_CHARS}}) {
        std::vector<char> buffer(dwCapacity + 1, '\x7F');
        DWORD dwLength = dwCapacity;
        const bool fCopied = GetBiosVersion(buffer.data(), &dwLength);
        port_linux::ReleaseReservations();
        FUZZ_CHECK(buffer[dwCapacity] == '\x7F', "the version is never written past the capacity");
        if (!fVersion) {
            FUZZ_CHECK(!fCopied, "no version without an entry point and a type 0 structure");
            continue;
        }
        FUZZ_CHECK(dwLength == strVersion.size() + 1, "the length out is the bytes the version needs");
        FUZZ_CHECK(fCopied == (strVersion.size() < dwCapacity), "the version is copied exactly when it fits");
        if (fCopied) FUZZ_CHECK(strVersion == buffer.data(), "the version copied is the version");
    }

    // The compatibility check on a copy of the list, with a guard byte past
    // the field's extra NUL.
    std::vector<char> list(TARGET_BIOS_BYTES + 2, 0);
    memcpy(list.data(), pszList, cchField);
    list[TARGET_BIOS_BYTES + 1] = '\x7F';
    const size_t cchList = strnlen(list.data(), TARGET_BIOS_BYTES);
    std::string strExpectedList = cchList == 0 ? std::string(szRestoreDefaultBios) : std::string(list.data(), cchList);
    std::string strWord = fVersion && strVersion.size() < SYSTEM_BIOS_CHARS ? strVersion : std::string();
    strWord = Upper(strWord.substr(0, strWord.find(' ')));
    memset(szSystemBIOS, 0, sizeof(szSystemBIOS));
    const bool fSupported = CheckBiosCompatibility(nullptr, list.data());
    port_linux::ReleaseReservations();
    FUZZ_CHECK(list[TARGET_BIOS_BYTES + 1] == '\x7F' && list[TARGET_BIOS_BYTES] == 0,
               "the check never writes past the field");
    FUZZ_CHECK(std::string(szSystemBIOS) == strWord, "the family is the version's first word, upper-cased");
    FUZZ_CHECK(std::string_view(list.data(), strnlen(list.data(), TARGET_BIOS_BYTES)) == Upper(strExpectedList),
               "the list is upper-cased in place, or the default when empty");
    FUZZ_CHECK(fSupported == (Upper(strExpectedList).find(strWord) != std::string::npos),
               "a system is supported exactly when its family occurs in the list");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::InitialiseProcess();
    g_strWindow = fuzz::ScratchFile("bios-window.bin");
    setenv("PLXCE_BIOS", g_strWindow.c_str(), 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pbData, size_t cbData) {
    dwOptions = OPT_DEBUG;
    std::vector<uint8_t> window(WINDOW_BYTES, 0);
    memcpy(window.data(), pbData, cbData < WINDOW_BYTES ? cbData : WINDOW_BYTES);
    const char* pszList = szCompactDefaultBios;
    size_t cchField = strlen(szCompactDefaultBios);
    if (cbData > WINDOW_BYTES) {
        pszList = reinterpret_cast<const char*>(pbData + WINDOW_BYTES);
        cchField = cbData - WINDOW_BYTES < TARGET_BIOS_BYTES ? cbData - WINDOW_BYTES : TARGET_BIOS_BYTES;
    }
    CheckWindow(window, pszList, cchField);
    if (RepairEntryPoints(&window)) CheckWindow(window, pszList, cchField);
    return 0;
}
