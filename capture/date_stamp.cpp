#include "capture/date_stamp.h"

#include <cstdio>
#include <cstring>

#include "fat/fat_walker.h"
#include "ondisk/fat_layout.h"
#include "ondisk/le.h"

namespace {

constexpr char16_t SETTINGS_NAME[] = u"IMAGE.INI";
const char szModDateKey[] = "\nModDate=";
constexpr size_t MODDATE_KEY_CHARS = sizeof(szModDateKey) - 1;
// "MM/DD/YYYY HH:MM": the separators and where they stand; digits elsewhere.
constexpr char MODDATE_SHAPE[] = "00/00/0000 00:00";

char FoldAscii(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// The offset of the value's 16 characters in the cchText bytes at pText, or
// -1 when the key is missing or the value is not wholly there in the right
// shape.
long FindModDateValue(const char* pText, size_t cchText) {
    const char* pKey = FindTextNoCase(pText, cchText, szModDateKey);
    if (pKey == nullptr) return -1;
    const size_t iValue = static_cast<size_t>(pKey - pText) + MODDATE_KEY_CHARS;
    if (iValue + MODDATE_VALUE_CHARS > cchText) return -1;
    const char* pValue = pText + iValue;
    for (size_t i = 0; i < MODDATE_VALUE_CHARS; ++i) {
        const bool fDigit = pValue[i] >= '0' && pValue[i] <= '9';
        if (MODDATE_SHAPE[i] == '0' ? !fDigit : pValue[i] != MODDATE_SHAPE[i]) return -1;
    }
    return static_cast<long>(iValue);
}

WORD Digits(const char* p, size_t n) {
    WORD w = 0;
    for (size_t i = 0; i < n; ++i) w = static_cast<WORD>(w * 10 + (p[i] - '0'));
    return w;
}

// IMAGE.INI's first cluster read into pCluster (its number in *pwCluster),
// and in *pcchText how many of its bytes are the file's first 256 or fewer.
// MODDATE_FOUND when it was read, MODDATE_ABSENT when there is nothing to
// read (no file, an empty file), the read's code when it failed.
int ReadSettingsStart(FatVolume* pVolume, uint8_t* pCluster, size_t* pcchText, uint16_t* pwCluster) {
    const uint8_t* pEntry = FindRootFile(pVolume, SETTINGS_NAME);
    if (pEntry == nullptr) return MODDATE_ABSENT;
    const uint32_t dwSize = LeGet32(pEntry, DIR_FileSize);
    *pwCluster = LeGet16(pEntry, DIR_FstClusLO);
    if (dwSize == 0 || *pwCluster == 0) return MODDATE_ABSENT;
    // A cluster holds at least 512 bytes: the first 256 are in the first one.
    *pcchText = dwSize < MODDATE_TEXT_BYTES ? dwSize : MODDATE_TEXT_BYTES;
    const int nRead = ReadCluster(pVolume, *pwCluster, pCluster, pVolume->dwBytesPerCluster);
    return nRead == IO_OK ? MODDATE_FOUND : nRead;
}

}  // namespace

const char* FindTextNoCase(const char* pText, size_t cchText, const char* pszKey) {
    const size_t cchKey = strlen(pszKey);
    if (cchKey == 0 || cchKey > cchText) return nullptr;
    for (size_t i = 0; i + cchKey <= cchText; ++i) {
        size_t k = 0;
        while (k < cchKey && FoldAscii(pText[i + k]) == FoldAscii(pszKey[k])) ++k;
        if (k == cchKey) return pText + i;
    }
    return nullptr;
}

bool ParseModDate(const char* pText, size_t cchText, SYSTEMTIME* pRecord) {
    if (cchText > MODDATE_TEXT_BYTES) cchText = MODDATE_TEXT_BYTES;
    const long iValue = FindModDateValue(pText, cchText);
    if (iValue < 0) return false;
    const char* pValue = pText + iValue;
    pRecord->wMonth = Digits(pValue, 2);
    pRecord->wDay = Digits(pValue + 3, 2);
    pRecord->wYear = Digits(pValue + 6, 4);
    pRecord->wHour = Digits(pValue + 11, 2);
    pRecord->wMinute = Digits(pValue + 14, 2);
    pRecord->wSecond = 0;
    return true;
}

int ReadModDate(FatVolume* pVolume, SYSTEMTIME* pRecord, uint8_t* pCluster) {
    size_t cchText = 0;
    uint16_t wCluster = 0;
    const int read = ReadSettingsStart(pVolume, pCluster, &cchText, &wCluster);
    if (read != MODDATE_FOUND) return read;
    return ParseModDate(reinterpret_cast<const char*>(pCluster), cchText, pRecord) ? MODDATE_FOUND : MODDATE_ABSENT;
}

int WriteModDate(FatVolume* pVolume, const SYSTEMTIME& record, uint8_t* pCluster) {
    char szValue[32];
    const int cchValue = snprintf(szValue, sizeof(szValue), "%02d/%02d/%04d %02d:%02d", record.wMonth, record.wDay,
                                  record.wYear, record.wHour, record.wMinute);
    if (cchValue != static_cast<int>(MODDATE_VALUE_CHARS)) return MODDATE_ABSENT;
    size_t cchText = 0;
    uint16_t wCluster = 0;
    const int read = ReadSettingsStart(pVolume, pCluster, &cchText, &wCluster);
    if (read != MODDATE_FOUND) return read;
    const long iValue = FindModDateValue(reinterpret_cast<const char*>(pCluster), cchText);
    if (iValue < 0) return MODDATE_ABSENT;
    memcpy(pCluster + iValue, szValue, MODDATE_VALUE_CHARS);
    const int nWritten = WriteCluster(pVolume, wCluster, pCluster, pVolume->dwBytesPerCluster);
    return nWritten == IO_OK ? MODDATE_STAMPED : nWritten;
}
