/*
 * Matches image paths by their text alone, keeps one formatted failure in a fixed buffer, and
 * pairs a dismount with a single remount. CaptureCompactImage takes the volume off line, keeps any
 * failure meanwhile, brings the volume back and only then emits the text.
 */
#include "capture/capture_support.h"

#include <cstdarg>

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
    // The name must end here: "\Hard Disk\a.plx" matches, "\Hard Disk2\a.plx" does not.
    const WCHAR cAfter = pszPath[i + cchMount];
    return cAfter == 0 || isSeparator(cAfter);
}

void DeferredReport::Keep(bool fError, LPCWSTR pszFormat, va_list args) {
    if (m_fPending) return;
    // _vsnwprintf writes no terminator when it cuts the text, so the last slot holds one
    // beforehand.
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
        // Passed as an argument, so a percent sign in the kept text is not formatted again.
        ReportError(hWnd, TEXT("%s"), m_szText);
    } else {
        ReportInfo(hWnd, TEXT("%s"), m_szText);
    }
}

bool UnitOffline::TakeOffline() {
    // A store with no volume on line (no partition table, say) has nothing
    // to take off line, and nothing to mount again afterwards.
    if (!m_pDevice->IsMounted()) return true;
    // Set before the dismount, so that BringBack remounts even after Dismount failed.
    m_fOffline = true;
    return m_pDevice->Dismount() != 0;
}

bool UnitOffline::BringBack() {
    if (!m_fOffline) return true;
    // Cleared first: the destructor does not remount again, even when this Remount fails.
    m_fOffline = false;
    return m_pDevice->Remount() != 0;
}
