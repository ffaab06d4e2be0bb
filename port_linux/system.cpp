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
#include "port_common/fixed_clock.h"
#include "port_linux/port_internal.h"
#include "port_linux/test_controls.h"

namespace {

std::atomic<int> g_nResetRequests{0};

}  // namespace

namespace port_linux {

int ResetRequestCount() { return g_nResetRequests.load(); }

}  // namespace port_linux

DWORD GetTickCount() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    const uint64_t ullMs = static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
    return static_cast<DWORD>(ullMs);  // wraps at 2^32 like the unit's tick
}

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
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR && !port_linux::StopRequested()) {
    }
}

void GetLocalTime(SYSTEMTIME* pTime) {
    if (pTime == nullptr) return;
    const std::string fixed = port_linux::GetEnvString("PLXCE_LOCAL_TIME");
    if (!fixed.empty()) {
        if (port_common::ParseFixedTime(fixed, pTime)) return;
        fprintf(stderr, "plxce: PLXCE_LOCAL_TIME=\"%s\" is not YYYY-MM-DD HH:MM:SS; using the clock\n", fixed.c_str());
    }
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    tm local{};
    localtime_r(&ts.tv_sec, &local);
    pTime->wYear = static_cast<WORD>(local.tm_year + 1900);
    pTime->wMonth = static_cast<WORD>(local.tm_mon + 1);
    pTime->wDayOfWeek = static_cast<WORD>(local.tm_wday);
    pTime->wDay = static_cast<WORD>(local.tm_mday);
    pTime->wHour = static_cast<WORD>(local.tm_hour);
    pTime->wMinute = static_cast<WORD>(local.tm_min);
    pTime->wSecond = static_cast<WORD>(local.tm_sec > 59 ? 59 : local.tm_sec);  // no leap second on the unit
    pTime->wMilliseconds = static_cast<WORD>(ts.tv_nsec / 1000000L);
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
    if (port_linux::StopRequested()) {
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
