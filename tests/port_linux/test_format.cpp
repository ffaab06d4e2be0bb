// Tests of the platform's wide formatter (_snwprintf, _vsnwprintf): the
// conversions with the unit's conventions, the integer cases against the C
// library's snprintf, and the exact cut and terminator rules.

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/ce.h"

namespace {

// Checks the formatter mostly through tables: Row formats its arguments at once, by way of Format,
// and stores the outcome beside the expected text, and CheckCases then compares text, return value
// and guard. Buffers are prefilled with a sentinel, so a unit that still holds it was not written.
// The snprintf comparison calls Format directly, and the tests of cut output, embedded NULs and
// null buffers call _snwprintf themselves, because Format stops at the first NUL and has one fixed
// size.
constexpr WCHAR kSentinel = 0xA5A5;
// Units placed behind the count given to the formatter; an overrun is noticed within this
// distance.
constexpr size_t kSentinelCount = 8;

// UTF-16 to printable ASCII for failure messages; other units as \uXXXX.
std::string Printable(const std::u16string& str) {
    std::string strOut;
    for (char16_t ch : str) {
        if (ch >= 0x20 && ch < 0x7F) {
            strOut += static_cast<char>(ch);
        } else {
            // Room for the backslash, the u, four digits and the terminator, seven in all; a
            // char16_t never needs more than four digits. A surrogate pair comes out as two
            // escapes.
            char szEscape[8];
            snprintf(szEscape, sizeof(szEscape), "\\u%04X", static_cast<unsigned>(ch));
            strOut += szEscape;
        }
    }
    return strOut;
}

// Widens an ASCII text unit for unit.
std::u16string Widen(const std::string& str) { return std::u16string(str.begin(), str.end()); }

// The result of one formatting into a roomy buffer guarded by sentinels.
struct Formatted {
    // The number of characters without the terminator, or -1 when the output did not fit.
    int nResult;
    std::u16string strText;  // the characters before the terminator
    bool fGuardIntact;       // the sentinels after the buffer were not touched
};

// The arguments are taken by value, so arrays arrive as pointers, and they pass on through the
// variable argument list with the usual promotions: a WORD reaches the formatter as an int.
template <typename... Args>
Formatted Format(const WCHAR* pszFormat, Args... args) {
    constexpr size_t kCount = 256;
    std::vector<WCHAR> buffer(kCount + kSentinelCount, kSentinel);
    Formatted result;
    result.nResult = _snwprintf(buffer.data(), kCount, pszFormat, args...);
    // Bounded by kCount, so a missing terminator yields a 256-unit text full of sentinels, which
    // fails the comparison, and not a read past the buffer.
    size_t nLength = 0;
    while (nLength < kCount && buffer[nLength] != 0) ++nLength;
    result.strText.assign(buffer.data(), nLength);
    result.fGuardIntact = true;
    for (size_t i = kCount; i < buffer.size(); ++i) result.fGuardIntact &= buffer[i] == kSentinel;
    return result;
}

// One table line, with its own copies of the texts and the outcome already computed.
struct Case {
    std::u16string strFormat;
    std::u16string strExpected;
    Formatted actual;
};

// Formatting happens while the table is being built, so pointer arguments need to live only until
// Row returns. A crash in the formatter therefore comes before CheckCases has named any format.
template <typename... Args>
Case Row(const char16_t* pszExpected, const WCHAR* pszFormat, Args... args) {
    return Case{pszFormat, pszExpected, Format(pszFormat, args...)};
}

// The return value is checked against the length of the expected text, so the rows suit only
// output that fits and holds no NUL. Texts go through Printable to keep failure messages readable.
void CheckCases(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        SCOPED_TRACE("format \"" + Printable(c.strFormat) + "\"");
        EXPECT_EQ(Printable(c.actual.strText), Printable(c.strExpected));
        EXPECT_EQ(c.actual.nResult, static_cast<int>(c.strExpected.size()));
        EXPECT_TRUE(c.actual.fGuardIntact);
    }
}

