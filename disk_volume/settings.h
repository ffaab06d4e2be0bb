// The volume settings reader: the PLXBIOS value of IMAGE.INI in the root
// directory of a disk's first partition, read through the FAT engine
// straight from the raw disk (the mounted file system is not used).
#pragma once

#include <cstddef>
#include <cstdint>

#include "fat/fat_volume.h"

constexpr size_t BIOS_LIST_RESULT_BYTES = 768;
constexpr size_t INI_LINE_BYTES = 512;  // one line, whitespace removed, terminator included
constexpr size_t INI_FIELD_BYTES = 65;  // 64 characters and a terminator
constexpr uint64_t INI_MAX_FILE_BYTES = 1024 * 1024;

// Reads the PLXBIOS value from IMAGE.INI on disk device nDevice. Returns a
// zero-filled buffer of BIOS_LIST_RESULT_BYTES holding the value (at most
// 64 characters, terminated; possibly empty), allocated with malloc and
// released by the caller with free; or nullptr when there is no such value
// (no device, no volume, no IMAGE.INI in the root, no PLXBIOS line, a read
// failure, a file over 1 MiB). Only reads the disk; reports nothing. When
// pfReadFailed is given it tells whether a sector read of the device
// failed (other than a request past the disk's end, which only records
// naming no volume make), so that a caller can tell a disk that could not
// be read from one that holds no value.
char* ReadBiosListSetting(int nDevice, bool* pfReadFailed = nullptr);

// The same search on an open volume: walks its root directory copy and,
// when the key is found, writes the value into pszResult
// (BIOS_LIST_RESULT_BYTES). Returns the walk's result: 2 (WALK_STOPPED)
// when the value was found, 0 or 1 when not, -1 when reading the file failed.
int FindBiosListSetting(FatVolume* pVolume, char* pszResult);

// The directory visitor of the search (user data: the result buffer):
// VISIT_STOP when the key was found, VISIT_FAILED when reading the file
// failed, else VISIT_CONTINUE.
int BiosSettingVisitor(FatVolume* pVolume, char16_t* pszPath, void* pUser, uint8_t* pEntries, int nIndex, int nRun);

// Takes the next line of the text at p into pszLine (cbLine bytes, zeroed
// first): blank lines are skipped, every whitespace character of the line
// is dropped, and a line longer than the buffer keeps its first cbLine - 1
// characters. Returns the position of the CR, LF or terminator that ended
// the line, or nullptr at the end of the text.
const char* NextIniLine(size_t cbLine, const char* p, char* pszLine);
// Takes the next field of the text at p into pszField (cbField bytes,
// zeroed first; at most cbField - 1 characters), skipping whitespace and
// ending at one of pszDelimiters, at the size limit or at the end of the
// text. Returns the position just after the character at which the field
// stopped, or nullptr when nothing was stored or the end of the text ended
// the field (what was stored stays in pszField).
const char* NextIniField(const char* p, char* pszField, size_t cbField, const char* pszDelimiters);
