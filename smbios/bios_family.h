// The BIOS family rule of the restore's compatibility check, in two
// halves, pure: for CheckBiosCompatibility (smbios.h), which reads the
// unit's BIOS version, and for programs that are told the version instead.
#pragma once

#include <cstddef>

#include "image/image_header.h"  // TARGET_BIOS_BYTES: the targetBIOS field

// CutBiosFamily ends the version text (at most cchMax characters, buffer
// of cchMax + 1) after its first word, upper-cases that word in place and
// returns its length.
size_t CutBiosFamily(char* pszVersion, size_t cchMax);
// True when the family (cchFamily characters, upper-cased) occurs in the
// target list, changed in place as CheckBiosCompatibility changes it: the
// list ends at its first NUL or after TARGET_BIOS_BYTES; it is upper-cased,
// and the default "K21V2" (with its NUL) is put there when it is empty.
bool TargetListAdmits(const char* pszFamily, size_t cchFamily, char* pszTargetList);
// The length of a target list: to its first NUL, at most TARGET_BIOS_BYTES.
size_t TargetListLength(const char* pszTargetList);
