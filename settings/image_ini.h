// The volume settings reader: the PLXBIOS value of IMAGE.INI in the root
// directory of a volume, read through the FAT engine (ReadBiosListSetting,
// disk_settings.h, reads it straight from the unit's raw disk; the mounted
// file system is not used). Pure.
#pragma once

#include <cstddef>
#include <cstdint>

#include "fat/fat_volume.h"

constexpr size_t BIOS_LIST_RESULT_BYTES = 768;
constexpr size_t INI_LINE_BYTES = 512;  // one line, whitespace removed, terminator included
constexpr size_t INI_FIELD_BYTES = 65;  // 64 characters and a terminator
constexpr uint64_t INI_MAX_FILE_BYTES = 1024 * 1024;

// What a search for the setting found; a failure is a negative code of
// io/io_result.h instead.
enum SettingResult {
    SETTING_ABSENT = 0,  // no IMAGE.INI in the root, no PLXBIOS line, or a file over 1 MiB
    SETTING_FOUND = 1,   // the value is in the result buffer
};

// The search on an open volume: walks its root directory copy and,
// when the key is found, writes the value into pszResult
// (BIOS_LIST_RESULT_BYTES). Returns SETTING_FOUND, SETTING_ABSENT, or the
// code of the failed read of the file.
int FindBiosListSetting(FatVolume* pVolume, char* pszResult);

// The directory visitor of the search (user data: the result buffer):
// VISIT_STOP when the key was found, the read's code when reading the file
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
