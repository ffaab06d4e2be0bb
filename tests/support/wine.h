// The Win32 build under Wine, for the tests that run plxce.exe and its test
// programs. The Win32 build folder comes from the CMake cache variable
// PLXCE_WIN32_BUILD (tools/test sets it to build-win32); the programs run
// in a Wine prefix of this build's own (wineprefix/ in the build folder,
// made once by the first test that needs it), which uses Wine's display
// driver "null": windows, message boxes and window messages work without an
// X server. A run that names a DISPLAY goes to a second prefix
// (wineprefix-x11/) whose windows are X windows on that display.
//
// The integration tests are registered twice with CTest: once for this
// build and once, named Win32.*, for the Win32 build (PLXCE_TEST_BUILD=win32
// in their environment). RunPlxce runs the build under test; what differs
// between the builds is translated here:
//   - the program: wine WIN32-BUILD/plxce.exe instead of the built plxce;
//   - paths: a device's file in PLXCE_DSKn and the file of PLXCE_BIOS are
//     given as Wine names them (Z:\ is /); a path on the command line is
//     the test's to give through ToolPath, as only the test knows whether
//     an argument is a path;
//   - standard output and error go through files (a process Wine leaves
//     behind for its session would hold pipes open), watched for onStdout;
//   - the exit code: Wine hands Linux the low 8 bits of the process's
//     32-bit exit code, which is what a Linux exit status holds too; a
//     process ended by a signal gives 128 + the signal on both.
#pragma once

#include <string>
#include <vector>

#include "tests/support/process.h"

namespace testsupport {

// True when the tests run the Win32 build (PLXCE_TEST_BUILD=win32).
bool TestingWin32();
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
// A path of the test's as the build under test is given it, and as it names
// it in what it prints: unchanged on Linux, WinePath on Win32.
std::string ToolPath(const std::string& strLinuxPath);
// Runs the Win32 program strExe (a file of the Win32 build folder) under
// Wine with the arguments. Its standard output and error go through files,
// so that no process Wine leaves behind for the session holds them open.
// With DISPLAY in options.env the run uses the X11 prefix on that display.
ProcessResult RunWine(const std::string& strExe, const std::vector<std::string>& args, const ProcessOptions& options);
// Runs plxce.exe of the Win32 build as RunPlxce runs plxce: the options'
// PLXCE_DSKn and PLXCE_BIOS paths translated, onStdout called as standard
// output grows.
ProcessResult RunPlxceExe(const std::vector<std::string>& args, const ProcessOptions& options);

// What an interruption by SIGINT of the process is called in the tool's
// lines: SIGINT, or on Win32 Ctrl+C (Wine turns SIGINT to the process into
// the console's CTRL_C_EVENT).
const char* InterruptName();

// Why a test does not apply to the Win32 build, for PLXCE_SKIP_ON_WIN32.
// Block devices are the Linux port's: the Win32 port's disks are files and
// \\.\PhysicalDriveN, which Wine does not give.
constexpr const char* kNoLoopDevices =
    "loop devices and /dev nodes are Linux block devices; the Win32 port's disks are "
    "files and \\\\.\\PhysicalDriveN, which Wine does not give";
// -pm:N names a socket descriptor of the Linux port's controller.
constexpr const char* kSocketController =
    "-pm:N names a socket descriptor on Linux and a window on Win32: "
    "Win32.WindowControlled.* runs the protocol through a real window";
// With -w and no window system the Linux build asks on the console; the
// Win32 build always shows real message boxes.
constexpr const char* kNoConsoleBoxes =
    "-w's prompts are real message boxes on Win32, with no console stand-in: "
    "Win32.WindowControlled.WindowedPromptsAreBoxesOfTheWindow answers them";
// SIGTERM and SIGHUP end a Wine process at once, as TerminateProcess does,
// which the SIGKILL cases cover; a console run on Windows stops only on its
// console's events.
constexpr const char* kNoStopSignals =
    "Windows has no SIGTERM or SIGHUP: they end a Wine process at once, as "
    "TerminateProcess does, which the Sigkill case covers";

}  // namespace testsupport

// Skips the current test on the Win32 build, with the reason.
#define PLXCE_SKIP_ON_WIN32(reason)                                  \
    do {                                                             \
        if (::testsupport::TestingWin32()) GTEST_SKIP() << (reason); \
    } while (0)
// Skips the current test on the Linux build, with the reason.
#define PLXCE_SKIP_ON_LINUX(reason)                                   \
    do {                                                              \
        if (!::testsupport::TestingWin32()) GTEST_SKIP() << (reason); \
    } while (0)
