// The console of a workstation program on Windows (console.h): the wide
// command line (CommandLineToArgvW), the console's UTF-8 output code page,
// and the width of its window.

// <windows.h> first: the system headers below stand on it.
#include "workstation/system_win32.h"

#include <fcntl.h>
#include <io.h>
#include <shellapi.h>

#include <cstdio>

#include "workstation/console.h"

namespace ws {

std::vector<std::string> ProgramArguments(int argc, char** argv) {
    int nArgs = 0;
    wchar_t** ppszArgs = CommandLineToArgvW(GetCommandLineW(), &nArgs);
    if (ppszArgs == nullptr) return std::vector<std::string>(argv, argv + argc);
    std::vector<std::string> args;
    for (int i = 0; i < nArgs; ++i) args.push_back(Utf8Of(ppszArgs[i], wcslen(ppszArgs[i])));
    LocalFree(ppszArgs);
    return args;
}

void SetUpConsole() {
    SetConsoleOutputCP(CP_UTF8);
    SetConsoleCP(CP_UTF8);
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
}

unsigned TerminalColumns(FileHandle h) {
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (h == NO_FILE || !GetConsoleScreenBufferInfo(static_cast<HANDLE>(h), &info)) return 0;
    const int nColumns = info.srWindow.Right - info.srWindow.Left + 1;
    return nColumns > 0 ? static_cast<unsigned>(nColumns) : 0;
}

}  // namespace ws
