// Clock, sleep, file-system flush, power state and suspend control on
// Win32.

#include "platform/suspend.h"
#include "port_win32/port_internal.h"
#include "workstation/clock.h"

void UnitGetLocalTime(LPSYSTEMTIME pTime) {
    if (pTime == nullptr) return;
    const std::string fixed = port_win32::Utf8(port_win32::GetEnvWide(L"PLXCE_LOCAL_TIME"));
    if (!fixed.empty()) {
        ws::CivilTime t;
        if (ws::ParseFixedTime(fixed, &t)) {
            *pTime =
                SYSTEMTIME{t.wYear, t.wMonth, t.wDayOfWeek, t.wDay, t.wHour, t.wMinute, t.wSecond, t.wMilliseconds};
            return;
        }
        port_win32::ErrorLine("PLXCE_LOCAL_TIME=\"" + fixed + "\" is not YYYY-MM-DD HH:MM:SS; using the clock");
    }
    GetLocalTime(pTime);
}

void UnitSleep(DWORD dwMilliseconds) {
    if (port_win32::EnvFlagSet(L"PLXCE_NO_SLEEP")) return;
    Sleep(dwMilliseconds);
}

void FlushFileSystems() {
    // What the tool wrote to files it flushed itself; the disks it opened
    // are flushed here. Windows' own volumes keep their own caches.
    port_win32::FlushDeviceBackings();
}

DWORD SetSystemPowerState(LPCWSTR, DWORD StateFlags, DWORD) {
    if ((StateFlags & POWER_STATE_RESET) == 0) {
        UnitOutputDebugStringW(L"SetSystemPowerState: state not supported on this port\n");
        return ERROR_NOT_SUPPORTED;
    }
    UnitOutputDebugStringW(L"SetSystemPowerState(POWER_STATE_RESET)\n");
    // The unit reboots here; a Windows PC, whose disk in a reader was just
    // imaged, is never restarted by the tool: the request is made visible.
    port_win32::ErrorLine("reset requested");
    return ERROR_SUCCESS;
}

// The maker's suspend-control library: between the two calls the system
// neither sleeps nor hibernates (the calling thread's execution state, as
// the driver calls both from its working thread).
void QVPreventSuspend() {
    UnitOutputDebugStringW(L"QVPreventSuspend\n");
    SetThreadExecutionState(ES_CONTINUOUS | ES_SYSTEM_REQUIRED);
}

void QVAllowSuspend() {
    UnitOutputDebugStringW(L"QVAllowSuspend\n");
    SetThreadExecutionState(ES_CONTINUOUS);
}
