// The workstation's clocks on Linux (clock.h): CLOCK_REALTIME in local
// time, and CLOCK_MONOTONIC for the tick.

#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "workstation/clock.h"

namespace ws {

// Reads the system's clocks afresh on each call and returns them as date fields, as text or as a
// 32-bit tick. LocalTime looks up the environment every time, so a valid fixed time stands still
// between calls and an invalid one prints its line again on each. The two text functions share
// Formatted, which takes whole seconds from time().
CivilTime LocalTime() {
    CivilTime time;
    const char* pszFixed = getenv("PLXCE_LOCAL_TIME");
    const std::string fixed = pszFixed ? pszFixed : "";
    if (!fixed.empty()) {
        if (ParseFixedTime(fixed, &time)) return time;
        fprintf(stderr, "plxce: PLXCE_LOCAL_TIME=\"%s\" is not YYYY-MM-DD HH:MM:SS; using the clock\n", fixed.c_str());
    }
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    tm local{};
    localtime_r(&ts.tv_sec, &local);
    time.wYear = static_cast<uint16_t>(local.tm_year + 1900);
    time.wMonth = static_cast<uint16_t>(local.tm_mon + 1);
    time.wDayOfWeek = static_cast<uint16_t>(local.tm_wday);
    time.wDay = static_cast<uint16_t>(local.tm_mday);
    time.wHour = static_cast<uint16_t>(local.tm_hour);
    time.wMinute = static_cast<uint16_t>(local.tm_min);
    time.wSecond = static_cast<uint16_t>(local.tm_sec > 59 ? 59 : local.tm_sec);  // no leap second on the unit
    time.wMilliseconds = static_cast<uint16_t>(ts.tv_nsec / 1000000L);
    return time;
}

namespace {

std::string Formatted(const char* pszFormat, bool fUtc) {
    const time_t now = time(nullptr);
    tm parts{};
    if (fUtc) {
        gmtime_r(&now, &parts);
    } else {
        localtime_r(&now, &parts);
    }
    // The text must fit in 63 characters and its terminator; otherwise strftime returns 0 and the
    // caller gets an empty string.
    char sz[64];
    return strftime(sz, sizeof(sz), pszFormat, &parts) ? sz : "";
}

}  // namespace

std::string FormatUtcNow(const char* pszFormat) { return Formatted(pszFormat, true); }
std::string FormatLocalNow(const char* pszFormat) { return Formatted(pszFormat, false); }

uint32_t TickCount() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Computed in 64 bits so that the cast below just drops the high half: 4294967296 ms, about
    // 49.7 days, comes out as 0.
    const uint64_t ullMs = static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
    return static_cast<uint32_t>(ullMs);
}

}  // namespace ws
