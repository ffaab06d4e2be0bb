// Console output, the debug output and the host's own lines: wide text
// reaches standard output and standard error as UTF-8.

#include <atomic>
#include <cstdio>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "port_common/wide_format.h"
#include "port_linux/port_internal.h"
#include "workstation/text.h"

namespace {

bool WriteUtf8(FILE* pStream, const char16_t* pchText, size_t cch) {
    std::string text = ws::Utf16ToUtf8(std::u16string(pchText, cch));
    bool fOk = fwrite(text.data(), 1, text.size(), pStream) == text.size();
    // Flushed at once: a progress line ends in "\r" without a newline and
    // must show all the same.
    return fflush(pStream) == 0 && fOk;
}

// Set by ShowDebugOutput; PLXCE_DEBUG=1 shows the debug output as well.
std::atomic<bool> g_fShowDebugOutput{false};

}  // namespace

namespace port_linux {

bool WriteConsoleText(const char16_t* pchText, size_t cch) { return WriteUtf8(stdout, pchText, cch); }

void ShowDebugOutput() { g_fShowDebugOutput = true; }

bool DebugOutputShown() { return g_fShowDebugOutput || EnvFlagSet("PLXCE_DEBUG"); }

void ReportHostLine(const std::string& text) {
    const std::u16string line = ws::Utf8ToUtf16("host: " + text + "\n");
    OutputDebugStringW(line.c_str());
    if (DebugOutputShown()) return;
    static std::mutex s_mutex;
    static std::set<std::string>* s_pShown = new std::set<std::string>;  // used until the process ends
    std::lock_guard<std::mutex> lock(s_mutex);
    if (!s_pShown->insert(text).second) return;
    fprintf(stderr, "plxce: %s\n", text.c_str());
    fflush(stderr);
}

}  // namespace port_linux

int wprintf(LPCWSTR pszFormat, ...) {
    std::vector<WCHAR> buffer;
    va_list args;
    va_start(args, pszFormat);
    const size_t cch = port_common::FormatGrowing(&buffer, pszFormat, args);
    va_end(args);
    if (!port_linux::WriteConsoleText(buffer.data(), cch)) return -1;
    return static_cast<int>(cch);
}

void OutputDebugStringW(LPCWSTR pszText) {
    if (pszText == nullptr || !port_linux::DebugOutputShown()) return;
    WriteUtf8(stderr, pszText, wcslen(pszText));
}
