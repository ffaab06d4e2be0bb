// The stop flag of every program on the workstation: one handler and one
// flag, so that a run of plxce and of plxce-image stops the same way. A
// stop (on Linux SIGINT, SIGTERM or SIGHUP, those not ignored when the
// program started; on Windows Ctrl+C, Ctrl+Break, the console's closing, a
// log-off or a shut-down) records its cause and ends the wait for an
// answer at a prompt; the program then stops at its next request, reports
// its own failure and cleans up. The handler is the system's
// (stop_linux.cpp, stop_win32.cpp).
#pragma once

namespace ws {

// Installs the handler (once; later calls do nothing).
void InstallStopHandlers();
// True once a stop has come; StopSignal() is its number (0 before: on
// Windows the console event plus one).
bool StopRequested();
int StopSignal();
// "SIGINT", "SIGTERM", "SIGHUP" (else "a signal"); on Windows "Ctrl+C",
// "Ctrl+Break", "the console's closing" and the like: for the line a
// stopped run leaves.
const char* StopSignalName(int nSignal);
// Forgets a stop that came and puts back the handlers InstallStopHandlers
// replaced (tests).
void ResetStopHandlers();

}  // namespace ws
