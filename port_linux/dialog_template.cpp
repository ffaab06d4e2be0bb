// Parsing of dialog templates (dialog_template.h).

#include "port_linux/dialog_template.h"

#include "ondisk/le.h"

namespace port_linux {

namespace {

// A cursor over the template's bytes that refuses every read past the end.
struct Reader {
    const BYTE* pb;
    size_t cb;
    // Stays at or below cb: it starts at DLG_FIXED_SIZE, which the caller has checked, and moves
    // only after a check. That keeps each cb - off from wrapping round to a huge size_t.
    size_t off;

    bool Word(uint16_t* pw) {
        if (cb - off < 2) return false;
        *pw = LeGet16(pb, off);
        off += 2;
        return true;
    }
    // A terminated UTF-16 string; off moves past the terminator.
    bool String(std::u16string* pstr) {
        pstr->clear();
        for (;;) {
            uint16_t w;
            if (!Word(&w)) return false;
            if (w == 0) return true;
            pstr->push_back(static_cast<char16_t>(w));
        }
    }
    // A name field: *pfPresent is false for 0x0000; an ordinal goes to
    // *pwOrdinal with *pstr empty.
    bool Name(bool* pfPresent, uint16_t* pwOrdinal, std::u16string* pstr) {
        uint16_t w;
        // Looks at the first word without moving off, because in a string that word is the first
        // character and String has to read it again.
        if (cb - off < 2) return false;
        w = LeGet16(pb, off);
        *pwOrdinal = 0;
        pstr->clear();
        if (w == DLG_NAME_NONE) {
            off += 2;
            *pfPresent = false;
            return true;
        }
        *pfPresent = true;
        if (w == DLG_NAME_ORDINAL) {
            off += 2;
            return Word(pwOrdinal);
        }
        return String(pstr);
    }
    bool AlignTo4() {
        // Rounds up to the next multiple of 4, counted from the template's start and not from its
        // memory address: 45 becomes 48, and 48 stays.
        const size_t aligned = (off + 3) & ~size_t{3};
        if (aligned > cb) return false;
        off = aligned;
        return true;
    }
};

std::u16string PredefinedClass(uint16_t wOrdinal) {
    switch (wOrdinal) {
        case DLG_CLASS_BUTTON:
            return u"BUTTON";
        case DLG_CLASS_EDIT:
            return u"EDIT";
        case DLG_CLASS_STATIC:
            return u"STATIC";
        default: {
            // Another ordinal class keeps its number: "#131".
            std::u16string str = u"#";
            for (char c : std::to_string(wOrdinal)) str.push_back(static_cast<char16_t>(c));
            return str;
        }
    }
}

}  // namespace

bool ParseDialogTemplate(const BYTE* pb, size_t cb, DialogTemplate* pTemplate) {
    // The size check covers all the fixed header reads below, which go straight to the bytes and
    // not through Reader.
    if (pb == nullptr || pTemplate == nullptr || cb < DLG_FIXED_SIZE) return false;
    if (LeGet32(pb, 0) == 0xFFFF0001u) return false;  // DLGTEMPLATEEX
    // Filled locally and moved out at the end, so a failed parse leaves *pTemplate as it was.
    DialogTemplate t;
    t.dwStyle = LeGet32(pb, DLG_STYLE);
    t.dwExStyle = LeGet32(pb, DLG_EX_STYLE);
    const uint16_t cItems = LeGet16(pb, DLG_ITEM_COUNT);
    // Coordinates are signed: the word 0xFFF6 becomes -10, not 65526.
    t.x = static_cast<int16_t>(LeGet16(pb, DLG_X));
    t.y = static_cast<int16_t>(LeGet16(pb, DLG_Y));
    t.cx = static_cast<int16_t>(LeGet16(pb, DLG_CX));
    t.cy = static_cast<int16_t>(LeGet16(pb, DLG_CY));

    Reader r{pb, cb, DLG_FIXED_SIZE};
    uint16_t wOrdinal;
    std::u16string strName;
    // For the menu and the window class only the presence flag is kept; the ordinal and name land
    // in scratch variables that the next call overwrites.
    if (!r.Name(&t.fMenu, &wOrdinal, &strName)) return false;
    if (!r.Name(&t.fCustomClass, &wOrdinal, &strName)) return false;
    if (!r.String(&t.strCaption)) return false;
    if (t.dwStyle & DS_SETFONT) {
        t.fFont = true;
        if (!r.Word(&t.wPointSize) || !r.String(&t.strFont)) return false;
    }
    for (uint16_t i = 0; i < cItems; ++i) {
        // Strings and creation data can end at any offset, so the alignment is redone before each
        // item, the first included.
        if (!r.AlignTo4() || cb - r.off < DLGITEM_FIXED_SIZE) return false;
        DialogItem item;
        const BYTE* p = pb + r.off;
        item.dwStyle = LeGet32(p, DLGITEM_STYLE);
        item.dwExStyle = LeGet32(p, DLGITEM_EX_STYLE);
        item.x = static_cast<int16_t>(LeGet16(p, DLGITEM_X));
        item.y = static_cast<int16_t>(LeGet16(p, DLGITEM_Y));
        item.cx = static_cast<int16_t>(LeGet16(p, DLGITEM_CX));
        item.cy = static_cast<int16_t>(LeGet16(p, DLGITEM_CY));
        item.wId = LeGet16(p, DLGITEM_ID);
        r.off += DLGITEM_FIXED_SIZE;
        bool fPresent;
        if (!r.Name(&fPresent, &wOrdinal, &item.strClass)) return false;
        // A present name with an empty string can only be an ordinal, since a string's first word
        // is not zero. Ordinal 0x0082 thus becomes "STATIC", and later code compares classes by
        // name alone.
        if (fPresent && item.strClass.empty()) item.strClass = PredefinedClass(wOrdinal);
        if (!r.Name(&fPresent, &wOrdinal, &item.strText)) return false;
        uint16_t cbCreation;
        if (!r.Word(&cbCreation) || cb - r.off < cbCreation) return false;
        r.off += cbCreation;
        t.items.push_back(std::move(item));
    }
    *pTemplate = std::move(t);
    return true;
}

}  // namespace port_linux
