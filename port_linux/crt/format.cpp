// The wide formatter of the platform layer: _vsnwprintf and _snwprintf with
// the unit's C runtime conventions (%s wide, %S 8-bit, l means 32 bits).
//
// The formatter writes straight into the caller's buffer through a bounded
// sink and allocates nothing. As soon as one character does not fit, the
// result is known to be -1, so formatting stops there: the work done is
// bounded by the buffer size and the format, whatever widths the format asks.

#include <climits>
#include <cstddef>
#include <cstdint>

#include "platform/ce.h"

namespace {

// Placed when a null string pointer is formatted.
constexpr char kszNullString[] = "(null)";
// Digits of a 64-bit value in the smallest base used (octal): 22.
constexpr size_t kMaxDigits = 24;
// Widths and precisions are saturated here while parsed; larger requests
// could never be met by a result that fits in an int anyway.
constexpr int kMaxFieldSize = INT_MAX / 2;
// The largest length the int result can report.
constexpr size_t kMaxResult = static_cast<size_t>(INT_MAX);

// Size prefixes of one conversion.
enum SizePrefix {
    SIZE_DEFAULT,   // none: int
    SIZE_CHAR,      // hh: 8-bit
    SIZE_SHORT,     // h: 16-bit; 8-bit character or string for c, s
    SIZE_LONG,      // l, w: 32-bit; wide character or string for c, s
    SIZE_LONGLONG,  // ll, I64: 64-bit
    SIZE_INT32,     // I32: 32-bit
    SIZE_SIZE_T,    // I, z: size_t
};

// One parsed conversion: flags, width, precision and size prefix.
struct Conversion {
    bool fLeft = false;   // '-': left-justify in the field
    bool fPlus = false;   // '+': sign on non-negative signed values
    bool fSpace = false;  // ' ': space before non-negative signed values
    bool fAlt = false;    // '#': 0 for octal, 0x/0X for non-zero hexadecimal
    bool fZero = false;   // '0': pad integers with zeros up to the width
    int nWidth = 0;       // minimum field width in characters
    int nPrecision = -1;  // -1 when none was given
    SizePrefix eSize = SIZE_DEFAULT;
};

// The bounded output: characters land in pBuffer[0 .. count) only. Once one
// does not fit, fCut is set and every later character is dropped.
struct OutputSink {
    WCHAR* pBuffer;
    size_t count;
    size_t pos;
    bool fCut;

    // Appends one character; false once the output has been cut.
    bool Put(WCHAR ch) {
        if (fCut) return false;
        if (pos >= count || pos >= kMaxResult) {
            fCut = true;
            return false;
        }
        pBuffer[pos++] = ch;
        return true;
    }

    // Appends ch n times; false once the output has been cut.
    bool PutRepeat(WCHAR ch, size_t n) {
        for (size_t i = 0; i < n; ++i) {
            if (!Put(ch)) return false;
        }
        return !fCut;
    }

    // Appends n wide characters unit for unit.
    bool PutWide(const WCHAR* psz, size_t n) {
        for (size_t i = 0; i < n; ++i) {
            if (!Put(psz[i])) return false;
        }
        return !fCut;
    }

