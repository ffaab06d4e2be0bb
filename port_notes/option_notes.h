// What the tool makes of an option token that no option matches: the unit
// ignores it without a word; the notes say so, with the nearest option, or,
// when the token reads as a host path, how to give that path.
#pragma once

#include "platform/ce.h"
#include "port_notes/note_text.h"

// The line (without "plxce: ") about pszToken, an option token the parse
// ignored, its '/' or '-' included.
NoteText IgnoredOptionLine(LPCWSTR pszToken);
// The option nearest to an ignored token, as it would be typed
// ("-imgcopy", "-targetdev:3"), or empty when none is close.
NoteText NearestOption(LPCWSTR pszToken);
