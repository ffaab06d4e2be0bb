// The unit's BIOS family from the SMBIOS tables in the BIOS window
// (physical 0xF0000, 64 KiB), and the restore's compatibility check.
#pragma once

#include "platform/ce.h"

constexpr DWORD BIOS_WINDOW_PHYS = 0xF0000;
constexpr DWORD BIOS_WINDOW_BYTES = 0x10000;
constexpr size_t SYSTEM_BIOS_CHARS = 256;

// Maps a fresh BIOS window and finds the SMBIOS entry point. Returns the
// structure table inside the window and its number of structures in
// *pwStructCount, or nullptr (mapping failures are printed on standard output).
const BYTE* LocateSmbiosTable(WORD* pwStructCount);
// First structure of the given type among wCount structures from pTable, or
// nullptr. Never reads outside the current BIOS window: a walk that would
// leave it counts as not found.
const BYTE* FindSmbiosStructure(const BYTE* pTable, WORD wCount, BYTE bType);
// String bNumber (from 1) of the string set at pStrings; the empty string for
// 0, for a number beyond the set, or for a set that would run out of the window.
const char* GetSmbiosString(const BYTE* pStrings, BYTE bNumber);
// Copies the BIOS version text with its NUL into pszBuffer. *pdwLength is the
// capacity on entry and the bytes needed on return. False when the version
// cannot be read or does not fit.
bool GetBiosVersion(char* pszBuffer, DWORD* pdwLength);
// True when the unit's BIOS family occurs in the target list (the header's
// targetBIOS field, pszTargetList[0..255], modified in place: upper-cased,
// defaulted to "K21V2" when empty).
bool CheckBiosCompatibility(HWND hWnd, char* pszTargetList);
