// Splits the wide command line into tokens.
#pragma once

#include <memory>

#include "platform/ce.h"

constexpr size_t TOKEN_CHARS = 100;  // a token holds at most 99 characters

// Returns the next token in a fresh buffer of TOKEN_CHARS characters, or
// nullptr when only spaces or nothing remain. Spaces (U+0020 only) separate
// tokens; a quotation mark toggles quoting and is not copied. *ppCursor is
// left on the character that ended the token. A token longer than 99
// characters sets *pfTooLong and keeps its first 99 characters.
std::unique_ptr<WCHAR[]> NextToken(const WCHAR** ppCursor, bool* pfTooLong);
