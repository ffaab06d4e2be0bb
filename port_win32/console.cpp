// Console output and the debug output on Win32, text conversions and the
// environment. The unit writes its console text as it stands: the tool's
// own "\r\n" line ends reach the console, a file or a pipe unchanged (no
// text-mode translation), a console as wide text, anything else as UTF-8.

#include <atomic>
#include <set>
#include <vector>

#include "port_common/wide_format.h"
#include "port_win32/port_internal.h"

namespace {

// Set by ShowDebugOutput; PLXCE_DEBUG=1 shows the debug output as well.
std::atomic<bool> g_fShowDebugOutput{false};

// Writes all of cItems items of T in pieces of at most cMaxPiece items
// through pfnWrite(pieces, count, &written): false when a piece fails or
// writes nothing.
template <typename T, typename WriteCall>
bool WriteInPieces(const T* pItems, size_t cItems, size_t cMaxPiece, WriteCall pfnWrite) {
    while (cItems > 0) {
        const DWORD cAsk = static_cast<DWORD>(cItems > cMaxPiece ? cMaxPiece : cItems);
        DWORD cDone = 0;
        if (!pfnWrite(pItems, cAsk, &cDone) || cDone == 0) return false;
        pItems += cDone;
        cItems -= cDone;
    }
    return true;
}

// Writes to a standard handle: a console gets wide text (16 Ki characters
// a call), anything else UTF-8 (64 KiB a call). False when the write failed.
bool WriteStandardHandle(DWORD dwStdHandle, const wchar_t* pchText, size_t cch) {
    HANDLE h = GetStdHandle(dwStdHandle);
    if (h == nullptr || h == INVALID_HANDLE_VALUE) return false;
    DWORD dwMode = 0;
    if (GetConsoleMode(h, &dwMode)) {
        return WriteInPieces(pchText, cch, 0x4000, [h](const wchar_t* pch, DWORD cchAsk, DWORD* pcchDone) {
            return WriteConsoleW(h, pch, cchAsk, pcchDone, nullptr) != FALSE;
        });
    }
    const std::string text = port_win32::Utf8(std::wstring(pchText, cch));
    return WriteInPieces(text.data(), text.size(), 0x10000, [h](const char* pb, DWORD cbAsk, DWORD* pcbDone) {
        return WriteFile(h, pb, cbAsk, pcbDone, nullptr) != FALSE;
    });
}

}  // namespace

namespace port_win32 {

std::string Utf8(const std::wstring& text) {
    if (text.empty()) return std::string();
    const int cb =
        WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
    std::string out(cb > 0 ? static_cast<size_t>(cb) : 0, '\0');
    if (cb > 0) {
        WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), cb, nullptr, nullptr);
    }
    return out;
}

std::wstring Wide(const std::string& utf8) {
    if (utf8.empty()) return std::wstring();
    const int cch = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring out(cch > 0 ? static_cast<size_t>(cch) : 0, L'\0');
    if (cch > 0) MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), cch);
    return out;
}

std::wstring GetEnvWide(const wchar_t* pszName) {
    const DWORD dwPreserved = GetLastError();
    std::wstring value(256, L'\0');
    for (;;) {
        const DWORD cch = GetEnvironmentVariableW(pszName, value.data(), static_cast<DWORD>(value.size()));
        if (cch == 0) {
            value.clear();
            break;
        }
        if (cch < value.size()) {
            value.resize(cch);
            break;
        }
        value.resize(cch);  // cch counts the terminator when the buffer was short
    }
    SetLastError(dwPreserved);
    return value;
}

bool EnvFlagSet(const wchar_t* pszName) { return GetEnvWide(pszName) == L"1"; }

std::string SystemMessage(DWORD dwError) {
    const DWORD dwPreserved = GetLastError();
    wchar_t szText[256] = {0};
    const DWORD cch = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, dwError, 0,
                                     szText, 256, nullptr);
    SetLastError(dwPreserved);
    std::wstring text(szText, cch < 256 ? cch : 0);
    while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' ')) text.pop_back();
    return text.empty() ? "error " + std::to_string(dwError) : Utf8(text);
}

bool WriteStandardText(DWORD dwStdHandle, const wchar_t* pchText, size_t cch) {
    // Console text never changes the caller's last error (GetConsoleMode
    // sets one on a file or a pipe).
    const DWORD dwPreserved = GetLastError();
    const bool fWritten = WriteStandardHandle(dwStdHandle, pchText, cch);
    SetLastError(dwPreserved);
    return fWritten;
}

void ErrorLine(const std::string& text) {
    const std::wstring line = Wide("plxce: " + text + "\n");
    WriteStandardText(STD_ERROR_HANDLE, line.c_str(), line.size());
}

void ShowDebugOutput() { g_fShowDebugOutput = true; }

bool DebugOutputShown() { return g_fShowDebugOutput || EnvFlagSet(L"PLXCE_DEBUG"); }

void DebugLine(const std::string& text) {
    const std::wstring line = Wide("host: " + text + "\n");
    UnitOutputDebugStringW(line.c_str());
}

void ReportHostLine(const std::string& text) {
    DebugLine(text);
    if (DebugOutputShown()) return;
    static SRWLOCK s_lock = SRWLOCK_INIT;
    static std::set<std::string>* s_pShown = new std::set<std::string>;  // used until the process ends
    AcquireSRWLockExclusive(&s_lock);
    const bool fNew = s_pShown->insert(text).second;
    ReleaseSRWLockExclusive(&s_lock);
    if (!fNew) return;
    ErrorLine(text);
}

}  // namespace port_win32

int UnitWprintf(const wchar_t* pszFormat, ...) {
    std::vector<wchar_t> buffer;
    va_list args;
    va_start(args, pszFormat);
    const size_t cch = port_common::FormatGrowing(&buffer, pszFormat, args);
    va_end(args);
    if (!port_win32::WriteStandardText(STD_OUTPUT_HANDLE, buffer.data(), cch)) return -1;
    return static_cast<int>(cch);
}

void UnitOutputDebugStringW(LPCWSTR pszText) {
    if (pszText == nullptr) return;
    const DWORD dwPreserved = GetLastError();
    OutputDebugStringW(pszText);
    SetLastError(dwPreserved);
    if (port_win32::DebugOutputShown()) {
        port_win32::WriteStandardText(STD_ERROR_HANDLE, pszText, wcslen(pszText));
    }
}
