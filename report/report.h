// Reporting: every message reaches the user through standard output, a
// window (the tool's own progress dialog or a controlling program's window),
// or the platform's debug output. Also the two user prompts and the progress
// value that the operations report.
#pragma once

#include "platform/ce.h"

// Window messages of the progress protocol, all sent synchronously.
constexpr UINT WM_IMG_PROGRESS = WM_USER + 100;  // wParam: percentage 0..100
constexpr UINT WM_IMG_STATUS = WM_USER + 101;    // lParam: status text (wide, terminated)
constexpr UINT WM_IMG_MESSAGE = WM_USER + 102;   // lParam: explanatory text (wide, terminated)
constexpr UINT WM_IMG_DONE = WM_USER + 110;      // the work is over

constexpr WORD wDebugLevel = 1;  // DebugTrace threshold
constexpr size_t DEBUG_TRACE_CHARS = 1024;
constexpr size_t REPORT_CHARS = 512;

extern const WCHAR szErrorCaption[];    // caption of ReportError and RebootPrompt boxes
extern const WCHAR szConfirmCaption[];  // caption of the ConfirmPrompt box

// Writes a formatted text to the debug output when level <= wDebugLevel;
// output beyond 1023 characters is cut.
void DebugTrace(WORD wLevel, LPCWSTR pszFormat, ...);
// With a window: sends WM_IMG_STATUS with the formatted text. Without one,
// or when the window is gone (IsWindow false, also right after the send):
// prints it on standard output. Texts beyond 511 characters are cut.
void ReportInfo(HWND hWnd, LPCWSTR pszFormat, ...);
// With a window: a message box owned by it (returns when dismissed).
// Without one: prints on standard output. Texts beyond 511 characters are cut.
void ReportError(HWND hWnd, LPCWSTR pszFormat, ...);
// Asks whether to overwrite the disk. Returns 1 to go on, 0 to stop; the end
// of standard input counts as no.
int ConfirmPrompt(HWND hWnd);
// Announces the reboot. Returns nonzero to go on with it.
int RebootPrompt(HWND hWnd);

// Progress of one operation: reports nPercent when it is above the highest
// value reported so far (*pnLast, which starts at 0): WM_IMG_PROGRESS to the
// window, or the console progress line "\r%d%% completed.".
void ReportProgress(HWND hWnd, int* pnLast, int nPercent);