TEST(Format, IntegerConversionsAndSizePrefixes) {
    // The same 32 bits serve several conversions: %ld must read them as -1 and %lu as 4294967295.
    const DWORD dwAllOnes = 0xFFFFFFFFu;
    const LONG lMinusTwo = -2;
    // Values wider than the h and hh prefixes show that only the low bits count: 0x18000 keeps
    // 0x8000, which is -32768 for %hd, and 0x180 keeps 0x80, which is -128 for %hhd. A %d after a
    // wider or narrower conversion shows that the next argument is still found. In the row with a
    // negative precision the 0 flag still pads, which it would not do if a precision were in
    // force.
    CheckCases({
        Row(u"42 -42 42 4294967254", u"%d %i %u %u", 42, -42, 42u, -42),
        Row(u"ff FF 377 0", u"%x %X %o %X", 255u, 255u, 255u, 0u),
        // long is 32 bits on the unit: %ld, %lu and %lX read a DWORD.
        Row(u"-1 4294967295 FFFFFFFF|7", u"%ld %lu %lX|%d", dwAllOnes, dwAllOnes, dwAllOnes, 7),
        Row(u"-2 FFFFFFFE|9", u"%ld %08lX|%d", lMinusTwo, lMinusTwo, 9),
        Row(u"-1 FFFFFFFF", u"%I32d %I32X", dwAllOnes, dwAllOnes),
        Row(u"-32768 1 8000", u"%hd %hu %hX", 0x18000, 65537, 0x38000),
        Row(u"-128 1 7f", u"%hhd %hhu %hhx", 0x180, 257, 0x37F),
        Row(u"-9223372036854775808 18446744073709551615", u"%lld %llu", static_cast<long long>(INT64_MIN),
            static_cast<unsigned long long>(UINT64_MAX)),
        Row(u"123456789ABCDEF0 -1|5", u"%I64X %I64d|%d", 0x123456789ABCDEF0ull, -1ll, 5),
        Row(u"18446744073709551615 -5 ffffffffffffffff", u"%Iu %Id %zx", SIZE_MAX, static_cast<ptrdiff_t>(-5),
            SIZE_MAX),
        Row(u"   42|42   |00042", u"%*d|%-*d|%.*d", 5, 42, 5, 42, 5, 42),
        // A negative '*' width left-justifies; a negative precision is none.
        Row(u"42   |00042", u"%*d|%0*.*d", -5, 42, 5, -1, 42),
        Row(u"50% done", u"%d%% done", 50),
        Row(u"\r7% completed.", u"\r%d%% completed.", 7),
        Row(u"\\DSK1: TS:0003C000 BS:0200 CYLS:00F0 TRKS:10 SECS:3F\r\n",
            u"\\DSK%i: TS:%08X BS:%04X CYLS:%04X TRKS:%02X SECS:%02X\r\n", 1, 0x3C000u, 512u, 240u, 16u, 63u),
        Row(u"Total sectors to be copied = 0003C000 (0003BFC1)\n\n", u"Total sectors to be copied = %08lX (%08lX)\n\n",
            DWORD{0x3C000}, DWORD{0x3BFC1}),
        Row(u"03/09/2024 07:05", u"%02hu/%02hu/%04hu %02hu:%02hu", WORD{3}, WORD{9}, WORD{2024}, WORD{7}, WORD{5}),
    });
}

