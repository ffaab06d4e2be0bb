#include "settings/image_ini.h"

#include <cstdlib>
#include <cstring>

#include "fat/fat_walker.h"
#include "ondisk/dir_entry.h"
#include "ondisk/fat_layout.h"
#include "ondisk/le.h"
#include "platform/ce.h"

namespace {

constexpr char16_t SETTINGS_PATH[] = u"\\IMAGE.INI";
constexpr char BIOS_LIST_KEY[] = "PLXBIOS";

bool IsIniSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

bool IsDelimiter(char c, const char* pszDelimiters) { return c != 0 && strchr(pszDelimiters, c) != nullptr; }

// The short entry of the item when it is an item and no folder.
const uint8_t* FileEntryOf(const uint8_t* pEntries, int nIndex, int nRun) {
    const uint8_t* pEntry = pEntries + static_cast<size_t>(nIndex + nRun) * DIR_ENTRY_BYTES;
    if (!IsItemEntry(pEntry) || (pEntry[DIR_Attr] & ATTR_DIRECTORY)) return nullptr;
    return pEntry;
}

// Reads the file's text: a zeroed buffer with room for its clusters and a
// terminator at its size. *pnStatus: 0 read, 1 refused (too large for a
// settings file, or for the volume), or the read's negative code.
char* ReadSettingsText(FatVolume* pVolume, const uint8_t* pEntry, int* pnStatus) {
    const uint64_t qwSize = LeGet32(pEntry, DIR_FileSize);
    const uint64_t qwBytesPerCluster = pVolume->dwBytesPerCluster;
    const uint64_t qwVolumeBytes = static_cast<uint64_t>(pVolume->dwClusterEnd - FAT_FIRST_CLUSTER) * qwBytesPerCluster;
    *pnStatus = 1;
    if (qwSize > INI_MAX_FILE_BYTES || qwSize > qwVolumeBytes) return nullptr;
    const uint64_t qwClusters = qwSize / qwBytesPerCluster + 1;
    char* pszText = static_cast<char*>(calloc(static_cast<size_t>(qwClusters * qwBytesPerCluster + 1), 1));
    if (pszText == nullptr) {
        *pnStatus = IO_NO_MEMORY;
        return nullptr;
    }
    if (qwSize != 0) {
        uint16_t wCluster = LeGet16(pEntry, DIR_FstClusLO);
        const int nRead = ReadChain(pVolume, pszText, &wCluster, static_cast<int>(qwClusters));
        if (nRead <= 0) {
            free(pszText);
            *pnStatus = nRead < 0 ? nRead : IO_DAMAGED;
            return nullptr;
        }
        pszText[qwSize] = 0;
    }
    *pnStatus = 0;
    return pszText;
}

// Looks for the key in the text; copies its value into pszResult and
// returns true when a line holds it.
bool FindKey(const char* pszText, char* pszResult) {
    char szLine[INI_LINE_BYTES];
    char szKey[INI_FIELD_BYTES];
    char szValue[INI_FIELD_BYTES];
    const char* p = pszText;
    while ((p = NextIniLine(sizeof(szLine), p, szLine)) != nullptr) {
        const char* pAfterKey = NextIniField(szLine, szKey, sizeof(szKey), "=");
        if (pAfterKey == nullptr || pAfterKey[-1] != '=' || _stricmp(szKey, BIOS_LIST_KEY) != 0) continue;
        // The value runs to the end of the line; a last line without a line
        // end still gives its value.
        (void)NextIniField(pAfterKey, szValue, sizeof(szValue), "\r\n");
        memcpy(pszResult, szValue, strlen(szValue) + 1);
        return true;
    }
    return false;
}

}  // namespace

const char* NextIniLine(size_t cbLine, const char* p, char* pszLine) {
    memset(pszLine, 0, cbLine);
    while (IsIniSpace(*p)) ++p;
    if (*p == 0) return nullptr;
    size_t n = 0;
    for (; *p != 0 && *p != '\r' && *p != '\n'; ++p) {
        if (!IsIniSpace(*p) && n + 1 < cbLine) pszLine[n++] = *p;
    }
    return p;
}

const char* NextIniField(const char* p, char* pszField, size_t cbField, const char* pszDelimiters) {
    memset(pszField, 0, cbField);
    while (IsIniSpace(*p)) ++p;
    if (*p == 0) return nullptr;
    size_t n = 0;
    for (;; ++p) {
        if (*p == 0) return nullptr;
        if (IsDelimiter(*p, pszDelimiters) || n + 1 >= cbField) break;
        if (!IsIniSpace(*p)) pszField[n++] = *p;
    }
    return n == 0 ? nullptr : p + 1;
}

int BiosSettingVisitor(FatVolume* pVolume, char16_t* pszPath, void* pUser, uint8_t* pEntries, int nIndex, int nRun) {
    if (!NamesEqualNoCase(pszPath, SETTINGS_PATH)) return VISIT_CONTINUE;
    const uint8_t* pEntry = FileEntryOf(pEntries, nIndex, nRun);
    if (pEntry == nullptr) return VISIT_CONTINUE;
    int nStatus = 0;
    char* pszText = ReadSettingsText(pVolume, pEntry, &nStatus);
    if (nStatus < 0) return nStatus;
    if (pszText == nullptr) return VISIT_CONTINUE;
    const bool fFound = FindKey(pszText, static_cast<char*>(pUser));
    free(pszText);
    return fFound ? VISIT_STOP : VISIT_CONTINUE;
}

int FindBiosListSetting(FatVolume* pVolume, char* pszResult) {
    char16_t szPath[FAT_PATH_CHARS] = {0};
    const int nResult =
        WalkEntries(pVolume, szPath, pVolume->pRootDir, pVolume->wRootEntries, pszResult, nullptr, BiosSettingVisitor);
    if (nResult < 0) return nResult;
    return nResult == WALK_STOPPED ? SETTING_FOUND : SETTING_ABSENT;
}
