// The unit's BIOS family from the SMBIOS tables in the BIOS window
// (physical 0xF0000, 64 KiB), and the restore's compatibility check.
//
// The window is mapped read-only by LocateSmbiosTable; the last mapping is
// the current window, and every walk below stays inside it.
#pragma once

#include "image/image_header.h"  // TARGET_BIOS_BYTES: the targetBIOS field
#include "platform/ce.h"
#include "smbios/bios_family.h"

constexpr DWORD BIOS_WINDOW_PHYS = 0xF0000;
constexpr DWORD BIOS_WINDOW_BYTES = 0x10000;
constexpr size_t SYSTEM_BIOS_CHARS = 256;

// The system BIOS buffer: 8-bit text, all zero at start. CheckBiosCompatibility
// fills it with the BIOS version cut to its first word; it keeps its earlier
// content when the version cannot be read.
extern char szSystemBIOS[SYSTEM_BIOS_CHARS];

// Maps a fresh BIOS window (it becomes the current one and is never
// released) and finds the SMBIOS entry point. Returns the structure table
// inside the window and its number of structures in *pwStructCount, or
// nullptr (mapping failures are printed on standard output).
const BYTE* LocateSmbiosTable(WORD* pwStructCount);
// First structure of the given type among wCount structures from pTable, or
// nullptr. Never reads outside the current BIOS window: a walk that would
// leave it, or a match whose formatted area would, counts as not found.
const BYTE* FindSmbiosStructure(const BYTE* pTable, WORD wCount, BYTE bType);
// String bNumber (from 1) of the string set at pStrings; the empty string for
// 0, for a number beyond the set, or when the walk to the string or the
// string itself would run out of the current window. Never nullptr.
const char* GetSmbiosString(const BYTE* pStrings, BYTE bNumber);
// Copies the BIOS version text with its NUL into pszBuffer. *pdwLength is the
// capacity in bytes on entry and the bytes needed (NUL included) on return.
// False when the version cannot be read or does not fit (nothing copied).
bool GetBiosVersion(char* pszBuffer, DWORD* pdwLength);
// True when the unit's BIOS family (the version's first word, upper-cased)
// occurs in the target list. pszTargetList is the header's targetBIOS field:
// the list ends at its first NUL or after TARGET_BIOS_BYTES (256) bytes. The
// caller's buffer has room for TARGET_BIOS_BYTES + 1 bytes (a NUL after the
// field); the check reads and writes only bytes 0..255: it upper-cases the
// list in place and puts the default "K21V2" (with its NUL) there when empty.
bool CheckBiosCompatibility(HWND hWnd, char* pszTargetList);
