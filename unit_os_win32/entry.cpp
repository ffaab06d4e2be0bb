// The process entry on Win32: the program's command line after its own
// name becomes the tool's wide command line, and the tool's GUI entry runs;
// its result is the exit status. The program is a console program, so that
// a command prompt waits for it and its console text and prompts reach the
// console it was started from (the unit's console does that for its GUI
// programs).

#include <string>
#include <vector>

#include "unit_os_common/command_line.h"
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

// Looks at the program's arguments (as UTF-8) before the tool runs: -d
// shows the debug output, a device listing keeps quiet about the devices
// it cannot open.
void ReadProcessOptions(const wchar_t* pszLine) {
    int nArgs = 0;
    wchar_t** ppArgs = CommandLineToArgvW(pszLine, &nArgs);
    if (ppArgs == nullptr) return;
    std::vector<std::string> args;
    for (int i = 0; i < nArgs; ++i) args.push_back(port::Utf8(ppArgs[i]));
    LocalFree(ppArgs);
    std::vector<const char*> argv;
    for (const std::string& arg : args) argv.push_back(arg.c_str());
    if (unit_os::CommandLineOnlyListsDevices(nArgs, argv.data())) port::QuietDeviceOpenFailures();
    if (unit_os::CommandLineAsksForDebug(nArgs, argv.data())) port::ShowDebugOutput();
}

}  // namespace

int main() {
    const wchar_t* pszLine = GetCommandLineW();
    ReadProcessOptions(pszLine);
    std::wstring commandLine = ArgumentsOf(pszLine);
    const int nResult = UnitWinMain(GetModuleHandleW(nullptr), nullptr, commandLine.data(), SW_SHOWNORMAL);
    fflush(stdout);
    return nResult;
}
