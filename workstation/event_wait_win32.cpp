// The wait of a program that goes on past the first Ctrl+C; see
// event_wait_win32.h.

#include "workstation/event_wait_win32.h"

#include <atomic>

#include "workstation/stop.h"
#include "workstation/stop_win32.h"
#include "workstation/system_win32.h"

namespace {

// What the console handler shares with the waiting thread.
std::atomic<int> g_nFirstEvent{0};  // the first event plus one; 0 for none
std::atomic<bool> g_fEventCame{false};
HANDLE g_hWake = nullptr;
bool g_fHandler = false;

BOOL WINAPI OnConsoleEvent(DWORD dwEvent) {
    const bool fFirst = !g_fEventCame.exchange(true);
    if (fFirst) g_nFirstEvent = static_cast<int>(dwEvent) + 1;
    if (g_hWake != nullptr) SetEvent(g_hWake);
    // FALSE: the stop handler, asked next, takes it.
    return fFirst && dwEvent == CTRL_C_EVENT ? TRUE : FALSE;
}

}  // namespace

namespace ws {

EventWait::~EventWait() {
    if (g_fHandler) SetConsoleCtrlHandler(OnConsoleEvent, FALSE);
    g_fHandler = false;
    // A closing console's stop handler waits for this before the process ends.
    RunEnded();
}

bool EventWait::Start(std::string* pstrError) {
    if (g_hWake == nullptr) g_hWake = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (g_hWake == nullptr) {
        *pstrError = "no event object to wait on: Windows error " + std::to_string(GetLastError());
        return false;
    }
    InstallStopHandlers();
    if (!SetConsoleCtrlHandler(OnConsoleEvent, TRUE)) {
        *pstrError = "the console's Ctrl+C cannot be caught: Windows error " + std::to_string(GetLastError());
        return false;
    }
    g_fHandler = true;
    return true;
}

void EventWait::Wait(uint32_t dwMilliseconds) { (void)WaitForSingleObject(g_hWake, dwMilliseconds); }

void EventWait::Wake() {
    if (g_hWake != nullptr) SetEvent(g_hWake);
}

int EventWait::FirstEvent() const { return g_nFirstEvent.load(); }

bool EventWait::IsInterrupt(int nEvent) { return nEvent == static_cast<int>(CTRL_C_EVENT) + 1; }

}  // namespace ws
