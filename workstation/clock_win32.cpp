// The workstation's clocks on Windows (clock.h): GetLocalTime, and the
// system's millisecond tick.

#include <cstdio>
#include <ctime>
#include <string>

#include "workstation/clock.h"
#include "workstation/system_win32.h"

namespace ws {

// Gives the wall clock as a CivilTime or as strftime text, and the millisecond tick in 32 bits. A
// well-formed PLXCE_LOCAL_TIME replaces the clock in LocalTime alone; Formatted, which serves both
// text functions, reads the system directly.
CivilTime LocalTime() {
    CivilTime time;
    const std::string fixed = Utf8Of(EnvironmentValue(L"PLXCE_LOCAL_TIME"));
    if (!fixed.empty()) {
        if (ParseFixedTime(fixed, &time)) return time;
        fprintf(stderr, "plxce: PLXCE_LOCAL_TIME=\"%s\" is not YYYY-MM-DD HH:MM:SS; using the clock\n", fixed.c_str());
        fflush(stderr);
    }
    SYSTEMTIME now{};
    GetLocalTime(&now);
    time.wYear = now.wYear;
    time.wMonth = now.wMonth;
    time.wDayOfWeek = now.wDayOfWeek;
    time.wDay = now.wDay;
    time.wHour = now.wHour;
    time.wMinute = now.wMinute;
    time.wSecond = now.wSecond > 59 ? 59 : now.wSecond;
    time.wMilliseconds = now.wMilliseconds;
    return time;
}

namespace {

// The system's clock, UTC or local, in the C library's parts for strftime.
std::string Formatted(const char* pszFormat, bool fUtc) {
    SYSTEMTIME now{};
    if (fUtc) {
        GetSystemTime(&now);
    } else {
        GetLocalTime(&now);
    }
    tm parts{};
    // A tm counts years from 1900 and months from 0, SYSTEMTIME neither: March 2024 goes from 2024
    // and 3 to 124 and 2. Both count weekdays from Sunday as 0.
    parts.tm_year = now.wYear - 1900;
    parts.tm_mon = now.wMonth - 1;
    parts.tm_mday = now.wDay;
    parts.tm_wday = now.wDayOfWeek;
    parts.tm_hour = now.wHour;
    parts.tm_min = now.wMinute;
    parts.tm_sec = now.wSecond;
    parts.tm_isdst = -1;
    char sz[64];
    // strftime returns 0 when the text and its NUL do not fit in sz, and the result is then empty.
    return strftime(sz, sizeof(sz), pszFormat, &parts) ? sz : "";
}

}  // namespace

std::string FormatUtcNow(const char* pszFormat) { return Formatted(pszFormat, true); }
std::string FormatLocalNow(const char* pszFormat) { return Formatted(pszFormat, false); }

// The cut to 32 bits wraps to 0 after about 49.7 days, so take intervals by unsigned subtraction,
// not by comparing ticks.
uint32_t TickCount() { return static_cast<uint32_t>(GetTickCount64()); }

}  // namespace ws
