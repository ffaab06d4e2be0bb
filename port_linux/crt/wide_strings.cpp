// The wide string functions of the unit's C runtime on Linux (wcslen,
// the case-blind comparisons, wcstol, mbstowcs): pure code over the
// port's 16-bit WCHAR, which every program built on the product's sources
// links (the Win32 build takes them from the system's C runtime).

#include <cstddef>
#include <cstdint>

#include "platform/ce.h"

namespace {

// Latin-1 lower-case letters (U+00E0..U+00FE without the division sign)
// are 0x20 above their capitals; U+00FF's capital lies outside Latin-1.
constexpr WCHAR LATIN1_LOWER_FIRST = 0x00E0;
constexpr WCHAR LATIN1_LOWER_LAST = 0x00FE;
constexpr WCHAR DIVISION_SIGN = 0x00F7;
constexpr WCHAR Y_DIAERESIS = 0x00FF;
constexpr WCHAR CAPITAL_Y_DIAERESIS = 0x0178;

bool IsWideSpace(WCHAR c) { return c == u' ' || (c >= u'\t' && c <= u'\r'); }

// Value of a digit character in bases up to 36, or 36 when it is none.
int DigitValue(WCHAR c) {
    if (c >= u'0' && c <= u'9') return c - u'0';
    if (c >= u'a' && c <= u'z') return c - u'a' + 10;
    if (c >= u'A' && c <= u'Z') return c - u'A' + 10;
    return 36;
}

}  // namespace

size_t wcslen(LPCWSTR psz) {
    size_t n = 0;
    while (psz[n]) ++n;
    return n;
}

int wcscmp(LPCWSTR a, LPCWSTR b) {
    size_t i = 0;
    while (a[i] && a[i] == b[i]) ++i;
    return static_cast<int>(a[i]) - static_cast<int>(b[i]);
}

WCHAR towupper(WCHAR c) {
    if (c >= u'a' && c <= u'z') return static_cast<WCHAR>(c - u'a' + u'A');
    if (c >= LATIN1_LOWER_FIRST && c <= LATIN1_LOWER_LAST && c != DIVISION_SIGN) return static_cast<WCHAR>(c - 0x20);
    if (c == Y_DIAERESIS) return CAPITAL_Y_DIAERESIS;
    return c;
}

int _wcsnicmp(LPCWSTR a, LPCWSTR b, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        int ca = towupper(a[i]);
        int cb = towupper(b[i]);
        if (ca != cb || ca == 0) return ca - cb;
    }
    return 0;
}

int _wcsicmp(LPCWSTR a, LPCWSTR b) { return _wcsnicmp(a, b, SIZE_MAX); }

#if !defined(_WIN32)
int _stricmp(const char* a, const char* b) {
    auto fold = [](char c) { return c >= 'a' && c <= 'z' ? c - 'a' + 'A' : static_cast<unsigned char>(c); };
    size_t i = 0;
    while (a[i] != 0 && fold(a[i]) == fold(b[i])) ++i;
    return fold(a[i]) - fold(b[i]);
}
#endif

size_t mbstowcs(WCHAR* pwsz, const char* psz, size_t cch) {
    // The host's ANSI code page is Latin-1: every byte is its own code point.
    size_t i = 0;
    for (; i < cch && psz[i] != 0; ++i) pwsz[i] = static_cast<WCHAR>(static_cast<unsigned char>(psz[i]));
    if (i < cch) pwsz[i] = 0;
    return i;
}

LONG wcstol(LPCWSTR psz, WCHAR** ppEnd, int base) {
    const WCHAR* p = psz;
    auto setEnd = [&](const WCHAR* pEnd) {
        if (ppEnd) *ppEnd = const_cast<WCHAR*>(pEnd);
    };
    if (base < 0 || base == 1 || base > 36) {
        setEnd(psz);
        return 0;
    }
    while (IsWideSpace(*p)) ++p;
    bool fNegative = false;
    if (*p == u'+' || *p == u'-') {
        fNegative = *p == u'-';
        ++p;
    }
    // A 0x prefix counts only when a hex digit follows it; otherwise the 0
    // alone is the number and parsing stops at the x.
    if ((base == 0 || base == 16) && p[0] == u'0' && (p[1] == u'x' || p[1] == u'X') && DigitValue(p[2]) < 16) {
        p += 2;
        base = 16;
    } else if (base == 0) {
        base = p[0] == u'0' ? 8 : 10;
    }
    // Accumulate the magnitude, saturating just above the largest one a
    // 32-bit LONG can take (2^31 for a negative number).
    constexpr uint64_t SATURATED = uint64_t{1} << 32;
    uint64_t uMagnitude = 0;
    const WCHAR* pDigits = p;
    for (int d; (d = DigitValue(*p)) < base; ++p) {
        uMagnitude = uMagnitude * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
        if (uMagnitude > SATURATED) uMagnitude = SATURATED;
    }
    if (p == pDigits) {
        setEnd(psz);
        return 0;
    }
    setEnd(p);
    if (fNegative) {
        if (uMagnitude >= (uint64_t{1} << 31)) return INT32_MIN;
        return -static_cast<LONG>(uMagnitude);
    }
    if (uMagnitude > static_cast<uint64_t>(INT32_MAX)) return INT32_MAX;
    return static_cast<LONG>(uMagnitude);
}
