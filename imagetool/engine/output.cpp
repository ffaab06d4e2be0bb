/*
 * Turns results and failures into what the user sees: JSON on standard output, error lines on
 * standard error. PrintError passes its text through TerminalText, which relies on Utf8Sequence to
 * tell whole characters from stray bytes; the JSON gets the text unescaped and leaves quoting to
 * the library.
 */
#include "imagetool/engine/output.h"

#include <cstdio>
#include <iostream>

#include "workstation/text.h"

void PrintJson(const Json& document) {
    std::cout << document.dump(2, ' ', false, Json::error_handler_t::replace) << "\n";
    std::cout.flush();
}

void PrintError(const std::string& strText) {
    // Standard output goes first, so that where both streams share a terminal the error follows
    // what was printed before it.
    std::cout.flush();
    std::cerr << "plxce-image: " << TerminalText(strText) << "\n";
}

bool ReportFailure(const std::string& strFile, const std::string& strText, bool fJson) {
    PrintError(strFile + ": " + strText);
    if (fJson) PrintJson(Json{{"image", strFile}, {"error", strText}});
    return false;
}

namespace {

// The length of the UTF-8 sequence at p (at most cbLeft bytes), and its code
// point; 0 when the bytes are not a valid sequence.
size_t Utf8Sequence(const unsigned char* p, size_t cbLeft, uint32_t* pdwCode) {
    const unsigned char b = p[0];
    size_t n = b < 0x80 ? 1 : (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : (b & 0xF8) == 0xF0 ? 4 : 0;
    if (n == 0 || n > cbLeft) return 0;
    // The shift leaves the lead byte's payload bits. For E2 82 AC, n is 3 and the mask 0x0F: 2,
    // then 0x82, then 0x20AC, the euro sign.
    uint32_t dw = n == 1 ? b : b & (0x7F >> n);
    for (size_t i = 1; i < n; ++i) {
        if ((p[i] & 0xC0) != 0x80) return 0;
        dw = (dw << 6) | (p[i] & 0x3F);
    }
    static const uint32_t rgMin[] = {0, 0, 0x80, 0x800, 0x10000};
    // Refuses overlong forms (C0 80 would decode to 0, below the 0x80 that two bytes start at),
    // surrogates and codes past Unicode's end.
    if (dw < rgMin[n] || dw > 0x10FFFF || (dw >= 0xD800 && dw <= 0xDFFF)) return 0;
    *pdwCode = dw;
    return n;
}

}  // namespace

std::string TerminalText(const std::string& strUtf8) {
    std::string strOut;
    const auto* p = reinterpret_cast<const unsigned char*>(strUtf8.data());
    const size_t cb = strUtf8.size();
    char sz[16];
    for (size_t i = 0; i < cb;) {
        uint32_t dwCode = 0;
        const size_t n = Utf8Sequence(p + i, cb - i, &dwCode);
        if (n == 0) {
            snprintf(sz, sizeof(sz), "\\x%02X", p[i]);
            strOut += sz;
            // Skips one byte only, so that a valid character right after a stray byte is still
            // found.
            ++i;
            continue;
        }
        // Line feeds and tabs are escaped too, so a name cannot break the line: a line feed
        // becomes \x0A.
        if (dwCode < 0x20 || dwCode == 0x7F) {
            snprintf(sz, sizeof(sz), "\\x%02X", static_cast<unsigned>(dwCode));
            strOut += sz;
        } else if (dwCode >= 0x80 && dwCode < 0xA0) {
            snprintf(sz, sizeof(sz), "\\u%04X", static_cast<unsigned>(dwCode));
            strOut += sz;
        } else {
            strOut.append(strUtf8, i, n);
        }
        i += n;
    }
    return strOut;
}

std::string ProductText(LPCWSTR pszText) {
    if (pszText == nullptr) return std::string();
    std::string str = ws::Utf16ToUtf8(std::u16string(pszText));
    while (!str.empty() && (str.back() == '\n' || str.back() == '\r')) str.pop_back();
    return str;
}

std::string SizeText(double dBytes, const char* pszByteUnit) {
    static const char* rgUnits[] = {"", "KiB", "MiB", "GiB", "TiB"};
    int i = 0;
    // Stops at TiB, so larger sizes just grow in number: 1536 gives "1.5 KiB", 5 PiB gives "5120.0
    // TiB".
    while (dBytes >= 1024.0 && i < 4) {
        dBytes /= 1024.0;
        ++i;
    }
    char sz[32];
    snprintf(sz, sizeof(sz), i == 0 ? "%.0f %s" : "%.1f %s", dBytes, i == 0 ? pszByteUnit : rgUnits[i]);
    return sz;
}
