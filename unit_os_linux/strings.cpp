// Wide string helpers of the unit's C runtime, the UTF-8 <-> UTF-16
// conversions of the host layer, and the command line built from argv.

#include <cstdint>
#include <string>

#include "unit_os_linux/host_internal.h"
#include "unit_os_linux/host_utilities.h"

namespace {

constexpr char16_t REPLACEMENT_CHARACTER = 0xFFFD;
constexpr char16_t HIGH_SURROGATE_FIRST = 0xD800;
constexpr char16_t LOW_SURROGATE_FIRST = 0xDC00;
constexpr char16_t SURROGATE_LAST = 0xDFFF;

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

void AppendUtf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

void AppendUtf16(std::u16string& out, char32_t cp) {
    if (cp < 0x10000) {
        out += static_cast<char16_t>(cp);
    } else {
        cp -= 0x10000;
        out += static_cast<char16_t>(HIGH_SURROGATE_FIRST + (cp >> 10));
        out += static_cast<char16_t>(LOW_SURROGATE_FIRST + (cp & 0x3FF));
    }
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

int _stricmp(const char* a, const char* b) {
    auto fold = [](char c) { return c >= 'a' && c <= 'z' ? c - 'a' + 'A' : static_cast<unsigned char>(c); };
    size_t i = 0;
    while (a[i] != 0 && fold(a[i]) == fold(b[i])) ++i;
    return fold(a[i]) - fold(b[i]);
}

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

namespace host {

std::u16string Utf8ToUtf16(const std::string& s) {
    std::u16string out;
    out.reserve(s.size());
    const size_t n = s.size();
    size_t i = 0;
    while (i < n) {
        const uint8_t b0 = static_cast<uint8_t>(s[i]);
        if (b0 < 0x80) {
            out += static_cast<char16_t>(b0);
            ++i;
            continue;
        }
        // Length of the sequence and the range its second byte must lie in
        // (which rules out overlong forms, surrogates and values past
        // U+10FFFF). An invalid lead byte or a sequence broken off counts
        // as one U+FFFD; decoding resumes at the byte that broke it.
        size_t cbSeq = 0;
        uint8_t bLow = 0x80, bHigh = 0xBF;
        char32_t cp = 0;
        if (b0 >= 0xC2 && b0 <= 0xDF) {
            cbSeq = 2;
            cp = b0 & 0x1F;
        } else if (b0 >= 0xE0 && b0 <= 0xEF) {
            cbSeq = 3;
            cp = b0 & 0x0F;
            if (b0 == 0xE0) bLow = 0xA0;
            if (b0 == 0xED) bHigh = 0x9F;
        } else if (b0 >= 0xF0 && b0 <= 0xF4) {
            cbSeq = 4;
            cp = b0 & 0x07;
            if (b0 == 0xF0) bLow = 0x90;
            if (b0 == 0xF4) bHigh = 0x8F;
        } else {
            out += REPLACEMENT_CHARACTER;
            ++i;
            continue;
        }
        size_t k = 1;
        for (; k < cbSeq && i + k < n; ++k) {
            const uint8_t b = static_cast<uint8_t>(s[i + k]);
            if (b < bLow || b > bHigh) break;
            bLow = 0x80;
            bHigh = 0xBF;
            cp = (cp << 6) | (b & 0x3F);
        }
        if (k < cbSeq) {
            out += REPLACEMENT_CHARACTER;
            i += k;
            continue;
        }
        AppendUtf16(out, cp);
        i += cbSeq;
    }
    return out;
}

std::string Utf16ToUtf8(const std::u16string& s) {
    std::string out;
    out.reserve(s.size());
    const size_t n = s.size();
    for (size_t i = 0; i < n; ++i) {
        const char16_t c = s[i];
        if (c < HIGH_SURROGATE_FIRST || c > SURROGATE_LAST) {
            AppendUtf8(out, c);
        } else if (c < LOW_SURROGATE_FIRST && i + 1 < n && s[i + 1] >= LOW_SURROGATE_FIRST &&
                   s[i + 1] <= SURROGATE_LAST) {
            char32_t cp = 0x10000 + ((static_cast<char32_t>(c - HIGH_SURROGATE_FIRST) << 10) |
                                     static_cast<char32_t>(s[i + 1] - LOW_SURROGATE_FIRST));
            AppendUtf8(out, cp);
            ++i;
        } else {
            AppendUtf8(out, REPLACEMENT_CHARACTER);  // a lone surrogate
        }
    }
    return out;
}

std::u16string BuildCommandLine(int argc, char** argv) {
    std::u16string line;
    for (int i = 1; i < argc; ++i) {
        if (i > 1) line += u' ';
        std::u16string arg = Utf8ToUtf16(argv[i]);
        if (arg.empty() || arg.find(u' ') != std::u16string::npos) {
            line += u'"';
            line += arg;
            line += u'"';
        } else {
            line += arg;
        }
    }
    return line;
}

}  // namespace host
