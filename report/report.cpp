#include "report/report.h"

#include <cstring>

#include "report/options.h"

const WCHAR szErrorCaption[] = TEXT("QV Belvor Thin Client Imaging Tool, Version 3.03.000");
const WCHAR szConfirmCaption[] = TEXT("QV Pavane Imaging Tool, Version 3.03.000");

namespace {

// Formats into a buffer of cch characters; longer output is cut and the
// last element always holds the terminator.
void FormatCut(WCHAR* pBuffer, size_t cch, LPCWSTR pszFormat, va_list args) {
    pBuffer[cch - 1] = 0;
    _vsnwprintf(pBuffer, cch - 1, pszFormat, args);
}

}  // namespace

void DebugTrace(WORD wLevel, LPCWSTR pszFormat, ...) {
    if (wLevel > wDebugLevel) return;
    WCHAR szBuffer[DEBUG_TRACE_CHARS];
    va_list args;
    va_start(args, pszFormat);
    FormatCut(szBuffer, DEBUG_TRACE_CHARS, pszFormat, args);
    va_end(args);
    OutputDebugStringW(szBuffer);
}

namespace {

enum ReportKind { REPORT_INFO, REPORT_ERROR };

// A report of either kind, formatted and cut to REPORT_CHARS - 1
// characters: to a window that is there (a status line, or a message box
// for an error), else to standard output.
void Report(ReportKind kind, HWND hWnd, LPCWSTR pszFormat, va_list args) {
    WCHAR szBuffer[REPORT_CHARS];
    FormatCut(szBuffer, REPORT_CHARS, pszFormat, args);
    // A window that is gone (a controlling program that went away) counts
    // as none; a status whose window went away while taking it is printed.
    if (hWnd && IsWindow(hWnd)) {
        if (kind == REPORT_ERROR) {
            MessageBoxW(hWnd, szBuffer, szErrorCaption, MB_OK);
            return;
        }
        SendMessageW(hWnd, WM_IMG_STATUS, 0, reinterpret_cast<LPARAM>(szBuffer));
        if (IsWindow(hWnd)) return;
    }
    wprintf(TEXT("%s"), szBuffer);
}

}  // namespace

void ReportInfo(HWND hWnd, LPCWSTR pszFormat, ...) {
    va_list args;
    va_start(args, pszFormat);
    Report(REPORT_INFO, hWnd, pszFormat, args);
    va_end(args);
}

void ReportError(HWND hWnd, LPCWSTR pszFormat, ...) {
    va_list args;
    va_start(args, pszFormat);
    Report(REPORT_ERROR, hWnd, pszFormat, args);
    va_end(args);
}

int ConfirmPrompt(HWND hWnd) {
    if (dwOptions & OPT_WINDOWED) {
        int nAnswer =
            MessageBoxW(hWnd,
                        TEXT("WARNING! This utility will FORMAT your flash disk and ERASE ALL DATA currently on ")
                            TEXT("the disk. It will then RESTORE the operating system to the state captured in the ")
                                TEXT("Pavane image file (*.PLX).\r\n\r\nPress OK to continue or CANCEL to abort\r\n"),
                        szConfirmCaption, MB_OKCANCEL);
        return nAnswer == IDOK ? 1 : 0;
    }
    wprintf(TEXT("This utility will FORMAT your flash disk and ERASE ALL DATA currently on the\r\n")
                TEXT("disk. It will then RESTORE the operating system to the state captured in the\r\n")
                    TEXT("Pavane image file (*.PLX).\r\n\r\nAre you sure you want to do this?.\r\n\r\n"));
    for (;;) {
        wprintf(TEXT("Type NO to exit, or YES to continue: "));
        char szAnswer[64];
        memset(szAnswer, 0, sizeof(szAnswer));
        // At most 15 characters a read, keeping the line feed; a longer
        // answer arrives in pieces, each counted as one answer.
        if (fgets(szAnswer, 16, stdin) == nullptr) {
            // No answer can come any more: the disk stays untouched.
            return 0;
        }
        auto equalsNoCase = [&](const char* pszWord) {
            size_t i = 0;
            for (; pszWord[i]; ++i) {
                char c = szAnswer[i];
                if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
                char w = pszWord[i];
                if (w >= 'a' && w <= 'z') w = static_cast<char>(w - 'a' + 'A');
                if (c != w) return false;
            }
            return szAnswer[i] == 0;
        };
        if (equalsNoCase("yes\n")) return 1;
        if (equalsNoCase("no\n")) return 0;
    }
}

int RebootPrompt(HWND hWnd) {
    if (dwOptions & OPT_WINDOWED) {
        int nAnswer = MessageBoxW(hWnd, TEXT("The system will now be rebooted.\r\n\r\nPress OK to continue..."),
                                  szErrorCaption, MB_OKCANCEL);
        // Cancel keeps the unit from rebooting: the user asked not to.
        return nAnswer == IDOK ? 1 : 0;
    }
    wprintf(TEXT("The system will now be rebooted.\r\n\r\nPress <enter> to continue..."));
    (void)getchar();
    return 1;
}

void ReportProgress(HWND hWnd, int* pnLast, int nPercent) {
    if (nPercent <= *pnLast) return;
    *pnLast = nPercent;
    if (hWnd && IsWindow(hWnd)) {
        SendMessageW(hWnd, WM_IMG_PROGRESS, static_cast<WPARAM>(nPercent), 0);
        if (IsWindow(hWnd)) return;
    }
    wprintf(TEXT("\r%d%% completed."), nPercent);
}
