// Clock, sleep, registry flush, power state and suspend control on the host,
// and the environment helpers of the host layer.

#include <unistd.h>

#include <sched.h>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include "platform/suspend.h"
#include "unit_os_linux/host_internal.h"
#include "unit_os_linux/host_test_controls.h"

namespace {

std::atomic<int> g_nResetRequests{0};

// Day of the week (0 = Sunday) of a date in the proleptic Gregorian
// calendar, by the days-from-civil count (1970-01-01 was a Thursday).
int DayOfWeek(int nYear, int nMonth, int nDay) {
    const int y = nYear - (nMonth <= 2 ? 1 : 0);
    const int era = (y >= 0 ? y : y - 399) / 400;
    const int yoe = y - era * 400;
    const int doy = (153 * (nMonth + (nMonth > 2 ? -3 : 9)) + 2) / 5 + nDay - 1;
    const int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    const long days = static_cast<long>(era) * 146097 + doe - 719468;
    return static_cast<int>(((days % 7) + 7 + 4) % 7);
}

int DaysInMonth(int nYear, int nMonth) {
    static const int rgDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool fLeap = (nYear % 4 == 0 && nYear % 100 != 0) || nYear % 400 == 0;
    return nMonth == 2 && fLeap ? 29 : rgDays[nMonth - 1];
}

// Parses "YYYY-MM-DD HH:MM:SS" (the fixed clock of PLXCE_LOCAL_TIME) into
// *pTime; false when the text is not exactly such a valid date and time.
bool ParseFixedTime(const std::string& text, SYSTEMTIME* pTime) {
    static const char szPattern[] = "dddd-dd-dd dd:dd:dd";
    if (text.size() != sizeof(szPattern) - 1) return false;
    for (size_t i = 0; i < text.size(); ++i) {
        const bool fDigit = text[i] >= '0' && text[i] <= '9';
        if (szPattern[i] == 'd' ? !fDigit : text[i] != szPattern[i]) return false;
    }
    auto field = [&](size_t off, size_t cch) { return std::stoi(text.substr(off, cch)); };
    const int nYear = field(0, 4), nMonth = field(5, 2), nDay = field(8, 2);
    const int nHour = field(11, 2), nMinute = field(14, 2), nSecond = field(17, 2);
    if (nYear < 1601 || nMonth < 1 || nMonth > 12 || nDay < 1 || nDay > DaysInMonth(nYear, nMonth) || nHour > 23 ||
        nMinute > 59 || nSecond > 59) {
        return false;
    }
    pTime->wYear = static_cast<WORD>(nYear);
    pTime->wMonth = static_cast<WORD>(nMonth);
    pTime->wDay = static_cast<WORD>(nDay);
    pTime->wDayOfWeek = static_cast<WORD>(DayOfWeek(nYear, nMonth, nDay));
    pTime->wHour = static_cast<WORD>(nHour);
    pTime->wMinute = static_cast<WORD>(nMinute);
    pTime->wSecond = static_cast<WORD>(nSecond);
    pTime->wMilliseconds = 0;
    return true;
}

}  // namespace

namespace host {

std::string GetEnvString(const char* pszName) {
    const char* pszValue = getenv(pszName);
    return pszValue ? std::string(pszValue) : std::string();
}

bool EnvFlagSet(const char* pszName) { return GetEnvString(pszName) == "1"; }

int ResetRequestCount() { return g_nResetRequests.load(); }

}  // namespace host

DWORD GetTickCount() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    const uint64_t ullMs = static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
    return static_cast<DWORD>(ullMs);  // wraps at 2^32 like the unit's tick
}

void Sleep(DWORD dwMilliseconds) {
    if (host::EnvFlagSet("PLXCE_NO_SLEEP")) return;
    if (dwMilliseconds == 0) {
        sched_yield();
        return;
    }
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(dwMilliseconds / 1000);
    ts.tv_nsec = static_cast<long>(dwMilliseconds % 1000) * 1000000L;
    // A stop signal ends the wait: the run is to stop, not to pause.
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR && !host::StopRequested()) {
    }
}

void GetLocalTime(SYSTEMTIME* pTime) {
    if (pTime == nullptr) return;
    const std::string fixed = host::GetEnvString("PLXCE_LOCAL_TIME");
    if (!fixed.empty()) {
        if (ParseFixedTime(fixed, pTime)) return;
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
    if (host::StopRequested()) {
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
