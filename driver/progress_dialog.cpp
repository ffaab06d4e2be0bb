/*
 * Puts a progress window on its own thread and makes the caller wait until it appears, fails or
 * takes too long. StartProgressDialog creates the thread and polls two atomics: the target handle,
 * which means success, and the failed step, which means there will be no window. Unless the caller
 * has given up, ProgressDialogThread sets one or the other; with a window it then pumps messages,
 * so that ProgressDialogProc can turn reports into control updates. At the timeout g_nHandOver
 * decides between the two sides. Nothing here resets these values, so they serve one start per
 * process.
 */
#include "driver/progress_dialog.h"

#include "report/options.h"
#include "report/report.h"
#include "resources/resource_ids.h"

std::atomic<int> nProgressDialogFailedStep{PDS_NONE};
std::atomic<DWORD> dwProgressDialogError{ERROR_SUCCESS};

namespace {

// The hand-over between the dialog thread and the waiting driver: the
// thread claims READY before it publishes the handle, the driver claims
// ABANDONED when it stops waiting; whichever comes first decides.
enum DialogHandOver { HANDOVER_WAITING, HANDOVER_READY, HANDOVER_ABANDONED };
std::atomic<int> g_nHandOver{HANDOVER_WAITING};

// Call it straight after the failing call, before another call can replace the last error. The
// error is stored before the step because the waiting side reads it only once the step differs
// from PDS_NONE.
DWORD Fail(ProgressDialogStep step) {
    dwProgressDialogError = GetLastError();
    nProgressDialogFailedStep = step;
    return 0;
}

// Centres the dialog on the screen, above other windows, and shows it.
void CentreAndShow(HWND hDlg) {
    const int cxHalfScreen = GetSystemMetrics(SM_CXSCREEN) >> 1;
    const int cyHalfScreen = GetSystemMetrics(SM_CYSCREEN) >> 1;
    RECT rc;
    if (GetWindowRect(hDlg, &rc)) {
        const int cxHalf = (rc.right - rc.left) >> 1;
        const int cyHalf = (rc.bottom - rc.top) >> 1;
        // Half the screen minus half the window gives the corner: on a screen 800 wide, a dialog
        // 240 wide starts at 400 - 120 = 280.
        SetWindowPos(hDlg, HWND_TOPMOST, cxHalfScreen - cxHalf, cyHalfScreen - cyHalf, 0, 0, SWP_NOSIZE);
    }
    SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_NORMAL);
    ShowWindow(hDlg, SW_SHOW);
    UpdateWindow(hDlg);
}

LPCWSTR StepName(int nStep) {
    switch (nStep) {
        case PDS_COMMON_CONTROLS:
            return TEXT("the common controls could not be initialised");
        case PDS_FIND_TEMPLATE:
            return TEXT("the dialog template is missing");
        case PDS_LOAD_TEMPLATE:
            return TEXT("the dialog template could not be loaded");
        case PDS_CREATE_DIALOG:
            return TEXT("the dialog could not be created");
        default:
            return TEXT("the dialog did not appear in time");
    }
}

}  // namespace

