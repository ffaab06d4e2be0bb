// Console output and the debug output on Win32, text conversions and the
// environment. The unit writes its console text as it stands: the tool's
// own "\r\n" line ends reach the console, a file or a pipe unchanged (no
// text-mode translation), a console as wide text, anything else as UTF-8.

#include <atomic>
#include <vector>

#include "unit_os_win32/port_internal.h"

namespace {

// The formatting buffer starts at this many characters and doubles until the
// output fits; the cap only guards against a formatter that never fits.
constexpr size_t FIRST_FORMAT_CHARS = 512;
constexpr size_t MAX_FORMAT_CHARS = size_t{1} << 26;

// Set by ShowDebugOutput; PLXCE_DEBUG=1 shows the debug output as well.
std::atomic<bool> g_fShowDebugOutput{false};

bool WriteAll(HANDLE h, const void* pData, size_t cb) {
    const char* p = static_cast<const char*>(pData);
    while (cb > 0) {
        const DWORD cbAsk = cb > 0x10000 ? 0x10000 : static_cast<DWORD>(cb);
        DWORD cbDone = 0;
        if (!WriteFile(h, p, cbAsk, &cbDone, nullptr) || cbDone == 0) return false;
        p += cbDone;
        cb -= cbDone;
    }
    return true;
}

// Writes to a standard handle: a console gets wide text, anything else
// UTF-8. False when the write failed.
bool WriteStandardHandle(DWORD dwStdHandle, const wchar_t* pchText, size_t cch) {
    HANDLE h = GetStdHandle(dwStdHandle);
    if (h == nullptr || h == INVALID_HANDLE_VALUE) return false;
    DWORD dwMode = 0;
    if (GetConsoleMode(h, &dwMode)) {
        while (cch > 0) {
            const DWORD cchAsk = cch > 0x4000 ? 0x4000 : static_cast<DWORD>(cch);
            DWORD cchDone = 0;
            if (!WriteConsoleW(h, pchText, cchAsk, &cchDone, nullptr) || cchDone == 0) return false;
            pchText += cchDone;
            cch -= cchDone;
        }
        return true;
    }
    const std::string text = port::Utf8(std::wstring(pchText, cch));
    return WriteAll(h, text.data(), text.size());
}

}  // namespace

namespace port {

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

bool WriteStandardText(DWORD dwStdHandle, const wchar_t* pchText, size_t cch) {
    // Console text never changes the caller's last error (GetConsoleMode
    // sets one on a file or a pipe).
    const DWORD dwPreserved = GetLastError();
    const bool fWritten = WriteStandardHandle(dwStdHandle, pchText, cch);
    SetLastError(dwPreserved);
    return fWritten;
}

void ShowDebugOutput() { g_fShowDebugOutput = true; }

bool DebugOutputShown() { return g_fShowDebugOutput || EnvFlagSet(L"PLXCE_DEBUG"); }

void DebugLine(const std::string& text) {
    const std::wstring line = Wide("host: " + text + "\n");
    UnitOutputDebugStringW(line.c_str());
}

}  // namespace port

int UnitWprintf(const wchar_t* pszFormat, ...) {
    std::vector<wchar_t> buffer(FIRST_FORMAT_CHARS);
    int nChars = -1;
    for (;;) {
        va_list args;
        va_start(args, pszFormat);
        nChars = _vsnwprintf(buffer.data(), buffer.size(), pszFormat, args);
        va_end(args);
        if (nChars >= 0 && static_cast<size_t>(nChars) < buffer.size()) break;
        if (buffer.size() >= MAX_FORMAT_CHARS) {
            nChars = static_cast<int>(buffer.size());  // print what fits
            break;
        }
        buffer.resize(buffer.size() * 2);
    }
    if (!port::WriteStandardText(STD_OUTPUT_HANDLE, buffer.data(), static_cast<size_t>(nChars))) return -1;
    return nChars;
}

void UnitOutputDebugStringW(LPCWSTR pszText) {
    if (pszText == nullptr) return;
    const DWORD dwPreserved = GetLastError();
    OutputDebugStringW(pszText);
    SetLastError(dwPreserved);
    if (port::DebugOutputShown()) {
        port::WriteStandardText(STD_ERROR_HANDLE, pszText, wcslen(pszText));
    }
}
