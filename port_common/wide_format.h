// The unit's wprintf as both ports build it: the text formatted by the
// port's _vsnwprintf into a buffer that grows until it fits. Header only:
// each port compiles it with its own formatter and wide character.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <vector>

#include "platform/ce.h"  // WCHAR and the port's _vsnwprintf

namespace port_common {

// The buffer starts at this many characters and doubles until the output
// fits; the cap only guards against a formatter that never fits.
constexpr size_t FIRST_FORMAT_CHARS = 512;
constexpr size_t MAX_FORMAT_CHARS = size_t{1} << 26;

// Formats pszFormat with args into *pBuffer and returns the number of
// characters (no terminator counted); at the cap, what fits.
inline size_t FormatGrowing(std::vector<WCHAR>* pBuffer, LPCWSTR pszFormat, va_list args) {
    pBuffer->assign(FIRST_FORMAT_CHARS, 0);
    for (;;) {
        va_list attempt;
        va_copy(attempt, args);
        const int nChars = _vsnwprintf(pBuffer->data(), pBuffer->size(), pszFormat, attempt);
        va_end(attempt);
        if (nChars >= 0 && static_cast<size_t>(nChars) < pBuffer->size()) return static_cast<size_t>(nChars);
        if (pBuffer->size() >= MAX_FORMAT_CHARS) return pBuffer->size();
        pBuffer->resize(pBuffer->size() * 2);
    }
}

}  // namespace port_common
