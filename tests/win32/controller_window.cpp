// A controlling program on the Windows desktop, for the tests of plxce.exe's
// -pm: protocol: it creates a window of its own class, starts plxce.exe with
// -pm:HWND naming that window, and records every message of the progress
// protocol its window procedure receives, one line each, with the text
// behind lParam read from the tool's process through ReadProcessMemory (the
// pointer is one in the sender's address space, valid while the message is
// being handled). The message boxes the tool shows owned by the window are
// answered, as the user at the desktop would, and recorded too.
//
// Usage: controller_window [--cancel] [--leave-after N] RECORD PLXCE [ARGUMENTS...]
//   --cancel         answer every message box with Cancel (else OK)
//   --leave-after N  destroy the window while it handles the N-th message of
//                    the protocol, as a controller that goes away does
//   RECORD     the file the record is written to (UTF-8, replaced)
//   PLXCE      the program to start; the text after it on the command line
//              follows -pm:HWND unchanged
// The first words are read as whole words, quoted when they hold blanks.
//
// The record, one line per event, fields separated by a tab, texts escaped
// (\\, \t, \r, \n, \uXXXX for anything but printable ASCII):
//   WM_IMG_STATUS <wParam> <text>       WM_IMG_MESSAGE <wParam> <text>
//   WM_IMG_PROGRESS <wParam> <lParam>   WM_IMG_DONE <wParam> <lParam>
//   MessageBox <answer id> <buttons> <caption> <text>
//   DestroyWindow                       (--leave-after)
//   exit <exit code, unsigned>
// lParam is written as empty when it is 0, else as \!lParam=0xADDR.
// Special fields begin with \! (which no escaped text contains):
// \!unreadable=0xADDR (ReadProcessMemory failed), \!unterminated (no
// terminator within 65,536 characters), and a name followed by
// " \!posted" marks a message that came without a sender waiting on it.
// Exit status: the tool's, or 120 when the record cannot be made or the tool
// cannot be started, 121 when the tool was ended after the bound of 300 s.
#ifndef UNICODE
#define UNICODE
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <string>
#include <vector>

