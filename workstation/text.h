// Text conversions between the workstation's UTF-8 (paths, names, lines on
// a terminal) and the UTF-16 of the unit's texts and the FAT engine's long
// names. Portable: the standard library only.
#pragma once

#include <string>

namespace ws {

// UTF-8 to UTF-16. An invalid lead byte, an overlong form, a surrogate, a
// value past U+10FFFF or a sequence broken off counts as one U+FFFD, and
// decoding resumes at the byte that broke it.
std::u16string Utf8ToUtf16(const std::string& s);
// UTF-16 to UTF-8; a lone surrogate becomes U+FFFD.
std::string Utf16ToUtf8(const std::u16string& s);

}  // namespace ws
