// The workstation's clocks: the local date and time, which
// PLXCE_LOCAL_TIME ("YYYY-MM-DD HH:MM:SS") fixes for tests in every program
// and port, and a millisecond tick. The rule for the fixed time is portable
// (clock.cpp); the clocks themselves are the system's (clock_linux.cpp).
#pragma once

#include <cstdint>
#include <string>

namespace ws {

// A local date and time as the unit's clock gives it.
struct CivilTime {
    uint16_t wYear = 0;
    uint16_t wMonth = 0;      // 1..12
    uint16_t wDayOfWeek = 0;  // 0 = Sunday
    uint16_t wDay = 0;        // 1..31
    uint16_t wHour = 0;
    uint16_t wMinute = 0;
    uint16_t wSecond = 0;  // 0..59: no leap second
    uint16_t wMilliseconds = 0;
};

// Parses "YYYY-MM-DD HH:MM:SS" into *pTime (day of the week computed,
// milliseconds 0); false when the text is not exactly such a valid date and
// time from the year 1601 on.
bool ParseFixedTime(const std::string& text, CivilTime* pTime);

// The local date and time now: PLXCE_LOCAL_TIME's when it is set and
// valid; when it is set and not valid, one line on standard error
// ("plxce: PLXCE_LOCAL_TIME="..." is not YYYY-MM-DD HH:MM:SS; using the
// clock") and the clock's.
CivilTime LocalTime();

// The time now as strftime(3) spells it by pszFormat, in UTC or in the
// system's local time (never PLXCE_LOCAL_TIME's: for log lines and the
// times of events); safe on any thread.
std::string FormatUtcNow(const char* pszFormat);
std::string FormatLocalNow(const char* pszFormat);
// Milliseconds of a monotonic clock, wrapping at 2^32 like the unit's tick.
uint32_t TickCount();

}  // namespace ws
