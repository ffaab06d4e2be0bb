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
// Makes the console show the program's UTF-8 text as UTF-8 (Windows; Linux
// terminals take it as it is).
void UseUtf8Console();
// The columns of the terminal h writes to; 0 when h is none or the system
// does not say.
unsigned TerminalColumns(FileHandle h);

}  // namespace ws
