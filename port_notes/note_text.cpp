/*
 * Builds the notes' wide text from plain strings, numbers, sizes and shares, with Ascii as the
 * step that widens the characters and integer division cutting every fraction.
 */
#include "port_notes/note_text.h"

NoteText Ascii(const char* pszText) {
    NoteText text;
    // Through unsigned char, so that a byte from 0x80 up is not sign-extended where char is
    // signed.
    for (const char* p = pszText; *p; ++p) text += static_cast<WCHAR>(static_cast<unsigned char>(*p));
    return text;
}

NoteText Number(uint64_t qwValue) { return Ascii(std::to_string(qwValue).c_str()); }

namespace {

// qwBytes in units of qwUnit with one decimal, cut (never rounded up into
// the next unit).
NoteText Tenths(uint64_t qwBytes, uint64_t qwUnit, const char* pszUnit) {
    const uint64_t qwWhole = qwBytes / qwUnit;
    // The remainder is below qwUnit, so the digit stays within 0 to 9: 2047 bytes in KiB give 1
    // and 10230 / 1024 = 9, "1.9 KiB".
    const uint64_t qwDigit = (qwBytes % qwUnit) * 10 / qwUnit;
    return Number(qwWhole) + Ascii(".") + Number(qwDigit) + Ascii(" ") + Ascii(pszUnit);
}

}  // namespace

NoteText Size(uint64_t qwBytes) {
    constexpr uint64_t KIB = 1024, MIB = KIB * 1024, GIB = MIB * 1024;
    if (qwBytes < KIB) return Number(qwBytes) + Ascii(qwBytes == 1 ? " byte" : " bytes");
    if (qwBytes < MIB) {
        // 4096 bytes read "4 KiB", 4608 read "4.5 KiB".
        if (qwBytes % KIB == 0) return Number(qwBytes / KIB) + Ascii(" KiB");
        return Tenths(qwBytes, KIB, "KiB");
    }
    if (qwBytes < GIB) return Tenths(qwBytes, MIB, "MiB");
    return Tenths(qwBytes, GIB, "GiB");
}

NoteText Share(uint64_t qwPart, uint64_t qwWhole) {
    if (qwWhole == 0) return Ascii("0%");
    // Disks stay far below 2^57 bytes, so the product cannot wrap.
    return Number(qwPart * 100 / qwWhole) + Ascii("%");
}

NoteText WithBackslashes(LPCWSTR pszToken) {
    NoteText text(pszToken);
    for (WCHAR& c : text) {
        if (c == TEXT('/')) c = TEXT('\\');
    }
    return text;
}