namespace {

constexpr UINT WM_IMG_PROGRESS = WM_USER + 100;
constexpr UINT WM_IMG_STATUS = WM_USER + 101;
constexpr UINT WM_IMG_MESSAGE = WM_USER + 102;
constexpr UINT WM_IMG_DONE = WM_USER + 110;
// Posted to the window itself when it was disabled: a message box owned by
// it is up and waits for an answer.
constexpr UINT WM_APP_ANSWER_BOX = WM_APP + 1;
constexpr UINT_PTR BOX_TIMER = 1;
constexpr UINT BOX_TIMER_MS = 20;
constexpr int BOX_LOOKS = 500;              // 10 s of looking for a box that must be there
constexpr size_t TEXT_LIMIT_CHARS = 65536;  // far above the tool's 512-character reports
constexpr DWORD RUN_BOUND_MS = 300000;
constexpr int EXIT_NO_RUN = 120;
constexpr int EXIT_BOUND = 121;

struct Controller {
    HANDLE hRecord = INVALID_HANDLE_VALUE;
    HANDLE hProcess = nullptr;
    DWORD dwProcessId = 0;
    bool fCancelBoxes = false;
    unsigned long ulLeaveAfter = 0;  // 0: the window stays
    unsigned long ulMessages = 0;
    int nBoxLooksLeft = 0;
};
Controller g_controller;

std::string Escaped(const std::wstring& text) {
    std::string out;
    for (wchar_t ch : text) {
        if (ch == L'\\') {
            out += "\\\\";
        } else if (ch == L'\t') {
            out += "\\t";
        } else if (ch == L'\r') {
            out += "\\r";
        } else if (ch == L'\n') {
            out += "\\n";
        } else if (ch >= 0x20 && ch < 0x7F) {
            out += static_cast<char>(ch);
        } else {
            char sz[8];
            snprintf(sz, sizeof(sz), "\\u%04X", static_cast<unsigned>(ch) & 0xFFFF);
            out += sz;
        }
    }
    return out;
}

// Writes one line of tab-separated fields to the record, at once, so that a
// run that hangs still leaves what came before.
void Record(const std::vector<std::string>& fields) {
    std::string line;
    for (size_t i = 0; i < fields.size(); ++i) line += (i ? "\t" : "") + fields[i];
    line += "\n";
    DWORD cbWritten = 0;
    WriteFile(g_controller.hRecord, line.data(), static_cast<DWORD>(line.size()), &cbWritten, nullptr);
}

std::string Hex(ULONG_PTR value) {
    char sz[24];
    snprintf(sz, sizeof(sz), "0x%08llX", static_cast<unsigned long long>(value));
    return sz;
}

// The terminated wide string at address in the tool's process, read piece
// by piece without crossing a page the string may not reach into.
std::string ReadToolText(LPARAM lParam) {
    const ULONG_PTR address = static_cast<ULONG_PTR>(lParam);
    std::wstring text;
    ULONG_PTR at = address;
    while (text.size() < TEXT_LIMIT_CHARS) {
        const ULONG_PTR pageEnd = (at | 0xFFF) + 1;
        wchar_t piece[2048];
        const size_t cch = (pageEnd - at) / sizeof(wchar_t) ? (pageEnd - at) / sizeof(wchar_t) : 1;
        SIZE_T cbRead = 0;
        if (!ReadProcessMemory(g_controller.hProcess, reinterpret_cast<LPCVOID>(at), piece, cch * sizeof(wchar_t),
                               &cbRead) ||
            cbRead != cch * sizeof(wchar_t)) {
            return "\\!unreadable=" + Hex(at);
        }
        for (size_t i = 0; i < cch; ++i) {
            if (piece[i] == 0) return Escaped(text);
            text += piece[i];
        }
        at += cch * sizeof(wchar_t);
    }
    return "\\!unterminated";
}

const char* MessageName(UINT uMsg) {
    switch (uMsg) {
        case WM_IMG_PROGRESS:
            return "WM_IMG_PROGRESS";
        case WM_IMG_STATUS:
            return "WM_IMG_STATUS";
        case WM_IMG_MESSAGE:
            return "WM_IMG_MESSAGE";
        case WM_IMG_DONE:
            return "WM_IMG_DONE";
    }
    return nullptr;
}

// One message of the protocol: its line in the record. The text is read
// here, while the sender waits: after the answer the pointer means nothing.
void RecordProtocolMessage(UINT uMsg, WPARAM wParam, LPARAM lParam) {
    std::string name = MessageName(uMsg);
    if ((InSendMessageEx(nullptr) & ISMEX_SEND) == 0) name += " \\!posted";
    std::string third;
    if (uMsg == WM_IMG_STATUS || uMsg == WM_IMG_MESSAGE) {
        third = ReadToolText(lParam);
    } else if (lParam != 0) {
        third = "\\!lParam=" + Hex(static_cast<ULONG_PTR>(lParam));
    }
    Record({name, std::to_string(static_cast<unsigned long long>(wParam)), third});
}

std::wstring WindowText(HWND hWnd) {
    wchar_t sz[4096];
    DWORD_PTR cch = 0;
    // WM_GETTEXT is carried across processes; GetWindowText is not.
    if (!SendMessageTimeoutW(hWnd, WM_GETTEXT, sizeof(sz) / sizeof(sz[0]), reinterpret_cast<LPARAM>(sz),
                             SMTO_ABORTIFHUNG, 5000, &cch)) {
        return std::wstring();
    }
    sz[sizeof(sz) / sizeof(sz[0]) - 1] = 0;
    return sz;
}

struct BoxSearch {
    HWND hwndOwner;
    HWND hwndBox;
};

BOOL CALLBACK FindOwnedBox(HWND hWnd, LPARAM lParam) {
    auto* pSearch = reinterpret_cast<BoxSearch*>(lParam);
    DWORD dwProcessId = 0;
    GetWindowThreadProcessId(hWnd, &dwProcessId);
    wchar_t szClass[16];
    if (dwProcessId == g_controller.dwProcessId && GetWindow(hWnd, GW_OWNER) == pSearch->hwndOwner &&
        GetClassNameW(hWnd, szClass, 16) && wcscmp(szClass, L"#32770") == 0) {
        pSearch->hwndBox = hWnd;
        return FALSE;
    }
    return TRUE;
}

BOOL CALLBACK FindBoxText(HWND hWnd, LPARAM lParam) {
    wchar_t szClass[16];
    if (GetClassNameW(hWnd, szClass, 16) && _wcsicmp(szClass, L"Static") == 0) {
        std::wstring text = WindowText(hWnd);
        if (!text.empty()) {
            *reinterpret_cast<std::wstring*>(lParam) = text;
            return FALSE;
        }
    }
    return TRUE;
}

// The tool's message box owned by hwndOwner, if one is up and shown:
// recorded (its buttons, caption and text) and answered. False when there is
// none yet.
bool AnswerBox(HWND hwndOwner) {
    BoxSearch search{hwndOwner, nullptr};
    EnumWindows(FindOwnedBox, reinterpret_cast<LPARAM>(&search));
    // A box is read once it is shown: until then its dialog procedure may
    // still be creating the buttons and setting the text.
    if (!search.hwndBox || !IsWindowVisible(search.hwndBox)) return false;
    std::wstring text;
    EnumChildWindows(search.hwndBox, FindBoxText, reinterpret_cast<LPARAM>(&text));
    const bool fHasCancel = GetDlgItem(search.hwndBox, IDCANCEL) != nullptr;
    std::string buttons = GetDlgItem(search.hwndBox, IDOK) ? "OK" : "";
    if (fHasCancel) buttons += buttons.empty() ? "Cancel" : " Cancel";
    const int nAnswer = g_controller.fCancelBoxes && fHasCancel ? IDCANCEL : IDOK;
    Record({"MessageBox", std::to_string(nAnswer), buttons, Escaped(WindowText(search.hwndBox)), Escaped(text)});
    PostMessageW(search.hwndBox, WM_COMMAND, MAKEWPARAM(nAnswer, BN_CLICKED),
                 reinterpret_cast<LPARAM>(GetDlgItem(search.hwndBox, nAnswer)));
    return true;
}

// Looks for the box that disabled the window, again every 20 ms for a
// bounded time when it is not up yet.
void LookForBox(HWND hWnd) {
    KillTimer(hWnd, BOX_TIMER);
    if (IsWindowEnabled(hWnd) || AnswerBox(hWnd)) return;
    if (g_controller.nBoxLooksLeft-- > 0) SetTimer(hWnd, BOX_TIMER, BOX_TIMER_MS, nullptr);
}

LRESULT CALLBACK ControllerWindowProc(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam) {
    switch (uMsg) {
        case WM_IMG_PROGRESS:
        case WM_IMG_STATUS:
        case WM_IMG_MESSAGE:
        case WM_IMG_DONE:
            RecordProtocolMessage(uMsg, wParam, lParam);
            if (++g_controller.ulMessages == g_controller.ulLeaveAfter) {
                Record({"DestroyWindow"});
                DestroyWindow(hWnd);
            }
            return 1;  // the answer a controller gives; the tool does not use it
        case WM_ENABLE:
            if (!wParam) {
                g_controller.nBoxLooksLeft = BOX_LOOKS;
                PostMessageW(hWnd, WM_APP_ANSWER_BOX, 0, 0);
            }
            return 0;
        case WM_APP_ANSWER_BOX:
        case WM_TIMER:
            LookForBox(hWnd);
            return 0;
    }
    return DefWindowProcW(hWnd, uMsg, wParam, lParam);
}

// Moves *ppsz past one word of the command line (quoted, or up to a blank)
// and the blanks after it; returns the word without its quotation marks.
std::wstring TakeWord(const wchar_t** ppsz) {
    const wchar_t* p = *ppsz;
    std::wstring word;
    bool fQuoted = false;
    for (; *p && (fQuoted || (*p != L' ' && *p != L'\t')); ++p) {
        if (*p == L'"') {
            fQuoted = !fQuoted;
        } else {
            word += *p;
        }
    }
    while (*p == L' ' || *p == L'\t') ++p;
    *ppsz = p;
    return word;
}

HWND CreateControllerWindow() {
    WNDCLASSW wc = {};
    wc.lpfnWndProc = ControllerWindowProc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = L"PlxceTestController";
    if (!RegisterClassW(&wc)) return nullptr;
    return CreateWindowExW(0, wc.lpszClassName, L"plxce test controller", WS_OVERLAPPEDWINDOW, CW_USEDEFAULT,
                           CW_USEDEFAULT, 320, 200, nullptr, nullptr, wc.hInstance, nullptr);
}

// Starts the tool on the window with the controller's standard handles.
bool StartTool(const std::wstring& program, const wchar_t* pszArguments, HWND hWnd, PROCESS_INFORMATION* pInfo) {
    // The handle as a signed 32-bit number, as the tool reads it (the
    // wide-string-to-long conversion): a handle at or above 0x80000000
    // written unsigned would be read as the largest long.
    std::wstring line = L"\"" + program + L"\" -pm:" +
                        std::to_wstring(static_cast<long>(static_cast<LONG>(reinterpret_cast<LONG_PTR>(hWnd)))) + L" " +
                        pszArguments;
    STARTUPINFOW si = {};
    si.cb = sizeof(si);
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    si.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    return CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, pInfo) !=
           FALSE;
}

