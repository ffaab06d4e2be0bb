// The UTF-8 <-> UTF-16 conversions (text.h).

#include "workstation/text.h"

#include <cstdint>

namespace ws {

namespace {

constexpr char16_t REPLACEMENT_CHARACTER = 0xFFFD;
// High halves run from 0xD800 to 0xDBFF and low halves from 0xDC00 to 0xDFFF, so these three
// bounds are enough to tell them apart.
constexpr char16_t HIGH_SURROGATE_FIRST = 0xD800;
constexpr char16_t LOW_SURROGATE_FIRST = 0xDC00;
constexpr char16_t SURROGATE_LAST = 0xDFFF;

// Expects a code point up to U+10FFFF that is no surrogate, and does not check: Utf16ToUtf8
// filters first. U+20AC becomes E2 82 AC.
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
        // Taking off 0x10000 leaves 20 bits, ten for each half: U+1F600 gives 0xF600, hence D83D
        // DE00.
        cp -= 0x10000;
        out += static_cast<char16_t>(HIGH_SURROGATE_FIRST + (cp >> 10));
        out += static_cast<char16_t>(LOW_SURROGATE_FIRST + (cp & 0x3FF));
    }
}

}  // namespace

std::u16string Utf8ToUtf16(const std::string& s) {
    std::u16string out;
    // Enough for any input: no byte yields more than one unit, and a four-byte sequence yields
    // two.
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
        // C0 and C1 could only begin overlong forms, so they fall to the last branch with stray
        // continuation bytes and F5 upwards.
        if (b0 >= 0xC2 && b0 <= 0xDF) {
            cbSeq = 2;
            cp = b0 & 0x1F;
        } else if (b0 >= 0xE0 && b0 <= 0xEF) {
            cbSeq = 3;
            cp = b0 & 0x0F;
            // E0 80 to E0 9F would encode values below U+0800, and ED A0 upwards the surrogates.
            if (b0 == 0xE0) bLow = 0xA0;
            if (b0 == 0xED) bHigh = 0x9F;
        } else if (b0 >= 0xF0 && b0 <= 0xF4) {
            cbSeq = 4;
            cp = b0 & 0x07;
            // F0 90 starts at U+10000 and F4 8F ends at U+10FFFF.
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
            // The narrowed range holds for the second byte only.
            bLow = 0x80;
            bHigh = 0xBF;
            cp = (cp << 6) | (b & 0x3F);
        }
        if (k < cbSeq) {
            out += REPLACEMENT_CHARACTER;
            // k counts the lead and the bytes accepted, not the one that failed, so E2 82 41 gives
            // one U+FFFD and then "A". It is at least 1, so the loop always advances.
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
            // Undoes the split in AppendUtf16: D83D DE00 gives 0xF600, plus 0x10000.
            char32_t cp = 0x10000 + ((static_cast<char32_t>(c - HIGH_SURROGATE_FIRST) << 10) |
                                     static_cast<char32_t>(s[i + 1] - LOW_SURROGATE_FIRST));
            AppendUtf8(out, cp);
            // Skips the low half, which would otherwise be read again as a lone surrogate.
            ++i;
        } else {
            AppendUtf8(out, REPLACEMENT_CHARACTER);  // a lone surrogate
        }
    }
    return out;
}

}  // namespace ws
