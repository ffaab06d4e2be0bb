// Stopping a run on Win32: Ctrl+C, Ctrl+Break and the console's closing
// (and a log-off or shut-down) end the operation at its next device or file
// request instead of ending the process in the middle of it. The console's
// handler is the workstation library's (workstation/stop_win32.cpp, shared
// with plxce-image): it only records the event and cuts short a wait for an
// answer at a prompt, and while the console closes waits (a bounded time)
// until the run has ended. Here the requests then fail with
// ERROR_OPERATION_ABORTED (RefuseIfStopped), so the operation reports its
// own failure, cleans up and returns its code.

#include <atomic>
#include <map>
#include <string>

#include "port_win32/port_internal.h"
#include "workstation/stop.h"
#include "workstation/stop_win32.h"

namespace {

std::atomic<bool> g_fRefused{false};  // a request has been refused since the stop

// The disks written to in this process, by device number (the backing path
// of the last write), for the lines a stopped run leaves.
struct WrittenDisks {
    SRWLOCK lock = SRWLOCK_INIT;
    std::map<int, std::string> paths;
};
WrittenDisks& TheWrittenDisks() {
    static WrittenDisks* pDisks = new WrittenDisks;  // used until the process ends
    return *pDisks;
}

// One line on standard error for every disk written to in this process: a
// stop cut the run short, so it is incomplete.
void WarnIncompleteDisks(const char* pszCause) {
    WrittenDisks& disks = TheWrittenDisks();
    AcquireSRWLockExclusive(&disks.lock);
    for (const auto& [nDevice, strPath] : disks.paths) {
        port_win32::ErrorLine("DSK" + std::to_string(nDevice) + ": " + strPath +
                              " was not written completely (stopped by " + pszCause + ") and must not be used");
    }
    ReleaseSRWLockExclusive(&disks.lock);
}

}  // namespace

namespace port_win32 {

void InstallStopHandler() { ws::InstallStopHandlers(); }

void RunEnded() { ws::RunEnded(); }

const char* StopCauseName() { return ws::StopRequested() ? ws::StopSignalName(ws::StopSignal()) : nullptr; }

bool RefuseIfStopped() {
    if (!ws::StopRequested()) return false;
    SetLastError(ERROR_OPERATION_ABORTED);
    // The first refusal is where the operation stops: a disk it has written
    // to is now incomplete.
    if (!g_fRefused.exchange(true)) WarnIncompleteDisks(StopCauseName());
    return true;
}

void NoteDiskWritten(int nDevice, const std::string& strPath) {
    WrittenDisks& disks = TheWrittenDisks();
    AcquireSRWLockExclusive(&disks.lock);
    disks.paths[nDevice] = strPath;
    ReleaseSRWLockExclusive(&disks.lock);
}

}  // namespace port_win32
