#include "capture/capture_support.h"

#include <cstdarg>

#include "capture/date_stamp.h"

bool IsPathOnCapturedDisk(LPCWSTR pszPath) {
    auto isSeparator = [](WCHAR c) { return c == TEXT('\\') || c == TEXT('/'); };
    // "DSKn:" names a block device, whatever n is.
    if (_wcsnicmp(pszPath, TEXT("DSK"), 3) == 0) {
        size_t i = 3;
        while (pszPath[i] >= TEXT('0') && pszPath[i] <= TEXT('9')) ++i;
        if (i > 3 && pszPath[i] == TEXT(':')) return true;
    }
    static const WCHAR szMount[] = TEXT("Hard Disk");
    constexpr size_t cchMount = sizeof(szMount) / sizeof(szMount[0]) - 1;
    size_t i = 0;
    while (isSeparator(pszPath[i])) ++i;
    if (i == 0 || _wcsnicmp(pszPath + i, szMount, cchMount) != 0) return false;
    const WCHAR cAfter = pszPath[i + cchMount];
    return cAfter == 0 || isSeparator(cAfter);
}

void DeferredReport::Keep(bool fError, LPCWSTR pszFormat, va_list args) {
    if (m_fPending) return;
    m_szText[REPORT_CHARS - 1] = 0;
    _vsnwprintf(m_szText, REPORT_CHARS - 1, pszFormat, args);
    m_fError = fError;
    m_fPending = true;
}

void DeferredReport::Info(LPCWSTR pszFormat, ...) {
    va_list args;
    va_start(args, pszFormat);
    Keep(false, pszFormat, args);
    va_end(args);
}

void DeferredReport::Error(LPCWSTR pszFormat, ...) {
    va_list args;
    va_start(args, pszFormat);
    Keep(true, pszFormat, args);
    va_end(args);
}

void DeferredReport::Emit(HWND hWnd) {
    if (!m_fPending) return;
    m_fPending = false;
    if (m_fError) {
        ReportError(hWnd, TEXT("%s"), m_szText);
    } else {
        ReportInfo(hWnd, TEXT("%s"), m_szText);
    }
}

void UnitChanges::StampDate() {
    if (!ReadModDate(&m_oldDate)) return;
    SYSTEMTIME now;
    GetLocalTime(&now);
    // A failed stamp may still have changed the file: it is put back then too.
    m_fStamped = WriteModDate(now) != MODDATE_ABSENT;
}

bool UnitChanges::Dismount() {
    m_fDismounted = true;
    return m_pDevice->Dismount() != 0;
}

int UnitChanges::ExcludeFolder(FatVolume* pVolume) {
    m_pExcludedVolume = pVolume;
    return BeginFolderExclusion(pVolume, &m_exclusion);
}

unsigned UnitChanges::Undo() {
    unsigned uFailures = UNDO_OK;
    if (m_pExcludedVolume != nullptr && EndFolderExclusion(m_pExcludedVolume, &m_exclusion) != 0) {
        uFailures |= UNDO_FOLDER;
    }
    m_pExcludedVolume = nullptr;
    if (m_fDismounted && !m_pDevice->Remount()) uFailures |= UNDO_MOUNT;
    m_fDismounted = false;
    if (m_fStamped && WriteModDate(m_oldDate) != MODDATE_STAMPED) uFailures |= UNDO_DATE;
    m_fStamped = false;
    return uFailures;
}

void UnitChanges::ReportUndoFailures(HWND hWnd, unsigned uFailures) {
    if (uFailures & UNDO_FOLDER) ReportError(hWnd, TEXT("***ERROR*** Couldn't restore \\Documents and Settings!\n"));
    if (uFailures & UNDO_MOUNT) ReportError(hWnd, TEXT("***ERROR*** Couldn't mount the flash disk again!\n"));
    if (uFailures & UNDO_DATE)
        ReportError(hWnd, TEXT("***ERROR*** Couldn't restore the date in \\Hard Disk\\IMAGE.INI!\n"));
}
