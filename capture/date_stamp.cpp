#include "capture/date_stamp.h"

#include <cstdio>
#include <cstring>

namespace {

const WCHAR szSettingsPath[] = TEXT("\\Hard Disk\\IMAGE.INI");
const char szModDateKey[] = "\nModDate=";
constexpr size_t MODDATE_KEY_CHARS = sizeof(szModDateKey) - 1;
// "MM/DD/YYYY HH:MM": the separators and where they stand; digits elsewhere.
constexpr char MODDATE_SHAPE[] = "00/00/0000 00:00";

char FoldAscii(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// The value's 16 characters in the cchText bytes at pText, or nullptr when
// the key is missing or the value is not wholly there in the right shape.
char* FindModDateValue(char* pText, size_t cchText) {
    const char* pKey = FindTextNoCase(pText, cchText, szModDateKey);
    if (pKey == nullptr) return nullptr;
    const size_t iValue = static_cast<size_t>(pKey - pText) + MODDATE_KEY_CHARS;
    if (iValue + MODDATE_VALUE_CHARS > cchText) return nullptr;
    char* pValue = pText + iValue;
    for (size_t i = 0; i < MODDATE_VALUE_CHARS; ++i) {
        const bool fDigit = pValue[i] >= '0' && pValue[i] <= '9';
        if (MODDATE_SHAPE[i] == '0' ? !fDigit : pValue[i] != MODDATE_SHAPE[i]) return nullptr;
    }
    return pValue;
}

WORD Digits(const char* p, size_t n) {
    WORD w = 0;
    for (size_t i = 0; i < n; ++i) w = static_cast<WORD>(w * 10 + (p[i] - '0'));
    return w;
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

bool ReadModDate(SYSTEMTIME* pRecord) {
    FILE* pFile = _wfopen(szSettingsPath, TEXT("rb"));
    if (pFile == nullptr) return false;
    char text[MODDATE_TEXT_BYTES];
    const size_t cchText = fread(text, 1, sizeof(text), pFile);
    fclose(pFile);
    return ParseModDate(text, cchText, pRecord);
}

bool ParseModDate(const char* pText, size_t cchText, SYSTEMTIME* pRecord) {
    char text[MODDATE_TEXT_BYTES];
    if (cchText > sizeof(text)) cchText = sizeof(text);
    memcpy(text, pText, cchText);
    const char* pValue = FindModDateValue(text, cchText);
    if (pValue == nullptr) return false;
    pRecord->wMonth = Digits(pValue, 2);
    pRecord->wDay = Digits(pValue + 3, 2);
    pRecord->wYear = Digits(pValue + 6, 4);
    pRecord->wHour = Digits(pValue + 11, 2);
    pRecord->wMinute = Digits(pValue + 14, 2);
    pRecord->wSecond = 0;
    return true;
}

ModDateResult WriteModDate(const SYSTEMTIME& record) {
    char szValue[32];
    const int cchValue = snprintf(szValue, sizeof(szValue), "%02d/%02d/%04d %02d:%02d", record.wMonth, record.wDay,
                                  record.wYear, record.wHour, record.wMinute);
    if (cchValue != static_cast<int>(MODDATE_VALUE_CHARS)) return MODDATE_ABSENT;
    // Only a value that is there to be overwritten is stamped: the file's
    // attributes are not touched otherwise.
    SYSTEMTIME current;
    if (!ReadModDate(&current)) return MODDATE_ABSENT;

    const DWORD dwAttributes = GetFileAttributesW(szSettingsPath);
    if (dwAttributes == INVALID_FILE_ATTRIBUTES) return MODDATE_ABSENT;
    ModDateResult result = MODDATE_FAILED;
    FILE* pFile =
        SetFileAttributesW(szSettingsPath, FILE_ATTRIBUTE_NORMAL) ? _wfopen(szSettingsPath, TEXT("r+b")) : nullptr;
    if (pFile != nullptr) {
        char text[MODDATE_TEXT_BYTES];
        const size_t cchText = fread(text, 1, sizeof(text), pFile);
        char* pValue = FindModDateValue(text, cchText);
        if (pValue != nullptr) {
            memcpy(pValue, szValue, MODDATE_VALUE_CHARS);
            if (fseek(pFile, 0, SEEK_SET) == 0 && fwrite(text, 1, cchText, pFile) == cchText && fflush(pFile) == 0) {
                result = MODDATE_STAMPED;
            }
        }
        if (fclose(pFile) != 0) result = MODDATE_FAILED;
    }
    // The attributes go back on every path, a read-only file stays read-only.
    if (!SetFileAttributesW(szSettingsPath, dwAttributes)) result = MODDATE_FAILED;
    return result;
}
