// The Win32 build under Wine, for tests of the Linux build that run
// plxce.exe and its test programs. The Win32 build folder comes from the
// CMake cache variable PLXCE_WIN32_BUILD (tools/test sets it to
// build-win32); the programs run in a Wine prefix of this build's own
// (wineprefix/ in the build folder, made once by the first test that needs
// it), which uses Wine's display driver "null": windows, message boxes and
// window messages work without an X server.
#pragma once

#include <string>
#include <vector>

#include "tests/support/process.h"

namespace testsupport {

// The Win32 build folder, or "" when the build was configured without one.
std::string Win32BuildDir();
// Why the Win32 programs cannot run here ("" when they can): no Win32 build
// given, a program missing from it, no wine, or the prefix could not be
// made. A test skips with this reason.
std::string WineUnavailable(const std::vector<std::string>& programs);
// A Linux path as a Win32 program names it (Wine's drive Z: is /).
std::string WinePath(const std::string& strLinuxPath);
// Runs the Win32 program strExe (a file of the Win32 build folder) under
// Wine with the arguments. Its standard output and error go through files,
// so that no process Wine leaves behind for the session holds them open.
ProcessResult RunWine(const std::string& strExe, const std::vector<std::string>& args, const ProcessOptions& options);

}  // namespace testsupport
