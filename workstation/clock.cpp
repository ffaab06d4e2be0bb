// The fixed time of PLXCE_LOCAL_TIME (clock.h).

#include "workstation/clock.h"

namespace ws {

namespace {

// Day of the week (0 = Sunday) of a date in the proleptic Gregorian
// calendar, by the days-from-civil count (1970-01-01 was a Thursday).
int DayOfWeek(int nYear, int nMonth, int nDay) {
    // January and February count as months 10 and 11 of the year before, which puts the leap day
    // at the end of the counted year.
    const int y = nYear - (nMonth <= 2 ? 1 : 0);
    const int era = (y >= 0 ? y : y - 399) / 400;
    const int yoe = y - era * 400;
    // Days since 1 March: March is month 0 and February 11, so 29 February gives (153 * 11 + 2) /
    // 5 + 28 = 365.
    const int doy = (153 * (nMonth + (nMonth > 2 ? -3 : 9)) + 2) / 5 + nDay - 1;
    const int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    const long days = static_cast<long>(era) * 146097 + doe - 719468;
    // The remainder is negative before 1970, hence the + 7: 1969-12-31 has days = -1, and (-1 + 7
    // + 4) % 7 = 3, a Wednesday.
    return static_cast<int>(((days % 7) + 7 + 4) % 7);
}

// nMonth must be 1..12, as it indexes the table unchecked.
int DaysInMonth(int nYear, int nMonth) {
    static const int rgDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool fLeap = (nYear % 4 == 0 && nYear % 100 != 0) || nYear % 400 == 0;
    return nMonth == 2 && fLeap ? 29 : rgDays[nMonth - 1];
}

}  // namespace

bool ParseFixedTime(const std::string& text, CivilTime* pTime) {
    static const char szPattern[] = "dddd-dd-dd dd:dd:dd";
    if (text.size() != sizeof(szPattern) - 1) return false;
    // Past this loop each field holds digits only, so std::stoi below cannot throw.
    for (size_t i = 0; i < text.size(); ++i) {
        const bool fDigit = text[i] >= '0' && text[i] <= '9';
        if (szPattern[i] == 'd' ? !fDigit : text[i] != szPattern[i]) return false;
    }
    auto field = [&](size_t off, size_t cch) { return std::stoi(text.substr(off, cch)); };
    const int nYear = field(0, 4), nMonth = field(5, 2), nDay = field(8, 2);
    const int nHour = field(11, 2), nMinute = field(14, 2), nSecond = field(17, 2);
    // The month's range is tested before DaysInMonth uses it; 1900-02-29 fails here, 2000-02-29
    // passes.
    if (nYear < 1601 || nMonth < 1 || nMonth > 12 || nDay < 1 || nDay > DaysInMonth(nYear, nMonth) || nHour > 23 ||
        nMinute > 59 || nSecond > 59) {
        return false;
    }
    // Written only after the checks, so a failed parse leaves *pTime untouched.
    pTime->wYear = static_cast<uint16_t>(nYear);
    pTime->wMonth = static_cast<uint16_t>(nMonth);
    pTime->wDay = static_cast<uint16_t>(nDay);
    pTime->wDayOfWeek = static_cast<uint16_t>(DayOfWeek(nYear, nMonth, nDay));
    pTime->wHour = static_cast<uint16_t>(nHour);
    pTime->wMinute = static_cast<uint16_t>(nMinute);
    pTime->wSecond = static_cast<uint16_t>(nSecond);
    pTime->wMilliseconds = 0;
    return true;
}

}  // namespace ws
