// Laying out control and message-box texts in lines: pure functions, with
// the text's width measured by the caller (the window system's font).
// Only port_linux/ and its tests include this header.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace port_linux {

// Measures a line of text in pixels.
typedef std::function<int(const std::u16string&)> TextMeasure;

// Breaks a text into lines no wider than cxMax pixels: "\r\n", "\n" and a
// lone "\r" end a line; lines are broken after spaces, and a word wider than
// cxMax on its own is broken between characters. Spaces at a break are
// dropped. An empty text gives no lines; cxMax below 1 counts as 1.
std::vector<std::u16string> WrapText(const std::u16string& strText, int cxMax, const TextMeasure& measure);

// The text as one line: carriage returns and line feeds are not drawn.
std::u16string SingleLine(const std::u16string& strText);

}  // namespace port_linux
