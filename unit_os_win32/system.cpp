// Clock, sleep, file-system flush, power state and suspend control on
// Win32.

#include "platform/suspend.h"
#include "unit_os_common/fixed_clock.h"
#include "unit_os_win32/port_internal.h"

void UnitGetLocalTime(LPSYSTEMTIME pTime) {
    if (pTime == nullptr) return;
    const std::string fixed = port::Utf8(port::GetEnvWide(L"PLXCE_LOCAL_TIME"));
    if (!fixed.empty()) {
        if (unit_os::ParseFixedTime(fixed, pTime)) return;
        port::ErrorLine("PLXCE_LOCAL_TIME=\"" + fixed + "\" is not YYYY-MM-DD HH:MM:SS; using the clock");
    }
    GetLocalTime(pTime);
}

void UnitSleep(DWORD dwMilliseconds) {
    if (port::EnvFlagSet(L"PLXCE_NO_SLEEP")) return;
    Sleep(dwMilliseconds);
}

void FlushFileSystems() {
    // What the tool wrote to files it flushed itself; the disks it opened
    // are flushed here. Windows' own volumes keep their own caches.
    port::FlushDeviceBackings();
}

DWORD SetSystemPowerState(LPCWSTR, DWORD StateFlags, DWORD) {
    if ((StateFlags & POWER_STATE_RESET) == 0) {
        UnitOutputDebugStringW(L"SetSystemPowerState: state not supported on this port\n");
        return ERROR_NOT_SUPPORTED;
    }
    UnitOutputDebugStringW(L"SetSystemPowerState(POWER_STATE_RESET)\n");
    // The unit reboots here; a Windows PC, whose disk in a reader was just
    // imaged, is never restarted by the tool: the request is made visible.
    const wchar_t szLine[] = L"plxce: reset requested\n";
    port::WriteStandardText(STD_ERROR_HANDLE, szLine, wcslen(szLine));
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
