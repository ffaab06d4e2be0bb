// The words of the lines the ports add on standard error: text in the
// port's wide characters, numbers, sizes and shares as a user reads them.
#pragma once

#include <cstdint>
#include <string>

#include "platform/ce.h"

using NoteText = std::basic_string<WCHAR>;

// ASCII text (every byte below 0x80) in wide characters.
NoteText Ascii(const char* pszText);
// A number in decimal digits.
NoteText Number(uint64_t qwValue);
// A size: "512 bytes", "4 KiB" (whole kibibytes below 1 MiB), "30.0 MiB",
// "1.9 GiB" (one decimal, cut, so that a size is never said larger than it is).
NoteText Size(uint64_t qwBytes);
// qwPart of qwWhole as a whole percentage, cut ("99%" for all but a sliver);
// "0%" when qwWhole is 0.
NoteText Share(uint64_t qwPart, uint64_t qwWhole);
// The token with every '/' turned into '\': how a host path is given so that
// it is not taken for an option.
NoteText WithBackslashes(LPCWSTR pszToken);
