// The console of a workstation program on Linux (console.h).

#include <sys/ioctl.h>

#include "workstation/console.h"

namespace ws {

std::vector<std::string> ProgramArguments(int argc, char** argv) { return std::vector<std::string>(argv, argv + argc); }

void SetUpConsole() {}

unsigned TerminalColumns(FileHandle h) {
    struct winsize size {};
    return ioctl(h, TIOCGWINSZ, &size) == 0 ? size.ws_col : 0;
}

}  // namespace ws
