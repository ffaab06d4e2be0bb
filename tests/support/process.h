// Running programs from tests: the built plxce and the FAT tools.
#pragma once

#include <sys/types.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace testsupport {

struct ProcessResult {
    int nExitCode = -1;     // exit status, or 128 + signal number when killed
    int nSignal = 0;        // the signal that ended the child; 0 when it exited
    std::string strStdout;  // everything written to standard output
    std::string strStderr;  // everything written to standard error
};

struct ProcessOptions {
    std::map<std::string, std::string> env;  // added to (or replacing in) the test's environment
    std::vector<std::string> unsetEnv;       // removed from the environment
    std::string strStdin;                    // fed to standard input, which is then closed
    std::vector<int> inheritFds;             // descriptors left open in the child under their numbers
    std::string strWorkDir;                  // working directory; empty keeps the test's
    int nTimeoutSeconds = 300;               // the child's process group is killed (SIGKILL) after this
                                             // many seconds; 0 or less: no limit
    bool fKeepStdinOpen = false;             // standard input stays open (after strStdin) until the child ends
    // Called whenever standard output has grown, with the child's pid and
    // everything it has written there so far (to signal it at a moment).
    std::function<void(pid_t, const std::string&)> onStdout;
    // Called once the child is started, with its pid (to watch it while it runs).
    std::function<void(pid_t)> onStart;
    // Standard output and error go to files that are read back when the
    // child ends (and watched for onStdout meanwhile) instead of pipes: for
    // a child that leaves processes behind holding its descriptors, as
    // Wine's session does. The run ends when the child does.
    bool fOutputsToFiles = false;
    // A command the program runs under (strace, a shell that sets a limit
    // and execs it): argv follows it.
    std::vector<std::string> launcher;
    // Sent to the child once it has run nSignalAfterMs milliseconds, unless
    // it has ended by then (0: none).
    int nSignal = 0;
    double dSignalAfterMs = 0;
};

// Runs argv[0] (searched on the child's PATH when it has no slash) with the
// arguments, in a process group of its own. A program that cannot be started
// gives exit code 127 and the reason in strStderr.
ProcessResult RunProcess(const std::vector<std::string>& argv, const ProcessOptions& options = {});
// Runs the plxce of the build under test with the arguments: the built
// plxce, or plxce.exe under Wine when the tests run the Win32 build
// (tests/support/wine.h says what is translated). PLXCE_NO_SLEEP=1 and,
// unless options.env names it, PLXCE_BIOS are not set implicitly: the
// caller decides.
ProcessResult RunPlxce(const std::vector<std::string>& args, const ProcessOptions& options = {});
// Runs the built plxce of this build, whichever build the tests run: the
// reference run a Win32 run is compared with.
ProcessResult RunLinuxPlxce(const std::vector<std::string>& args, const ProcessOptions& options = {});
// Runs the built plxce-image with the arguments.
ProcessResult RunPlxceImage(const std::vector<std::string>& args, const ProcessOptions& options = {});
// Runs a shell command line with /bin/sh -c; fails the current test (ADD_FAILURE)
// when the exit code is not 0 and returns the result either way.
ProcessResult RunShell(const std::string& strCommand, const ProcessOptions& options = {});

// Path of the built plxce (of this build) and of the repository.
std::string PlxcePath();
// Path of the record shim (tests/crash/record_shim.cpp), for LD_PRELOAD.
std::string RecordShimPath();
// Preloads the record shim into the program, watching the folder strUnder
// (PLXCE_SHIM_UNDER); further PLXCE_SHIM_ settings go into options.env. A
// program with a sanitizer runtime is told to accept the library before it.
void PreloadRecordShim(ProcessOptions* pOptions, const std::string& strUnder);
std::string PlxceImagePath();
std::string SourceDir();

}  // namespace testsupport
