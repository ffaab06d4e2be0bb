/*
 * Cuts one token per call from a wide string and moves the caller's cursor, so that repeated calls
 * walk the whole line.
 */
#include "driver/tokenizer.h"

#include <new>

std::unique_ptr<WCHAR[]> NextToken(const WCHAR** ppCursor, bool* pfTooLong) {
    *pfTooLong = false;
    std::unique_ptr<WCHAR[]> pToken(new WCHAR[TOKEN_CHARS]);
    const WCHAR* p = *ppCursor;
    while (*p == TEXT(' ')) ++p;
    if (*p == 0) {
        *ppCursor = p;
        return nullptr;
    }
    size_t cch = 0;
    bool fQuoted = false;
    for (; *p != 0; ++p) {
        if (*p == TEXT('"')) {
            // Quotes may sit inside a token: a"b c"d gives ab cd.
            fQuoted = !fQuoted;
            continue;
        }
        if (*p == TEXT(' ') && !fQuoted) break;
        if (cch < TOKEN_CHARS - 1) {
            pToken[cch++] = *p;
        } else {
            *pfTooLong = true;
        }
    }
    pToken[cch] = 0;
    *ppCursor = p;
    return pToken;
}