    // Appends n 8-bit characters, each byte widened to one character.
    bool PutNarrow(const char* psz, size_t n) {
        for (size_t i = 0; i < n; ++i) {
            if (!Put(static_cast<WCHAR>(static_cast<unsigned char>(psz[i])))) return false;
        }
        return !fCut;
    }
};

bool IsDigit(WCHAR ch) { return ch >= u'0' && ch <= u'9'; }

// Length of a wide string, reading at most nPrecision units (all when -1),
// so an unterminated array cut by the precision is never read past its end.
size_t WideLength(const WCHAR* psz, int nPrecision) {
    size_t n = 0;
    while ((nPrecision < 0 || n < static_cast<size_t>(nPrecision)) && psz[n] != 0) ++n;
    return n;
}

// As WideLength, for an 8-bit string.
size_t NarrowLength(const char* psz, int nPrecision) {
    size_t n = 0;
    while ((nPrecision < 0 || n < static_cast<size_t>(nPrecision)) && psz[n] != 0) ++n;
    return n;
}

// Parses a run of decimal digits at *ppch, saturating at kMaxFieldSize, and
// advances *ppch past them.
int ParseNumber(const WCHAR** ppch) {
    int nValue = 0;
    const WCHAR* pch = *ppch;
    while (IsDigit(*pch)) {
        int nDigit = *pch - u'0';
        nValue = (nValue > (kMaxFieldSize - nDigit) / 10) ? kMaxFieldSize : nValue * 10 + nDigit;
        ++pch;
    }
    *ppch = pch;
    return nValue;
}

// Spaces before (right-justified) or after (left-justified) a field of
// nLength characters.
size_t FieldPadding(const Conversion& conv, size_t nLength) {
    size_t nWidth = static_cast<size_t>(conv.nWidth);
    return nWidth > nLength ? nWidth - nLength : 0;
}

// Writes a string field: up to nPrecision characters of the string, padded
// to the width. A null pointer is written as "(null)".
void EmitWideString(OutputSink& out, const Conversion& conv, const WCHAR* psz) {
    if (psz == nullptr) {
        size_t nLength = NarrowLength(kszNullString, conv.nPrecision);
        size_t nPad = FieldPadding(conv, nLength);
        if (!conv.fLeft) out.PutRepeat(u' ', nPad);
        out.PutNarrow(kszNullString, nLength);
        if (conv.fLeft) out.PutRepeat(u' ', nPad);
        return;
    }
    size_t nLength = WideLength(psz, conv.nPrecision);
    size_t nPad = FieldPadding(conv, nLength);
    if (!conv.fLeft) out.PutRepeat(u' ', nPad);
    out.PutWide(psz, nLength);
    if (conv.fLeft) out.PutRepeat(u' ', nPad);
}

// As EmitWideString, for an 8-bit string widened byte for byte.
void EmitNarrowString(OutputSink& out, const Conversion& conv, const char* psz) {
    if (psz == nullptr) psz = kszNullString;
    size_t nLength = NarrowLength(psz, conv.nPrecision);
    size_t nPad = FieldPadding(conv, nLength);
    if (!conv.fLeft) out.PutRepeat(u' ', nPad);
    out.PutNarrow(psz, nLength);
    if (conv.fLeft) out.PutRepeat(u' ', nPad);
}

// Writes one character padded to the width; the precision does not apply.
void EmitChar(OutputSink& out, const Conversion& conv, WCHAR ch) {
    size_t nPad = FieldPadding(conv, 1);
    if (!conv.fLeft) out.PutRepeat(u' ', nPad);
    out.Put(ch);
    if (conv.fLeft) out.PutRepeat(u' ', nPad);
}

// Writes an integer field. qwMagnitude is the absolute value, fNegative its
// sign (signed conversions only); uBase is 8, 10 or 16. fSigned enables the
// '+' and ' ' flags. The precision is the minimum digit count: 0 with a zero
// value gives no digits, and any precision turns off the '0' flag.
void EmitInteger(OutputSink& out, const Conversion& conv, uint64_t qwMagnitude, bool fNegative, bool fSigned,
                 unsigned uBase, bool fUpper) {
    const char* pszDigitSet = fUpper ? "0123456789ABCDEF" : "0123456789abcdef";
    WCHAR wszDigits[kMaxDigits];
    size_t nDigits = 0;
    for (uint64_t qw = qwMagnitude; qw != 0; qw /= uBase) {
        wszDigits[kMaxDigits - 1 - nDigits] = static_cast<WCHAR>(pszDigitSet[qw % uBase]);
        ++nDigits;
    }
    const WCHAR* pDigits = wszDigits + (kMaxDigits - nDigits);

    size_t nMinDigits = conv.nPrecision < 0 ? 1 : static_cast<size_t>(conv.nPrecision);
    size_t nZeros = nMinDigits > nDigits ? nMinDigits - nDigits : 0;
    // '#' with octal makes sure the first digit is a 0.
    if (conv.fAlt && uBase == 8 && nZeros == 0 && (nDigits == 0 || pDigits[0] != u'0')) nZeros = 1;

    WCHAR wszPrefix[2];
    size_t nPrefix = 0;
    if (fSigned && fNegative) {
        wszPrefix[nPrefix++] = u'-';
    } else if (fSigned && conv.fPlus) {
        wszPrefix[nPrefix++] = u'+';
    } else if (fSigned && conv.fSpace) {
        wszPrefix[nPrefix++] = u' ';
    } else if (conv.fAlt && uBase == 16 && qwMagnitude != 0) {
        wszPrefix[nPrefix++] = u'0';
        wszPrefix[nPrefix++] = fUpper ? u'X' : u'x';
    }

    size_t nLength = nPrefix + nZeros + nDigits;
    size_t nPad = FieldPadding(conv, nLength);
    if (conv.fZero && !conv.fLeft && conv.nPrecision < 0) {
        nZeros += nPad;
        nPad = 0;
    }
    if (!conv.fLeft) out.PutRepeat(u' ', nPad);
    out.PutWide(wszPrefix, nPrefix);
    out.PutRepeat(u'0', nZeros);
    out.PutWide(pDigits, nDigits);
    if (conv.fLeft) out.PutRepeat(u' ', nPad);
}

// Reads a signed argument of the prefix's size and writes it.
void FormatSigned(OutputSink& out, const Conversion& conv, va_list& args) {
    int64_t qwValue;
    switch (conv.eSize) {
        case SIZE_CHAR:
            qwValue = static_cast<signed char>(va_arg(args, int));
            break;
        case SIZE_SHORT:
            qwValue = static_cast<short>(va_arg(args, int));
            break;
        case SIZE_LONG:
        case SIZE_INT32:
            qwValue = va_arg(args, int32_t);
            break;
        case SIZE_LONGLONG:
            qwValue = va_arg(args, long long);
            break;
        case SIZE_SIZE_T:
            qwValue = va_arg(args, ptrdiff_t);
            break;
        default:
            qwValue = va_arg(args, int);
            break;
    }
    bool fNegative = qwValue < 0;
    // 0 - x in unsigned arithmetic is the magnitude even for the minimum value.
    uint64_t qwMagnitude = fNegative ? 0 - static_cast<uint64_t>(qwValue) : static_cast<uint64_t>(qwValue);
    EmitInteger(out, conv, qwMagnitude, fNegative, true, 10, false);
}

// Reads an unsigned argument of the prefix's size and writes it in uBase.
void FormatUnsigned(OutputSink& out, const Conversion& conv, va_list& args, unsigned uBase, bool fUpper) {
    uint64_t qwValue;
    switch (conv.eSize) {
        case SIZE_CHAR:
            qwValue = static_cast<unsigned char>(va_arg(args, unsigned int));
            break;
        case SIZE_SHORT:
            qwValue = static_cast<unsigned short>(va_arg(args, unsigned int));
            break;
        case SIZE_LONG:
        case SIZE_INT32:
            qwValue = va_arg(args, uint32_t);
            break;
        case SIZE_LONGLONG:
            qwValue = va_arg(args, unsigned long long);
            break;
        case SIZE_SIZE_T:
            qwValue = va_arg(args, size_t);
            break;
        default:
            qwValue = va_arg(args, unsigned int);
            break;
    }
    EmitInteger(out, conv, qwValue, false, false, uBase, fUpper);
}

// Writes a pointer in upper-case hexadecimal, zero-padded to twice the
// pointer size; only the width and '-' apply.
void FormatPointer(OutputSink& out, const Conversion& conv, va_list& args) {
    uintptr_t uValue = reinterpret_cast<uintptr_t>(va_arg(args, void*));
    Conversion convPointer;
    convPointer.fLeft = conv.fLeft;
    convPointer.nWidth = conv.nWidth;
    convPointer.nPrecision = static_cast<int>(2 * sizeof(void*));
    EmitInteger(out, convPointer, uValue, false, false, 16, true);
}

// Parses the size prefix at *ppch and advances past it. Only I64 and I32
// take their digits; an I followed by anything else is size_t.
SizePrefix ParseSizePrefix(const WCHAR** ppch) {
    // Longer prefixes before the prefixes they begin with.
    static const struct {
        const char16_t* pszPrefix;
        SizePrefix eSize;
    } rgPrefixes[] = {
        {u"hh", SIZE_CHAR},  {u"h", SIZE_SHORT},      {u"ll", SIZE_LONGLONG}, {u"l", SIZE_LONG},   {u"w", SIZE_LONG},
        {u"z", SIZE_SIZE_T}, {u"I64", SIZE_LONGLONG}, {u"I32", SIZE_INT32},   {u"I", SIZE_SIZE_T},
    };
    for (const auto& prefix : rgPrefixes) {
        size_t n = 0;
        while (prefix.pszPrefix[n] != 0 && (*ppch)[n] == prefix.pszPrefix[n]) ++n;
        if (prefix.pszPrefix[n] == 0) {
            *ppch += n;
            return prefix.eSize;
        }
    }
    return SIZE_DEFAULT;
}

// Parses the flags, width, precision and size prefix after a '%' (pch points
// just past it), reading '*' arguments as it goes. Returns the position of
// the conversion character (the terminator if the format ends first).
const WCHAR* ParseConversion(const WCHAR* pch, Conversion& conv, va_list& args) {
    for (;; ++pch) {
        if (*pch == u'-') {
            conv.fLeft = true;
        } else if (*pch == u'+') {
            conv.fPlus = true;
        } else if (*pch == u' ') {
            conv.fSpace = true;
        } else if (*pch == u'#') {
            conv.fAlt = true;
        } else if (*pch == u'0') {
            conv.fZero = true;
        } else {
            break;
        }
    }

    if (*pch == u'*') {
        ++pch;
        int nWidth = va_arg(args, int);
        if (nWidth < 0) {
            // A negative width means left-justify in a field of its magnitude.
            conv.fLeft = true;
            nWidth = nWidth < -kMaxFieldSize ? kMaxFieldSize : -nWidth;
        }
        conv.nWidth = nWidth > kMaxFieldSize ? kMaxFieldSize : nWidth;
    } else {
        conv.nWidth = ParseNumber(&pch);
    }

    if (*pch == u'.') {
        ++pch;
        if (*pch == u'*') {
            ++pch;
            int nPrecision = va_arg(args, int);
            // A negative precision counts as none.
            conv.nPrecision = nPrecision < 0 ? -1 : (nPrecision > kMaxFieldSize ? kMaxFieldSize : nPrecision);
        } else {
            conv.nPrecision = ParseNumber(&pch);
        }
    }

    conv.eSize = ParseSizePrefix(&pch);
    return pch;
}

// Formats one conversion with conversion character chConv. Returns false
// when the conversion is not one this formatter knows (including %n, which
// is never carried out); nothing has been written or read then.
bool FormatConversion(OutputSink& out, const Conversion& conv, WCHAR chConv, va_list& args) {
    // For c and s, h selects 8-bit and l/w wide; otherwise the letter decides.
    bool fNarrowPrefix = conv.eSize == SIZE_SHORT;
    bool fWidePrefix = conv.eSize == SIZE_LONG;
    switch (chConv) {
        case u'%':
            out.Put(u'%');
            return true;
        case u'd':
        case u'i':
            FormatSigned(out, conv, args);
            return true;
        case u'u':
        case u'x':
        case u'X':
        case u'o':
            FormatUnsigned(out, conv, args, chConv == u'u' ? 10 : chConv == u'o' ? 8 : 16, chConv == u'X');
            return true;
        case u'p':
            FormatPointer(out, conv, args);
            return true;
        case u'c':
        case u'C': {
            int nValue = va_arg(args, int);
            bool fNarrow = fNarrowPrefix || (chConv == u'C' && !fWidePrefix);
            WCHAR ch = fNarrow ? static_cast<WCHAR>(static_cast<unsigned char>(nValue)) : static_cast<WCHAR>(nValue);
            EmitChar(out, conv, ch);
            return true;
        }
        case u's':
        case u'S': {
            bool fNarrow = fNarrowPrefix || (chConv == u'S' && !fWidePrefix);
            if (fNarrow) {
                EmitNarrowString(out, conv, va_arg(args, const char*));
            } else {
                EmitWideString(out, conv, va_arg(args, const WCHAR*));
            }
            return true;
        }
        default:
            return false;
    }
}

}  // namespace

