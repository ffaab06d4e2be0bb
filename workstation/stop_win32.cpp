// The stop on Windows (stop.h, stop_win32.h): Ctrl+C, Ctrl+Break, the
// console's closing, a log-off and a shut-down, through one console
// handler that every program of plxce's installs. The handler only
// records the first event and cuts short a wait for a line at a prompt
// (CancelSynchronousIo of the thread that installed it, which reads the
// answers); the program's requests then see StopRequested(). The system
// ends the process once the handler of a closing console returns, so that
// handler waits (a bounded time) until the run has ended (RunEnded).

#include <atomic>

#include "workstation/stop.h"
#include "workstation/stop_win32.h"
#include "workstation/system_win32.h"

namespace {

// The system gives the handler of a closing console 5 seconds.
constexpr DWORD CLOSE_WAIT_MS = 4500;

// The first console event received, plus one (CTRL_C_EVENT is 0); 0 for none.
std::atomic<int> g_nStop{0};
HANDLE g_hMainThread = nullptr;  // the thread whose wait at a prompt is cut short
HANDLE g_hRunEnded = nullptr;    // set once the run is over
bool g_fInstalled = false;

BOOL WINAPI OnConsoleEvent(DWORD dwEvent) {
    int nNone = 0;
    g_nStop.compare_exchange_strong(nNone, static_cast<int>(dwEvent) + 1);
    // A prompt waiting for a line gets none: it counts as no answer.
    if (g_hMainThread != nullptr) CancelSynchronousIo(g_hMainThread);
    if (dwEvent == CTRL_CLOSE_EVENT || dwEvent == CTRL_LOGOFF_EVENT || dwEvent == CTRL_SHUTDOWN_EVENT) {
        // The process ends when this returns: let the run stop first.
        if (g_hRunEnded != nullptr) WaitForSingleObject(g_hRunEnded, CLOSE_WAIT_MS);
    }
    return TRUE;
}

}  // namespace

namespace ws {

const char* StopSignalName(int nSignal) {
    switch (nSignal - 1) {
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

void InstallStopHandlers() {
    if (g_fInstalled) return;
    if (g_hRunEnded == nullptr) g_hRunEnded = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (g_hMainThread == nullptr) g_hMainThread = OpenThread(THREAD_TERMINATE, FALSE, GetCurrentThreadId());
    SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
    g_fInstalled = true;
}

void RunEnded() {
    if (g_hRunEnded != nullptr) SetEvent(g_hRunEnded);
}

bool StopRequested() { return g_nStop.load() != 0; }

int StopSignal() { return g_nStop.load(); }

void ResetStopHandlers() {
    if (g_fInstalled) {
        SetConsoleCtrlHandler(OnConsoleEvent, FALSE);
        g_fInstalled = false;
    }
    g_nStop = 0;
}

}  // namespace ws
