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
// The x86-64 Windows build folder (plxce-image.exe's), or "" when the build
// was configured without one.
std::string Win64BuildDir();
// Why plxce-image.exe cannot run here ("" when it can): no x86-64 build
// given, the program missing, no wine, no 64-bit Wine, or the prefix
// could not be made or is 32-bit (made before 64-bit Wine was installed).
std::string Wine64Unavailable();
// Adds what every Wine run of the tests has to the options (the prefix,
// no traces, no display), for a test that starts wine itself.
void AddWineEnvironment(ProcessOptions* pOptions);
// Runs the Windows program at strExe (a full path) under Wine, as RunWine.
ProcessResult RunWineProgram(const std::string& strExe, const std::vector<std::string>& args,
                             const ProcessOptions& options);
// Runs the Win32 program strExe (a file of the Win32 build folder) under
// Wine with the arguments. Its standard output and error go through files,
// so that no process Wine leaves behind for the session holds them open.
ProcessResult RunWine(const std::string& strExe, const std::vector<std::string>& args, const ProcessOptions& options);

}  // namespace testsupport