int _vsnwprintf(WCHAR* pBuffer, size_t count, LPCWSTR pszFormat, va_list args) {
    // Without a buffer nothing may be written: the result then only tells
    // whether there was any output.
    OutputSink out{pBuffer, pBuffer == nullptr ? 0 : count, 0, false};
    if (pszFormat == nullptr) return -1;

    // A copy that the helpers can take by reference, whatever va_list is.
    va_list argsCopy;
    va_copy(argsCopy, args);
    const WCHAR* pch = pszFormat;
    while (*pch != 0 && !out.fCut) {
        if (*pch != u'%') {
            out.Put(*pch++);
            continue;
        }
        const WCHAR* pchPercent = pch;
        Conversion conv;
        const WCHAR* pchConv = ParseConversion(pch + 1, conv, argsCopy);
        if (*pchConv == 0) {
            // The format ends inside the conversion: print what is there.
            out.PutWide(pchPercent, static_cast<size_t>(pchConv - pchPercent));
            pch = pchConv;
            break;
        }
        if (!FormatConversion(out, conv, *pchConv, argsCopy)) {
            // Unknown conversions (and %n) are printed as they stand.
            out.PutWide(pchPercent, static_cast<size_t>(pchConv + 1 - pchPercent));
        }
        pch = pchConv + 1;
    }
    va_end(argsCopy);

    if (out.fCut) return -1;
    if (out.pos < out.count) out.pBuffer[out.pos] = 0;
    return static_cast<int>(out.pos);
}

int _snwprintf(WCHAR* pBuffer, size_t count, LPCWSTR pszFormat, ...) {
    va_list args;
    va_start(args, pszFormat);
    int nResult = _vsnwprintf(pBuffer, count, pszFormat, args);
    va_end(args);
    return nResult;
}
