// Console output and the debug output: wide text reaches standard output
// and standard error as UTF-8.

#include <atomic>
#include <cstdio>
#include <string>
#include <vector>

#include "unit_os_linux/host_internal.h"
#include "unit_os_linux/host_utilities.h"

namespace {

// The formatting buffer starts at this many characters and doubles until the
// output fits; the cap only guards against a formatter that never fits.
constexpr size_t FIRST_FORMAT_CHARS = 512;
constexpr size_t MAX_FORMAT_CHARS = size_t{1} << 26;

bool WriteUtf8(FILE* pStream, const char16_t* pchText, size_t cch) {
    std::string text = host::Utf16ToUtf8(std::u16string(pchText, cch));
    bool fOk = fwrite(text.data(), 1, text.size(), pStream) == text.size();
    // Flushed at once: a progress line ends in "\r" without a newline and
    // must show all the same.
    return fflush(pStream) == 0 && fOk;
}

// Set by ShowDebugOutput; PLXCE_DEBUG=1 shows the debug output as well.
std::atomic<bool> g_fShowDebugOutput{false};

}  // namespace

namespace host {

bool WriteConsoleText(const char16_t* pchText, size_t cch) { return WriteUtf8(stdout, pchText, cch); }

void ShowDebugOutput() { g_fShowDebugOutput = true; }

bool DebugOutputShown() { return g_fShowDebugOutput || EnvFlagSet("PLXCE_DEBUG"); }

}  // namespace host

int wprintf(LPCWSTR pszFormat, ...) {
    std::vector<WCHAR> buffer(FIRST_FORMAT_CHARS);
    int nChars = -1;
    for (;;) {
        va_list args;
        va_start(args, pszFormat);
        nChars = _vsnwprintf(buffer.data(), buffer.size(), pszFormat, args);
        va_end(args);
        if (nChars >= 0) break;
        if (buffer.size() >= MAX_FORMAT_CHARS) {
            nChars = static_cast<int>(buffer.size());  // print what fits
            break;
        }
        buffer.resize(buffer.size() * 2);
    }
    if (!host::WriteConsoleText(buffer.data(), static_cast<size_t>(nChars))) return -1;
    return nChars;
}

void OutputDebugStringW(LPCWSTR pszText) {
    if (pszText == nullptr || !host::DebugOutputShown()) return;
    WriteUtf8(stderr, pszText, wcslen(pszText));
}
