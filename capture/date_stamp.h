// The capture date stamp: the ModDate line of "\Hard Disk\IMAGE.INI",
// "ModDate=MM/DD/YYYY HH:MM", read and overwritten in place through the
// mounted file system. Both captures stamp the capture date before they copy
// the disk and put the unit's own date back afterwards.
#pragma once

#include <cstddef>

#include "platform/ce.h"

constexpr size_t MODDATE_TEXT_BYTES = 256;  // only the file's first 256 bytes are read
constexpr size_t MODDATE_VALUE_CHARS = 16;  // "MM/DD/YYYY HH:MM"

// What WriteModDate did.
enum ModDateResult {
    MODDATE_FAILED = -1,  // the stamp was due but could not be written (the file may be changed)
    MODDATE_ABSENT = 0,   // nothing written: no file, no ModDate line, or a value of another shape
    MODDATE_STAMPED = 1,  // the value was overwritten
};

// The position of the first occurrence of pszKey in the cchText bytes at
// pText, letters compared without regard to case; nullptr when there is
// none or the key is empty.
const char* FindTextNoCase(const char* pText, size_t cchText, const char* pszKey);

// Reads month, day, year, hour and minute of the ModDate value into
// *pRecord and sets its second to 0. True when the file's first 256 bytes
// hold a line feed, "ModDate=" (any case) and 16 characters of the shape
// MM/DD/YYYY HH:MM in digits; false otherwise, with *pRecord unchanged.
bool ReadModDate(SYSTEMTIME* pRecord);
// The same reading of the file's text: the first 256 of the cchText bytes
// at pText (the file's start). True with *pRecord filled as ReadModDate
// fills it.
bool ParseModDate(const char* pText, size_t cchText, SYSTEMTIME* pRecord);

// Overwrites the 16 characters of the ModDate value with the record's
// month, day, year, hour and minute, leaving every other byte of the file
// as it was; the file's attributes are cleared for the write and put back
// afterwards (a read-only file stays read-only). Writes only over a value
// of the shape ReadModDate accepts, and only a record whose fields format to
// exactly 16 characters.
ModDateResult WriteModDate(const SYSTEMTIME& record);
