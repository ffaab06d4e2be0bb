// The workstation's clocks on Windows (clock.h): GetLocalTime, and the
// system's millisecond tick.

#include <cstdio>
#include <string>

#include "workstation/clock.h"
#include "workstation/system_win32.h"

namespace ws {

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

uint32_t TickCount() { return static_cast<uint32_t>(GetTickCount64()); }

}  // namespace ws
