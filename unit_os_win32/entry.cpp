// The process entry on Win32: the program's command line after its own
// name becomes the tool's wide command line, and the tool's GUI entry runs;
// its result is the exit status. The program is a console program, so that
// a command prompt waits for it and its console text and prompts reach the
// console it was started from (the unit's console does that for its GUI
// programs).

#include <string>

#include "unit_os_win32/port_internal.h"

#include <shellapi.h>

namespace {

// The command line after the program's name and the blanks that follow it
// (the name is quoted, or ends at the first blank).
const wchar_t* ArgumentsOf(const wchar_t* pszLine) {
    const wchar_t* p = pszLine;
    if (*p == L'"') {
        ++p;
        while (*p && *p != L'"') ++p;
        if (*p == L'"') ++p;
    } else {
        while (*p && *p != L' ' && *p != L'\t') ++p;
    }
    while (*p == L' ' || *p == L'\t') ++p;
    return p;
}

// True when the tool will read the option -d (or /d, in any case): it stands
// before any -h, -?, -devdump or -dd, after which the tool reads nothing.
bool CommandLineAsksForDebug(const wchar_t* pszLine) {
    int nArgs = 0;
    wchar_t** ppArgs = CommandLineToArgvW(pszLine, &nArgs);
    if (ppArgs == nullptr) return false;
    bool fDebug = false;
    for (int i = 1; i < nArgs; ++i) {
        std::wstring token;
        for (const wchar_t* p = ppArgs[i]; *p; ++p) {
            if (*p != L'"') token += static_cast<wchar_t>(*p >= L'A' && *p <= L'Z' ? *p - L'A' + L'a' : *p);
        }
        if (token.size() < 2 || (token[0] != L'-' && token[0] != L'/')) continue;
        const std::wstring option = token.substr(1);
        if (option == L"d") fDebug = true;
        if (fDebug || option == L"h" || option == L"?" || option == L"devdump" || option == L"dd") break;
    }
    LocalFree(ppArgs);
    return fDebug;
}

}  // namespace

int main() {
    const wchar_t* pszLine = GetCommandLineW();
    if (CommandLineAsksForDebug(pszLine)) port::ShowDebugOutput();
    std::wstring commandLine = ArgumentsOf(pszLine);
    const int nResult = UnitWinMain(GetModuleHandleW(nullptr), nullptr, commandLine.data(), SW_SHOWNORMAL);
    fflush(stdout);
    return nResult;
}
