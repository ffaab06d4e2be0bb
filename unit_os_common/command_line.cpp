// The options a port's process entry looks at.

#include "unit_os_common/command_line.h"

#include <string>

namespace unit_os {

namespace {

// The option an argument names, in small letters and without its '-' or
// '/'; empty when it is no option.
std::string OptionOf(const char* pszArgument) {
    std::string token;
    for (const char* p = pszArgument; *p; ++p) {
        if (*p != '"') token += static_cast<char>(*p >= 'A' && *p <= 'Z' ? *p - 'A' + 'a' : *p);
    }
    if (token.size() < 2 || (token[0] != '-' && token[0] != '/')) return std::string();
    return token.substr(1);
}

// The tool reads no token after these.
bool EndsTheCommandLine(const std::string& option) {
    return option == "h" || option == "?" || option == "devdump" || option == "dd";
}

}  // namespace

bool CommandLineAsksForDebug(int argc, const char* const* argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string option = OptionOf(argv[i]);
        if (option == "d") return true;
        if (EndsTheCommandLine(option)) return false;
    }
    return false;
}

bool CommandLineOnlyListsDevices(int argc, const char* const* argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string option = OptionOf(argv[i]);
        if (EndsTheCommandLine(option)) return option == "devdump" || option == "dd";
    }
    return false;
}

}  // namespace unit_os
