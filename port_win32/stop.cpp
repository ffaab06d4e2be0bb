// Stopping a run on Win32: Ctrl+C, Ctrl+Break and the console's closing
// (and a log-off or shut-down) end the operation at its next device or file
// request instead of ending the process in the middle of it. The console's
// handler only records the event and cuts short a wait for an answer at a
// prompt; the requests then fail with ERROR_OPERATION_ABORTED
// (RefuseIfStopped), so the operation reports its own failure, cleans up
// and returns its code. The system ends the process once the handler of a
// closing console returns, so that handler waits (a bounded time) until the
// run has ended.

#include <atomic>
#include <map>
#include <string>

#include "port_win32/port_internal.h"

namespace {

// The system gives the handler of a closing console 5 seconds.
constexpr DWORD CLOSE_WAIT_MS = 4500;
constexpr DWORD NO_EVENT = 0xFFFFFFFFu;

std::atomic<DWORD> g_dwStopEvent{NO_EVENT};  // the first console event received
std::atomic<bool> g_fRefused{false};         // a request has been refused since
HANDLE g_hMainThread = nullptr;              // the thread whose wait at a prompt is cut short
HANDLE g_hRunEnded = nullptr;                // set once the run is over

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

const char* EventName(DWORD dwEvent) {
    switch (dwEvent) {
        case CTRL_C_EVENT:
            return "Ctrl+C";
        case CTRL_BREAK_EVENT:
            return "Ctrl+Break";
        case CTRL_CLOSE_EVENT:
            return "the console's closing";
        case CTRL_LOGOFF_EVENT:
            return "a log-off";
        case CTRL_SHUTDOWN_EVENT:
            return "a shut-down";
        default:
            return "a console event";
    }
}

// One line on standard error for every disk written to in this process: a
// stop cut the run short, so it is incomplete.
void WarnIncompleteDisks(DWORD dwEvent) {
    WrittenDisks& disks = TheWrittenDisks();
    AcquireSRWLockExclusive(&disks.lock);
    for (const auto& [nDevice, strPath] : disks.paths) {
        port_win32::ErrorLine("DSK" + std::to_string(nDevice) + ": " + strPath +
                              " was not written completely (stopped by " + EventName(dwEvent) +
                              ") and must not be used");
    }
    ReleaseSRWLockExclusive(&disks.lock);
}

BOOL WINAPI OnConsoleEvent(DWORD dwEvent) {
    DWORD dwNone = NO_EVENT;
    g_dwStopEvent.compare_exchange_strong(dwNone, dwEvent);
    // A prompt waiting for a line gets none: it counts as no answer.
    if (g_hMainThread != nullptr) CancelSynchronousIo(g_hMainThread);
    if (dwEvent == CTRL_CLOSE_EVENT || dwEvent == CTRL_LOGOFF_EVENT || dwEvent == CTRL_SHUTDOWN_EVENT) {
        // The process ends when this returns: let the run stop first.
        if (g_hRunEnded != nullptr) WaitForSingleObject(g_hRunEnded, CLOSE_WAIT_MS);
    }
    return TRUE;
}

}  // namespace

namespace port_win32 {

void InstallStopHandler() {
    if (g_hRunEnded != nullptr) return;
    g_hRunEnded = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    g_hMainThread = OpenThread(THREAD_TERMINATE, FALSE, GetCurrentThreadId());
    SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
}

void RunEnded() {
    if (g_hRunEnded != nullptr) SetEvent(g_hRunEnded);
}

const char* StopCauseName() {
    const DWORD dwEvent = g_dwStopEvent.load();
    return dwEvent == NO_EVENT ? nullptr : EventName(dwEvent);
}

bool RefuseIfStopped() {
    const DWORD dwEvent = g_dwStopEvent.load();
    if (dwEvent == NO_EVENT) return false;
    SetLastError(ERROR_OPERATION_ABORTED);
    // The first refusal is where the operation stops: a disk it has written
    // to is now incomplete.
    if (!g_fRefused.exchange(true)) WarnIncompleteDisks(dwEvent);
    return true;
}

void NoteDiskWritten(int nDevice, const std::string& strPath) {
    WrittenDisks& disks = TheWrittenDisks();
    AcquireSRWLockExclusive(&disks.lock);
    disks.paths[nDevice] = strPath;
    ReleaseSRWLockExclusive(&disks.lock);
}

}  // namespace port_win32
