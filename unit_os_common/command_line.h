// What a port's process entry reads of the program's arguments (UTF-8,
// argv[0] the program) before the tool runs: whether the tool will read -d,
// and whether the run only lists the devices. The tool reads options up to
// the first -h, -?, -devdump or -dd, in any case, with '-' or '/', and drops
// quotation marks from its tokens.
#pragma once

namespace unit_os {

// True when the tool will read the option -d: it stands before any -h, -?,
// -devdump or -dd, after which the tool reads nothing.
bool CommandLineAsksForDebug(int argc, const char* const* argv);
// True when the first option that ends the command line is -devdump or -dd.
bool CommandLineOnlyListsDevices(int argc, const char* const* argv);

}  // namespace unit_os