DWORD WINAPI ProgressDialogThread(void* pTarget) {
    auto* phwndTarget = static_cast<std::atomic<HWND>*>(pTarget);
    INITCOMMONCONTROLSEX init{sizeof(INITCOMMONCONTROLSEX), ICC_PROGRESS_CLASS};
    if (!InitCommonControlsEx(&init)) return Fail(PDS_COMMON_CONTROLS);
    HRSRC hResource = FindResourceW(hInstance, MAKEINTRESOURCE(IDD_PROGRESS), RT_DIALOG);
    if (hResource == nullptr) return Fail(PDS_FIND_TEMPLATE);
    HGLOBAL hTemplate = LoadResource(hInstance, hResource);
    const void* pTemplate = hTemplate ? LockResource(hTemplate) : nullptr;
    if (pTemplate == nullptr) return Fail(PDS_LOAD_TEMPLATE);
    // WM_INITDIALOG runs inside this call, so the dialog is already centred and shown before its
    // handle is handed over.
    HWND hDlg = CreateDialogIndirectParamW(hInstance, static_cast<const DLGTEMPLATE*>(pTemplate), nullptr,
                                           ProgressDialogProc, 0);
    if (hDlg == nullptr) return Fail(PDS_CREATE_DIALOG);

    int nExpected = HANDOVER_WAITING;
    if (!g_nHandOver.compare_exchange_strong(nExpected, HANDOVER_READY)) {
        // The driver went on without the dialog: nobody will update it.
        EndDialog(hDlg, 0);
        return 0;
    }
    // Stored only after the claim, so a driver that has given up never finds a handle here.
    phwndTarget->store(hDlg);

    MSG msg;
    BOOL fResult;
    while ((fResult = GetMessageW(&msg, nullptr, 0, 0)) != 0) {
        if (fResult == -1) break;  // the queue cannot be read: nothing more will arrive
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
    return static_cast<DWORD>(fResult);
}

INT_PTR CALLBACK ProgressDialogProc(HWND hDlg, UINT uMsg, WPARAM wParam, LPARAM lParam) {
    switch (uMsg) {
        case WM_INITDIALOG:
            CentreAndShow(hDlg);
            return TRUE;
        case WM_IMG_PROGRESS:
            SendDlgItemMessageW(hDlg, IDC_PROGRESS, PBM_SETPOS, wParam, 0);
            return TRUE;
        case WM_IMG_STATUS:
            // The control copies the text, so the sender's string need only last until this
            // message has been handled.
            SetDlgItemTextW(hDlg, IDC_STATUS, reinterpret_cast<LPCWSTR>(lParam));
            return TRUE;
        case WM_IMG_MESSAGE:
            SetDlgItemTextW(hDlg, IDC_MESSAGE, reinterpret_cast<LPCWSTR>(lParam));
            return TRUE;
        case WM_IMG_DONE:
            EndDialog(hDlg, 1);
            return TRUE;
        case WM_CLOSE:
            EndDialog(hDlg, static_cast<int>(wParam));
            return TRUE;
        default:
            return FALSE;
    }
}

HWND StartProgressDialog(std::atomic<HWND>* phwndTarget) {
    HANDLE hThread = CreateThread(nullptr, 0, ProgressDialogThread, phwndTarget, 0, nullptr);
    if (hThread == nullptr) {
        DebugTrace(1, TEXT("plxce: no progress dialog: its thread could not be started (error %lu)\r\n"),
                   GetLastError());
        return nullptr;
    }
    CloseHandle(hThread);  // the thread goes on; it is neither waited for nor stopped
    const DWORD dwStart = GetTickCount();
    for (;;) {
        // The target must hold no handle on entry, or that one would be returned as the new
        // dialog.
        if (HWND hDlg = phwndTarget->load()) return hDlg;
        const int nStep = nProgressDialogFailedStep.load();
        if (nStep != PDS_NONE) {
            DebugTrace(1, TEXT("plxce: no progress dialog: %s (error %lu); reporting without a window\r\n"),
                       StepName(nStep), dwProgressDialogError.load());
            return nullptr;
        }
        // Unsigned subtraction stays right when the tick count wraps: from 0xFFFFFF00 to 0x100 is
        // 512 ms.
        if (GetTickCount() - dwStart >= PROGRESS_DIALOG_WAIT_MS) {
            // Set afresh on each pass, because a failed exchange overwrites it with the state it
            // found.
            int nExpected = HANDOVER_WAITING;
            if (g_nHandOver.compare_exchange_strong(nExpected, HANDOVER_ABANDONED)) {
                DebugTrace(1, TEXT("plxce: no progress dialog: %s; reporting without a window\r\n"),
                           StepName(PDS_NONE));
                return nullptr;
            }
            // The thread has just claimed the hand-over: its handle follows.
        }
        Sleep(100);
    }
}