// The integer conversions without the unit-specific prefixes follow the C
// rules, so the C library's snprintf is the reference for every combination
// of flags, width and precision.
TEST(Format, IntegerFormattingMatchesSnprintf) {
    const char* const apszFlags[] = {"", "-", "+", " ", "#", "0", "-0", "+0", " 0", "#0", "-#", "+ "};
    const char* const apszWidthPrecision[] = {"", "1", "6", "12", ".0", ".3", "8.3", "2.5", "012"};
    // "l" is left out because it means 32 bits here, while long on a 64-bit Linux host has 64, so
    // snprintf could not serve as the reference.
    const char* const apszSizes[] = {"", "h", "hh", "ll"};
    const char aConversions[] = {'d', 'i', 'u', 'x', 'X', 'o'};
    const long long aValues[] = {
        0, 1, -1, 7, 42, -42, 255, 0x7FFF, -0x8000, INT_MAX, INT_MIN, 0x123456789LL, INT64_MIN, INT64_MAX};
    int nCompared = 0;
    for (const char* pszFlags : apszFlags) {
        for (const char* pszWidthPrecision : apszWidthPrecision) {
            for (const char* pszSize : apszSizes) {
                for (char chConv : aConversions) {
                    // The brackets make padding on either side visible and check that plain text
                    // goes on after the conversion. "-0", "8.3", "h" and 'd' give "[%-08.3hd]".
                    std::string strFormat = std::string("[%") + pszFlags + pszWidthPrecision + pszSize + chConv + "]";
                    std::u16string strWideFormat = Widen(strFormat);
                    // The argument's type must match the prefix for snprintf: only "ll" takes a
                    // long long, the others an int.
                    bool fLongLong = std::string(pszSize) == "ll";
                    for (long long llValue : aValues) {
                        char szExpected[128];
                        Formatted actual;
                        if (fLongLong) {
                            snprintf(szExpected, sizeof(szExpected), strFormat.c_str(), llValue);
                            actual = Format(strWideFormat.c_str(), llValue);
                        } else {
                            // Large values lose their upper half, the same for both functions:
                            // 0x123456789 becomes 0x23456789 and INT64_MAX becomes -1.
                            int nValue = static_cast<int>(llValue);
                            snprintf(szExpected, sizeof(szExpected), strFormat.c_str(), nValue);
                            actual = Format(strWideFormat.c_str(), nValue);
                        }
                        std::u16string strExpected = Widen(szExpected);
                        // ASSERT stops at the first mismatch; one broken rule would otherwise
                        // report thousands of combinations.
                        ASSERT_EQ(Printable(actual.strText), Printable(strExpected))
                            << strFormat << " with " << llValue;
                        ASSERT_EQ(actual.nResult, static_cast<int>(strExpected.size())) << strFormat;
                        ++nCompared;
                    }
                }
            }
        }
    }
    // The tables give 12 * 9 * 4 * 6 formats with 14 values each, 36288 comparisons; the bound
    // catches loops that have stopped covering them.
    EXPECT_GT(nCompared, 10000);
}

TEST(Format, CharactersAndStrings) {
    const WCHAR wszEuro[] = {0x20AC, 0};
    // A precision counts UTF-16 units, not whole characters: %.2s takes '<' and the first half of
    // the pair and leaves the second half out.
    const WCHAR wszSurrogates[] = {u'<', 0xD83D, 0xDE00, u'>', 0};
    // The byte 0xE9 must come out as U+00E9: 8-bit text is widened byte for byte and not decoded
    // as UTF-8, in which this byte alone would be malformed.
    const char szLatin1[] = {'c', 'a', 'f', static_cast<char>(0xE9), 0};
    // May be passed only with a precision of 3 or less, as the formatter would otherwise read on
    // past the array in search of a terminator.
    const WCHAR wszUnterminated[3] = {u'a', u'b', u'c'};
    // In this wide formatter %s takes a wide string and %S a narrow one. A precision does not
    // suppress a character, so %.0c still prints z, but it does cut the text for a null pointer:
    // %.3s gives "(nu".
    CheckCases({
        Row(u"A\u00E9\u20AC", u"%c%c%c", u'A', 0xE9, 0x20AC),
        // %C and %hc take an 8-bit character: only the low byte counts.
        Row(u"B\u00E9\u00E9", u"%C%hc%hC", 'B', 0x1E9, 0x2E9),
        Row(u"\u20AC\u20AC\u20AC", u"%lc%wc%lC", 0x20AC, 0x20AC, 0x20AC),
        Row(u"    x|y  |z", u"%5c|%-3c|%.0c", u'x', u'y', u'z'),
        Row(u"wide narrow 8bit wide wide wide", u"%s %S %hs %ls %ws %lS", u"wide", "narrow", "8bit", u"wide", u"wide",
            u"wide"),
        Row(u"caf\u00E9|\u20AC", u"%S|%s", szLatin1, wszEuro),
        Row(u"<\xD83D\xDE00>|<\xD83D", u"%s|%.2s", wszSurrogates, wszSurrogates),
        Row(u"  abc|abc  |ab|   ab", u"%5s|%-5s|%.2s|%5.2s", u"abc", u"abc", u"abc", u"abc"),
        Row(u"   abc|abc   |a", u"%*s|%*s|%.*s", 6, u"abc", -6, u"abc", 1, u"abc"),
        Row(u"abc|ab", u"%.*s|%.2S", -1, u"abc", "abc"),
        // A precision lets the string be an array without terminator.
        Row(u"abc", u"%.3s", wszUnterminated),
        Row(u"(null) (null) (null) (nu|  (null)", u"%s %S %hs %.3s|%8ls", static_cast<const WCHAR*>(nullptr),
            static_cast<const char*>(nullptr), static_cast<const char*>(nullptr), static_cast<const WCHAR*>(nullptr),
            static_cast<const WCHAR*>(nullptr)),
        Row(u"BIOS = (QVB12), ih.targetBIOS = QVB12\n", u"BIOS = (%s), ih.targetBIOS = %S\n", u"QVB12", "QVB12"),
    });
}

