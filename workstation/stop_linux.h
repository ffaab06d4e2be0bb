// The stop signals on Linux (stop.h): for threads a program starts, which
// leave the signals to the main thread, whose waits they must interrupt.
#pragma once

#include <signal.h>

namespace ws {

// Blocks the stop signals in the calling thread; *pOld gets the mask before.
void BlockStopSignals(sigset_t* pOld);

}  // namespace ws
