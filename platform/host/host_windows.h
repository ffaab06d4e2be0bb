// The host's own windows: a window is a number in a per-process table with a
// window procedure, user data and an owner thread. Messages sent to it from
// another thread are handled in the owner's GetMessageW. The progress dialog
// and the message boxes are built on these. Only platform/host/ and its
// tests include this header.
#pragma once

#include "platform/ce.h"

namespace host {

// Creates a window owned by the calling thread with its procedure and user
// data (no creation message is sent). Returns its handle, a number from
// 0x10000 up that is never reused; nullptr when pfnWndProc is null.
HWND CreateHostWindow(WNDPROC pfnWndProc, void* pUserData);
// Destroys a window of the calling thread: its procedure receives
// WM_DESTROY, then the messages still queued for it are dropped and their
// senders get 0. FALSE (ERROR_INVALID_HANDLE / ERROR_ACCESS_DENIED) when hWnd
// is not a window, or belongs to another thread.
BOOL DestroyHostWindow(HWND hWnd);
// True while hWnd is one of the tool's own windows.
bool IsHostWindow(HWND hWnd);
// The user data of an own window; nullptr when hWnd is none.
void* GetHostWindowData(HWND hWnd);
// Replaces the user data of an own window; false when hWnd is none.
bool SetHostWindowData(HWND hWnd, void* pUserData);

// The message box on the console: a blank line, the caption in brackets,
// the text and a prompt on standard output; the answer from standard input.
// Returns IDOK or IDCANCEL (MB_OK and MB_OKCANCEL), or 0 with
// ERROR_NOT_SUPPORTED for other button sets.
int ConsoleMessageBox(LPCWSTR pszText, LPCWSTR pszCaption, UINT uType);

}  // namespace host
