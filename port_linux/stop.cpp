// Stopping a run: a stop signal (the workstation's one handler and flag,
// workstation/stop.h) ends the operation at its next device or file request
// instead of killing the process in the middle of it. The requests fail
// with ERROR_OPERATION_ABORTED (RefuseIfStopped), so the operation reports
// its own failure, cleans up and returns its code; the first refusal names
// every disk written so far as incomplete.

#include <atomic>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>

#include "port_linux/port_internal.h"
#include "port_linux/test_controls.h"
#include "workstation/stop.h"

namespace {

std::atomic<bool> g_fRefused{false};  // a request has been refused since the stop

// The disks written to in this process, by device number (the backing
// path of the last write), for the lines a stopped run leaves.
struct WrittenDisks {
    std::mutex mutex;
    std::map<int, std::string> paths;
};
WrittenDisks& TheWrittenDisks() {
    static WrittenDisks* pDisks = new WrittenDisks;  // used until the process ends
    return *pDisks;
}

// One line on standard error for every disk written to in this process: a
// stop signal (nSignal) cut the run short, so it is incomplete.
void WarnIncompleteDisks(int nSignal) {
    WrittenDisks& disks = TheWrittenDisks();
    std::lock_guard<std::mutex> lock(disks.mutex);
    for (const auto& [nDevice, strPath] : disks.paths) {
        fprintf(stderr, "plxce: DSK%d: %s was not written completely (stopped by %s) and must not be used\n", nDevice,
                strPath.c_str(), ws::StopSignalName(nSignal));
    }
    fflush(stderr);
}

}  // namespace

namespace port_linux {

void NoteDiskWritten(int nDevice, const std::string& strPath) {
    WrittenDisks& disks = TheWrittenDisks();
    std::lock_guard<std::mutex> lock(disks.mutex);
    disks.paths[nDevice] = strPath;
}

void ForgetWrittenDisks() {
    WrittenDisks& disks = TheWrittenDisks();
    std::lock_guard<std::mutex> lock(disks.mutex);
    disks.paths.clear();
}

bool RefuseIfStopped() {
    const int nSignal = ws::StopSignal();
    if (nSignal == 0) return false;
    SetLastError(ERROR_OPERATION_ABORTED);
    // The first refusal is where the operation stops: a disk it has written
    // to is now incomplete.
    if (!g_fRefused.exchange(true)) WarnIncompleteDisks(nSignal);
    return true;
}

void ResetStopRequest() {
    ws::ResetStopHandlers();
    g_fRefused = false;
}

}  // namespace port_linux
