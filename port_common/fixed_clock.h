// The fixed local date and time every port takes from PLXCE_LOCAL_TIME
// ("YYYY-MM-DD HH:MM:SS"), so that tests on any port see the same clock.
#pragma once

#include <string>

#include "platform/ce.h"

namespace port_common {

// Parses "YYYY-MM-DD HH:MM:SS" into *pTime (day of the week computed,
// milliseconds 0); false when the text is not exactly such a valid date and
// time from the year 1601 on.
bool ParseFixedTime(const std::string& text, SYSTEMTIME* pTime);

}  // namespace port_common
