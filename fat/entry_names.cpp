#include "fat/entry_names.h"

#include <cstring>

#include "ondisk/fat_layout.h"
#include "ondisk/le.h"

namespace {

constexpr uint8_t LFN_FIRST_FLAG = 0x40;  // set on the run's first entry (the name's last part)
constexpr uint8_t LFN_SEQUENCE_MASK = static_cast<uint8_t>(~LFN_FIRST_FLAG);
constexpr int LFN_CHARS_PER_ENTRY = 13;
// Where the 13 UTF-16 characters of a long-name entry lie: 5 at byte 1,
// 6 at byte 14, 2 at byte 28.
constexpr size_t LFN_CHAR_OFFSETS[LFN_CHARS_PER_ENTRY] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};

const uint8_t* EntryAt(const uint8_t* pEntries, int n) { return pEntries + static_cast<size_t>(n) * DIR_ENTRY_BYTES; }

bool IsLiveLongNameEntry(const uint8_t* pEntry) {
    const uint8_t b0 = pEntry[DIR_Name];
    return pEntry[DIR_Attr] == ATTR_LONG_NAME && b0 != DIR_END && b0 != DIR_DELETED;
}

// The run length a long-name entry announces, 1..20, or 0 when it starts
// no run (no first-entry flag, or a sequence number out of range).
int AnnouncedRunLength(const uint8_t* pEntry) {
    if (!IsLiveLongNameEntry(pEntry)) return 0;
    const uint8_t b0 = pEntry[DIR_Name];
    if ((b0 & LFN_FIRST_FLAG) == 0) return 0;
    const int n = b0 & LFN_SEQUENCE_MASK;
    return n >= 1 && n <= FAT_MAX_LONG_NAME_ENTRIES ? n : 0;
}

}  // namespace

bool IsCutOffRun(const uint8_t* pEntries, int nIndex, int nEntries) {
    const int n = AnnouncedRunLength(EntryAt(pEntries, nIndex));
    if (n == 0 || nIndex + n < nEntries) return false;
    for (int j = nIndex; j < nEntries; ++j) {
        if (!IsLiveLongNameEntry(EntryAt(pEntries, j))) return false;
    }
    return true;
}

void FormatShortName(char* pszText, const uint8_t* pEntry) {
    size_t n = 0;
    for (size_t i = 0; i < DIR_NAME_BASE_BYTES && pEntry[i] != 0; ++i) pszText[n++] = static_cast<char>(pEntry[i]);
    while (n > 0 && pszText[n - 1] == ' ') --n;
    if (pEntry[DIR_NAME_EXT] != ' ') {
        pszText[n++] = '.';
        for (size_t i = 0; i < DIR_NAME_EXT_BYTES && pEntry[DIR_NAME_EXT + i] != 0; ++i) {
            pszText[n++] = static_cast<char>(pEntry[DIR_NAME_EXT + i]);
        }
        while (n > 0 && pszText[n - 1] == ' ') --n;
    }
    pszText[n] = 0;
}

int LongNameRunLength(const uint8_t* pEntries, int nIndex, int nEntries) {
    const int n = AnnouncedRunLength(EntryAt(pEntries, nIndex));
    if (n == 0 || nIndex + n >= nEntries) return 0;
    for (int j = nIndex + 1; j < nIndex + n; ++j) {
        if (!IsLiveLongNameEntry(EntryAt(pEntries, j))) return 0;
    }
    return IsItemEntry(EntryAt(pEntries, nIndex + n)) ? n : 0;
}

char16_t* GetEntryName(const uint8_t* pEntries, int nIndex, int nEntries, char16_t* pszName, int* pnRun) {
    *pnRun = 0;
    const uint8_t* pEntry = EntryAt(pEntries, nIndex);
    // The end and deleted marks come first: 0xE5 carries the first-entry
    // flag of a long-name run, and a deleted run is no name.
    const DirSlotKind slot = ClassifyDirSlot(pEntry);
    if (slot == SLOT_LONG_NAME) {
        const int n = LongNameRunLength(pEntries, nIndex, nEntries);
        if (n == 0) return nullptr;
        memset(pszName, 0, (static_cast<size_t>(LFN_CHARS_PER_ENTRY) * n + 1) * sizeof(char16_t));
        for (int j = 0; j < n; ++j) {
            const uint8_t* pPart = EntryAt(pEntries, nIndex + j);
            char16_t* pOut = pszName + static_cast<size_t>(LFN_CHARS_PER_ENTRY) * (n - 1 - j);
            for (int k = 0; k < LFN_CHARS_PER_ENTRY; ++k) pOut[k] = LeGet16(pPart, LFN_CHAR_OFFSETS[k]);
        }
        *pnRun = n;
        return pszName;
    }
    if (slot != SLOT_ITEM) return nullptr;
    char szShort[FAT_SHORT_NAME_BYTES];
    FormatShortName(szShort, pEntry);
    // The 8.3 bytes widen one to one: ASCII stays ASCII.
    size_t i = 0;
    for (; szShort[i] != 0; ++i) pszName[i] = static_cast<unsigned char>(szShort[i]);
    pszName[i] = 0;
    return pszName;
}