TEST(Format, PointersAreUpperCaseHexOfPointerWidth) {
    static_assert(sizeof(void*) == 8, "the expected texts assume 64-bit pointers on the host");
    // Eleven hex digits, so five zeros must fill the sixteen of a 64-bit pointer; no 0x is put in
    // front. At width 20, four spaces come before them.
    void* pValue = reinterpret_cast<void*>(static_cast<uintptr_t>(0xABCDEF12345ull));
    CheckCases({
        Row(u"00000ABCDEF12345", u"%p", pValue),
        Row(u"wStructCount = 001F, lpbySMBIOSTable = 00000ABCDEF12345\n",
            u"wStructCount = %04X, lpbySMBIOSTable = %lp\n", 0x1Fu, pValue),
        Row(u"0000000000000000|7", u"%p|%d", static_cast<void*>(nullptr), 7),
        Row(u"    00000ABCDEF12345|00000ABCDEF12345  |", u"%20p|%-18p|", pValue, pValue),
    });
}

TEST(Format, UnknownConversionsAndPercentNArePrintedLiterally) {
    // A value that no row would produce as a count: were %n carried out as in C, it would store a
    // small number here, and the check at the end would see it.
    int nWritten = 12345;
    // The whole specification is printed, flags and width included, and so is one that the end of
    // the format cuts off, as in "5 %-0".
    CheckCases({
        Row(u"%y|%-5y|%q", u"%y|%-5y|%q"),
        Row(u"%n", u"%n", &nWritten),
        Row(u"%ln", u"%ln", &nWritten),
        Row(u"100%", u"100%"),
        Row(u"5 %-0", u"%d %-0", 5),
        Row(u"%l", u"%l"),
        // A float conversion is not one of the tool's.
        Row(u"%f", u"%f"),
        // An I not followed by 64 or 32 is size_t, so '6' is the conversion.
        Row(u"%I6d", u"%I6d"),
        Row(u"", u""),
    });
    EXPECT_EQ(nWritten, 12345);
}

TEST(Format, EmbeddedNulFromCharacterCounts) {
    WCHAR buffer[8];
    std::fill(std::begin(buffer), std::end(buffer), kSentinel);
    // The NUL from %c counts like any other character, so the result is 3 and the b after it is
    // still written.
    EXPECT_EQ(_snwprintf(buffer, 8, u"a%cb", 0), 3);
    // The sentinel at the end shows that nothing follows the terminator.
    const WCHAR expected[] = {u'a', 0, u'b', 0, kSentinel};
    EXPECT_TRUE(std::equal(std::begin(expected), std::end(expected), buffer));
}

