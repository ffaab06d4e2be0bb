// The tool's wide command line built from the process's arguments.

#include <string>

#include "port_linux/port_internal.h"
#include "workstation/text.h"

namespace port_linux {

std::u16string BuildCommandLine(int argc, char** argv) {
    std::u16string line;
    for (int i = 1; i < argc; ++i) {
        if (i > 1) line += u' ';
        std::u16string arg = ws::Utf8ToUtf16(argv[i]);
        if (arg.empty() || arg.find(u' ') != std::u16string::npos) {
            line += u'"';
            line += arg;
            line += u'"';
        } else {
            line += arg;
        }
    }
    return line;
}

}  // namespace port_linux
