// The names of directory items: a long name gathered from its run of
// long-name entries, or the 8.3 name of the short entry. The directory
// cursor (fat/dir_cursor.h) names every item it hands out through these.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ondisk/dir_entry.h"

constexpr size_t FAT_PATH_CHARS = 2048;  // any path the unit makes (260), and 512 levels of short names
constexpr size_t FAT_NAME_CHARS = 261;   // 20 long-name entries of 13 characters, and a terminator
constexpr size_t FAT_SHORT_NAME_BYTES = 13;
constexpr int FAT_MAX_LONG_NAME_ENTRIES = 20;
// Long-name entries a folder walk carries from the end of one cluster to
// the front of the next.
constexpr size_t FAT_CARRY_BYTES = FAT_MAX_LONG_NAME_ENTRIES * DIR_ENTRY_BYTES;

// The name of the item whose first entry is pEntries[nIndex] (nEntries
// entries in the array): its long name when the entry starts a well-formed
// run (sequence number 1..20 with the first-entry flag, all of the run's
// entries long-name entries, a live short entry right after it inside the
// array), else its 8.3 name. Writes the name into pszName (FAT_NAME_CHARS)
// and the run length into *pnRun (0 for an 8.3 name). Returns pszName, or
// nullptr with *pnRun 0 when the entry names nothing (end mark, deleted,
// dot entry, label, a long-name entry that starts no well-formed run).
char16_t* GetEntryName(const uint8_t* pEntries, int nIndex, int nEntries, char16_t* pszName, int* pnRun);
// The length of the well-formed long-name run that starts at pEntries[nIndex]
// (as GetEntryName decides it), or 0 when there is none.
int LongNameRunLength(const uint8_t* pEntries, int nIndex, int nEntries);
// True when the entry at nIndex starts a long-name run that the end of the
// array cuts off: every entry from it to the end is a live long-name entry,
// fewer than the run announces.
bool IsCutOffRun(const uint8_t* pEntries, int nIndex, int nEntries);
// Writes the 8.3 text of a short entry ("README", "AUTOEXEC.BAT", "A.B")
// into pszText (FAT_SHORT_NAME_BYTES, terminated): the name's bytes, then
// "." and the extension when the extension's first byte is not a blank,
// trailing blanks dropped, bytes as stored.
void FormatShortName(char* pszText, const uint8_t* pEntry);
