// The stop signals of the Linux port, for the Linux programs built beside
// the product (plxce-image): one handler for every program, so that a run
// of either program stops the same way. SIGINT, SIGTERM and SIGHUP (those
// not ignored when the program started) record the first signal and put
// /dev/null over standard input; the program then stops at its next
// request. Product code never includes this header.
#pragma once

namespace port_linux {

// Installs the handler (once; later calls do nothing).
void InstallStopHandlers();
// True once a stop signal has arrived; StopSignal() is its number (0 before).
bool StopRequested();
int StopSignal();
// "SIGINT", "SIGTERM", "SIGHUP" (else "a signal"), for the line a stopped
// run leaves.
const char* StopSignalName(int nSignal);

}  // namespace port_linux
