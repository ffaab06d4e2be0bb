// The capture date stamp: the ModDate line of IMAGE.INI in the root of the
// captured volume, "ModDate=MM/DD/YYYY HH:MM", overwritten in place. The
// captures stamp the volume through a copy-on-write overlay of the disk
// (fat/sector_overlay.h), so that the image carries the date of its own
// capture while the unit's disk keeps its own date: nothing is ever written
// to the disk, and nothing has to be put back.
#pragma once

#include <cstddef>
#include <cstdint>

#include "fat/fat_volume.h"
#include "io/io_result.h"
#include "platform/ce.h"

constexpr size_t MODDATE_TEXT_BYTES = 256;  // only the file's first 256 bytes are read
constexpr size_t MODDATE_VALUE_CHARS = 16;  // "MM/DD/YYYY HH:MM"

// What ReadModDate found and what WriteModDate did (the finder's rule of
// io/io_result.h: found or stamped, absent, or the negative code of the
// read or write of the volume that failed).
enum ModDateResult {
    MODDATE_ABSENT = 0,   // no file, no ModDate line, or a value of another shape: nothing read or written
    MODDATE_FOUND = 1,    // ReadModDate: the value is in the record
    MODDATE_STAMPED = 1,  // WriteModDate: the value was overwritten
};

// The position of the first occurrence of pszKey in the cchText bytes at
// pText, letters compared without regard to case; nullptr when there is
// none or the key is empty.
const char* FindTextNoCase(const char* pText, size_t cchText, const char* pszKey);

// Reads month, day, year, hour and minute of the ModDate value of a file's
// text (the cchText bytes at pText, the file's start; only the first 256
// count) into *pRecord and sets its second to 0. True when they hold a line
// feed, "ModDate=" (any case) and 16 characters of the shape
// MM/DD/YYYY HH:MM in digits; false otherwise, with *pRecord unchanged.
bool ParseModDate(const char* pText, size_t cchText, SYSTEMTIME* pRecord);

// Reads the ModDate value of IMAGE.INI on the open volume as ParseModDate
// does. pCluster is a buffer of one cluster of the volume. MODDATE_FOUND,
// MODDATE_ABSENT when there is no such value, or the read's negative code
// when the file cannot be read.
int ReadModDate(FatVolume* pVolume, SYSTEMTIME* pRecord, uint8_t* pCluster);

// Overwrites the 16 characters of the ModDate value of IMAGE.INI on the
// open volume with the record's month, day, year, hour and minute, leaving
// every other byte of the file, and its directory entry (attributes, times),
// as they were. Writes only over a value of the shape ParseModDate accepts
// (the unit's own date), and only a record whose fields format to exactly
// 16 characters. pCluster is a buffer of one cluster of the volume.
// MODDATE_STAMPED, MODDATE_ABSENT, or the negative code of the read or
// write that failed.
int WriteModDate(FatVolume* pVolume, const SYSTEMTIME& record, uint8_t* pCluster);
