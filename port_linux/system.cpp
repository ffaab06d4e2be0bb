// Clock, sleep, registry flush, power state and suspend control on the host.

#include <unistd.h>

#include <sched.h>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include "platform/suspend.h"
#include "port_linux/port_internal.h"
#include "port_linux/test_controls.h"
#include "workstation/clock.h"
#include "workstation/stop.h"

namespace {

std::atomic<int> g_nResetRequests{0};

}  // namespace

namespace port_linux {

int ResetRequestCount() { return g_nResetRequests.load(); }

}  // namespace port_linux

// The workstation's clocks (workstation/clock.h): the tick wraps at 2^32
// like the unit's, and PLXCE_LOCAL_TIME fixes the local time.
DWORD GetTickCount() { return ws::TickCount(); }

void Sleep(DWORD dwMilliseconds) {
    if (port_linux::EnvFlagSet("PLXCE_NO_SLEEP")) return;
    if (dwMilliseconds == 0) {
        sched_yield();
        return;
    }
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(dwMilliseconds / 1000);
    ts.tv_nsec = static_cast<long>(dwMilliseconds % 1000) * 1000000L;
    // A stop signal ends the wait: the run is to stop, not to pause.
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR && !ws::StopRequested()) {
    }
}

void GetLocalTime(SYSTEMTIME* pTime) {
    if (pTime == nullptr) return;
    const ws::CivilTime t = ws::LocalTime();
    *pTime = SYSTEMTIME{t.wYear, t.wMonth, t.wDayOfWeek, t.wDay, t.wHour, t.wMinute, t.wSecond, t.wMilliseconds};
}

LONG RegFlushKey(HKEY) { return static_cast<LONG>(ERROR_SUCCESS); }

void FlushFileSystems() { sync(); }

DWORD SetSystemPowerState(LPCWSTR, DWORD StateFlags, DWORD) {
    if ((StateFlags & POWER_STATE_RESET) == 0) {
        // The host runs no power manager: only the reset request is known.
        OutputDebugStringW(u"SetSystemPowerState: state not supported on the host\n");
        return ERROR_NOT_SUPPORTED;
    }
    OutputDebugStringW(u"SetSystemPowerState(POWER_STATE_RESET)\n");
    if (ws::StopRequested()) {
        // The run was stopped: the unit stays up, whatever was answered.
        OutputDebugStringW(u"SetSystemPowerState: no reset after a stop signal\n");
        return ERROR_OPERATION_ABORTED;
    }
    g_nResetRequests.fetch_add(1);
    // The host never reboots; the request is made visible instead.
    fputs("plxce: reset requested\n", stderr);
    fflush(stderr);
    return ERROR_SUCCESS;
}

void QVPreventSuspend() { OutputDebugStringW(u"QVPreventSuspend\n"); }

void QVAllowSuspend() { OutputDebugStringW(u"QVAllowSuspend\n"); }