// Output is at most count characters; the terminator only when it fits;
// -1 when the output was longer; nothing at or beyond buffer[count].
TEST(Format, CountLimitsOutputAndTerminator) {
    struct CutCase {
        const WCHAR* pszFormat;
        // Passed to each format; those without a conversion ignore it.
        int nArg;
        size_t count;
        int nExpectedResult;
        const char16_t* pszExpectedWritten;  // the first characters written
        bool fTerminated;                    // a terminator follows them
    };
    // The rows step across the limit: "hello" with count 4 is cut and gives -1, with 5 it fits
    // without a terminator, and with 6 it gets one. Both of the last two return 5, so the result
    // alone does not tell whether the text is terminated.
    const CutCase cases[] = {
        {u"hel%d", 0, 0, -1, u"", false},
        {u"hello", 0, 1, -1, u"h", false},
        {u"hello", 0, 4, -1, u"hell", false},
        {u"hello", 0, 5, 5, u"hello", false},
        {u"hello", 0, 6, 5, u"hello", true},
        {u"hello", 0, 40, 5, u"hello", true},
        {u"", 0, 0, 0, u"", false},
        {u"", 0, 1, 0, u"", true},
        {u"%d", 12345, 3, -1, u"123", false},
        {u"%d", 12345, 5, 5, u"12345", false},
        {u"%8d", 42, 4, -1, u"    ", false},
        {u"%-8d|", 42, 8, -1, u"42      ", false},
        {u"%-8d|", 42, 9, 9, u"42      |", false},
        {u"%-8d|", 42, 10, 9, u"42      |", true},
        // A width far beyond the buffer only fills the buffer.
        {u"%2000000000d", 1, 6, -1, u"      ", false},
        {u"%.2000000000d", 1, 6, -1, u"000000", false},
    };
    for (const CutCase& c : cases) {
        SCOPED_TRACE("format \"" + Printable(c.pszFormat) + "\" count " + std::to_string(c.count));
        // The guard follows count directly, so with count 0 the very first unit must stay
        // untouched.
        std::vector<WCHAR> buffer(c.count + kSentinelCount, kSentinel);
        int nResult = _snwprintf(buffer.data(), c.count, c.pszFormat, c.nArg);
        EXPECT_EQ(nResult, c.nExpectedResult);
        std::u16string strWritten(c.pszExpectedWritten);
        // Compared by the expected length, since the text may have no terminator to stop at.
        EXPECT_EQ(Printable(std::u16string(buffer.data(), strWritten.size())), Printable(strWritten));
        size_t nNext = strWritten.size();
        if (c.fTerminated) {
            EXPECT_EQ(buffer[nNext], 0);
            ++nNext;
        }
        // Starts right behind the output, not at count, so the unused part of the buffer is
        // checked too: for "hello" with count 40, units 6 to 39 must not have been filled.
        for (size_t i = nNext; i < buffer.size(); ++i) {
            EXPECT_EQ(buffer[i], kSentinel) << "at " << i;
        }
    }
}

// Any output gives -1 here and not the length needed, as C's snprintf would return, so a caller
// cannot use such a call to size a buffer.
TEST(Format, NullBufferWithZeroCountOnlyTellsWhetherThereIsOutput) {
    EXPECT_EQ(_snwprintf(nullptr, 0, u""), 0);
    EXPECT_EQ(_snwprintf(nullptr, 0, u"%s", u""), 0);
    EXPECT_EQ(_snwprintf(nullptr, 0, u"x"), -1);
    EXPECT_EQ(_snwprintf(nullptr, 0, u"%d", 1), -1);
}

// _vsnwprintf takes the caller's va_list, as the reporting functions pass it.
int FormatV(WCHAR* pBuffer, size_t count, LPCWSTR pszFormat, ...) {
    va_list args;
    va_start(args, pszFormat);
    // The list is used once, between va_start and va_end; a second formatting from it would need a
    // va_copy.
    int nResult = _vsnwprintf(pBuffer, count, pszFormat, args);
    va_end(args);
    return nResult;
}

TEST(Format, VaListVariantFormatsTheSameArguments) {
    WCHAR buffer[32];
    // "17 seconds, done" has 16 characters. The DWORD comes first, so the string is found only if
    // %ld takes exactly one argument from the list.
    ASSERT_EQ(FormatV(buffer, 32, u"%ld seconds, %s", DWORD{17}, u"done"), 16);
    EXPECT_EQ(std::u16string(buffer), u"17 seconds, done");
}

}  // namespace
