// The stop on Windows (stop.h, stop_win32.cpp): what a program adds to the
// shared console handler.
#pragma once

namespace ws {

// The run is over: a handler waiting for it while the console closes
// (which ends the process once the handler returns) may return now.
void RunEnded();

}  // namespace ws
