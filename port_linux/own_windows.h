// The host's own windows: a window is a number in a per-process table with a
// window procedure, user data and an owner thread. Messages sent to it from
// another thread are handled in the owner's GetMessageW. The progress dialog
// and the message boxes are built on these. Only port_linux/ and its
// tests include this header.
#pragma once

#include "platform/ce.h"

namespace port_linux {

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

// True for a number in the range of the tool's own windows (alive or gone).
bool IsOwnWindowNumber(HWND hWnd);

// The window-system events of the calling thread: GetMessageW, and a
// SendMessageW that waits for another thread, wait on fd beside the thread's
// queue and call pfnPump(pContext) to handle what arrived.
struct ThreadEventSource {
    int fd = -1;
    void (*pfnPump)(void* pContext) = nullptr;
    void* pContext = nullptr;
};
void SetThreadEventSource(const ThreadEventSource& source);
// A descriptor that becomes readable when a message is sent or posted to
// the calling thread (for loops that wait on other descriptors too).
int ThreadWakeFd();
// Handles every message sent to the calling thread's windows by other
// threads, as GetMessageW would.
void DeliverSentMessages();

// The message box as a window on the display (message_box.cpp): caption,
// text and the buttons of uType, transient for hOwner when that is one of the
// tool's own windows. Returns false, with nothing shown, when there is no
// usable display; *pnAnswer then stays untouched. A display that breaks while
// the box is up also returns false, so that the caller can ask on the console.
bool WindowSystemMessageBox(HWND hOwner, LPCWSTR pszText, LPCWSTR pszCaption, UINT uType, int* pnAnswer);

// The message box on the console: a blank line, the caption in brackets,
// the text and a prompt on standard output; the answer from standard input.
// Returns IDOK or IDCANCEL (MB_OK and MB_OKCANCEL), or 0 with
// ERROR_NOT_SUPPORTED for other button sets.
int ConsoleMessageBox(LPCWSTR pszText, LPCWSTR pszCaption, UINT uType);

}  // namespace port_linux