// Handles the window's messages until the tool has ended, or until the
// bound has passed (the tool is then ended). Returns its exit status.
DWORD ServeUntilExit(HANDLE hProcess) {
    const DWORD dwStart = GetTickCount();
    for (;;) {
        const DWORD dwElapsed = GetTickCount() - dwStart;
        const DWORD dwLeft = dwElapsed < RUN_BOUND_MS ? RUN_BOUND_MS - dwElapsed : 0;
        const DWORD dwWait = MsgWaitForMultipleObjects(1, &hProcess, FALSE, dwLeft, QS_ALLINPUT);
        if (dwWait == WAIT_OBJECT_0) break;
        if (dwWait != WAIT_OBJECT_0 + 1) {
            fwprintf(stderr, L"controller_window: the tool did not end within %lu s; ending it\n", RUN_BOUND_MS / 1000);
            TerminateProcess(hProcess, EXIT_BOUND);
            WaitForSingleObject(hProcess, INFINITE);
            return EXIT_BOUND;
        }
        MSG msg;
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
    }
    DWORD dwCode = 0;
    GetExitCodeProcess(hProcess, &dwCode);
    return dwCode;
}

}  // namespace

int main() {
    const wchar_t* pszLine = GetCommandLineW();
    (void)TakeWord(&pszLine);
    std::wstring word = TakeWord(&pszLine);
    for (;;) {
        if (word == L"--cancel") {
            g_controller.fCancelBoxes = true;
        } else if (word == L"--leave-after") {
            g_controller.ulLeaveAfter = wcstoul(TakeWord(&pszLine).c_str(), nullptr, 10);
        } else {
            break;
        }
        word = TakeWord(&pszLine);
    }
    const std::wstring recordPath = word;
    const std::wstring program = TakeWord(&pszLine);
    if (recordPath.empty() || program.empty()) {
        fwprintf(stderr, L"usage: controller_window [--cancel] [--leave-after N] RECORD PLXCE [ARGUMENTS...]\n");
        return EXIT_NO_RUN;
    }
    g_controller.hRecord =
        CreateFileW(recordPath.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS, 0, nullptr);
    HWND hWnd = g_controller.hRecord == INVALID_HANDLE_VALUE ? nullptr : CreateControllerWindow();
    if (!hWnd) {
        fwprintf(stderr, L"controller_window: cannot make the record %ls or the window (error %lu)\n",
                 recordPath.c_str(), GetLastError());
        return EXIT_NO_RUN;
    }
    PROCESS_INFORMATION info = {};
    if (!StartTool(program, pszLine, hWnd, &info)) {
        fwprintf(stderr, L"controller_window: cannot start %ls (error %lu)\n", program.c_str(), GetLastError());
        return EXIT_NO_RUN;
    }
    CloseHandle(info.hThread);
    g_controller.hProcess = info.hProcess;
    g_controller.dwProcessId = info.dwProcessId;
    const DWORD dwExit = ServeUntilExit(info.hProcess);
    Record({"exit", std::to_string(static_cast<unsigned long>(dwExit))});
    CloseHandle(info.hProcess);
    CloseHandle(g_controller.hRecord);
    if (IsWindow(hWnd)) DestroyWindow(hWnd);
    return static_cast<int>(dwExit);
}
