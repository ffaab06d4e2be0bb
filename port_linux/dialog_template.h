// Dialog templates in the unit's resource layout, read by byte offset: a
// DLGTEMPLATE header, then the menu, class and caption, the font when
// DS_SETFONT is set, and one DWORD-aligned DLGITEMTEMPLATE per control.
// Only port_linux/ and its tests include this header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/ce.h"

namespace port_linux {

// Byte offsets of the fixed part of a DLGTEMPLATE (18 bytes) and of a
// DLGITEMTEMPLATE (18 bytes).
constexpr size_t DLG_STYLE = 0;
constexpr size_t DLG_EX_STYLE = 4;
constexpr size_t DLG_ITEM_COUNT = 8;
constexpr size_t DLG_X = 10;
constexpr size_t DLG_Y = 12;
constexpr size_t DLG_CX = 14;
constexpr size_t DLG_CY = 16;
constexpr size_t DLG_FIXED_SIZE = 18;
constexpr size_t DLGITEM_STYLE = 0;
constexpr size_t DLGITEM_EX_STYLE = 4;
constexpr size_t DLGITEM_X = 8;
constexpr size_t DLGITEM_Y = 10;
constexpr size_t DLGITEM_CX = 12;
constexpr size_t DLGITEM_CY = 14;
constexpr size_t DLGITEM_ID = 16;
constexpr size_t DLGITEM_FIXED_SIZE = 18;

// A name field: 0x0000 (none), 0xFFFF and an ordinal, or a terminated
// UTF-16 string.
constexpr uint16_t DLG_NAME_NONE = 0x0000;
constexpr uint16_t DLG_NAME_ORDINAL = 0xFFFF;
// The predefined control classes given by ordinal.
constexpr uint16_t DLG_CLASS_BUTTON = 0x0080;
constexpr uint16_t DLG_CLASS_EDIT = 0x0081;
constexpr uint16_t DLG_CLASS_STATIC = 0x0082;

struct DialogItem {
    DWORD dwStyle = 0;
    DWORD dwExStyle = 0;
    int16_t x = 0, y = 0, cx = 0, cy = 0;  // dialog units
    WORD wId = 0;
    std::u16string strClass;  // a predefined class by its name ("STATIC"), else as written
    std::u16string strText;   // initial text (an ordinal text, such as an icon id, gives "")
};

struct DialogTemplate {
    DWORD dwStyle = 0;
    DWORD dwExStyle = 0;
    int16_t x = 0, y = 0, cx = 0, cy = 0;  // dialog units
    bool fMenu = false;                    // the template names a menu
    bool fCustomClass = false;             // the template names a window class
    std::u16string strCaption;
    bool fFont = false;  // DS_SETFONT: wPointSize and strFont are set
    WORD wPointSize = 0;
    std::u16string strFont;
    std::vector<DialogItem> items;  // in template order
};

// Parses the cb bytes at pb. Returns false when the template is cut short,
// has a string without its terminator inside the bytes, or is an extended
// template (DLGTEMPLATEEX, first DWORD 0xFFFF0001), which this layer does not
// read. Never reads outside [pb, pb + cb).
bool ParseDialogTemplate(const BYTE* pb, size_t cb, DialogTemplate* pTemplate);

}  // namespace port_linux
