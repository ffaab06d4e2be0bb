// The tool's own progress dialog of windowed mode (-w without -pm:): an
// explanatory text, a status line and a progress bar on a thread of their
// own. The driver starts it and waits for its window; reports, progress and
// WM_IMG_DONE then reach it as window messages.
#pragma once

#include <atomic>

#include "platform/ce.h"

// Where ProgressDialogThread stopped when it could not make the dialog.
enum ProgressDialogStep {
    PDS_NONE = 0,             // no failure (yet)
    PDS_COMMON_CONTROLS = 1,  // InitCommonControlsEx
    PDS_FIND_TEMPLATE = 2,    // FindResourceW of IDD_PROGRESS
    PDS_LOAD_TEMPLATE = 3,    // LoadResource / LockResource
    PDS_CREATE_DIALOG = 4,    // CreateDialogIndirectParamW
};

// The dialog thread's failure, watched by the driver beside hwndProgress:
// the step is set last (after the error code), once, when the dialog cannot
// be made.
extern std::atomic<int> nProgressDialogFailedStep;
extern std::atomic<DWORD> dwProgressDialogError;

// Thread function. pTarget is the address of the driver's hwndProgress (a
// std::atomic<HWND>): the dialog's handle is stored there once the dialog
// exists, unless the driver has stopped waiting. Then runs the thread's
// message loop until WM_QUIT (which nothing posts: the thread lasts until
// the process ends). Returns the last GetMessageW result, or 0 when the
// dialog could not be made (nProgressDialogFailedStep says where).
DWORD WINAPI ProgressDialogThread(void* pTarget);

// Dialog procedure: TRUE for the messages it handles (WM_INITDIALOG,
// WM_IMG_PROGRESS, WM_IMG_STATUS, WM_IMG_MESSAGE, WM_IMG_DONE, WM_CLOSE),
// FALSE for all others. WM_IMG_DONE and WM_CLOSE end the dialog, which hides
// it: it stays a valid owner for the message boxes that follow.
INT_PTR CALLBACK ProgressDialogProc(HWND hDlg, UINT uMsg, WPARAM wParam, LPARAM lParam);

// How long the driver waits at most for the dialog to appear.
constexpr DWORD PROGRESS_DIALOG_WAIT_MS = 5000;

// Starts ProgressDialogThread with phwndTarget and waits, checking every
// 100 ms, until the dialog's handle is there, the thread has failed, or
// PROGRESS_DIALOG_WAIT_MS have passed. Returns the dialog, or none: the run
// then goes on without a window, and one line on the debug output says why.
HWND StartProgressDialog(std::atomic<HWND>* phwndTarget);
