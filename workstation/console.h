// The console of a workstation program: its arguments as UTF-8 (Windows
// hands a program its command line in UTF-16), a console that takes UTF-8
// text, and the width of a terminal (console_linux.cpp, console_win32.cpp).
#pragma once

#include <string>
#include <vector>

#include "workstation/file_io.h"

namespace ws {

// The program's arguments, its name first, as UTF-8: argv as given on
// Linux; on Windows the system's wide command line, split as the C runtime
// splits it.
std::vector<std::string> ProgramArguments(int argc, char** argv);
// Sets up the standard streams for the program's text: on Windows the
// console shows UTF-8 as UTF-8, and what is written goes out as it is,
// without a carriage return put before each line's end, so that output
// (JSON, sum lines) is the same bytes on every system. Nothing to do on
// Linux.
void SetUpConsole();
// The columns of the terminal h writes to; 0 when h is none or the system
// does not say.
unsigned TerminalColumns(FileHandle h);

}  // namespace ws
