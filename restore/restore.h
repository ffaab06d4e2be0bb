// Restore of an image onto the disk: a compact image becomes a fresh
// single-partition FAT16 disk sized for the target; a flat image goes to
// the flat write.
#pragma once

#include "platform/ce.h"

constexpr int RESTORE_OK = 0;
constexpr int RESTORE_FAILED = -1;

// Returns 0 on success, -1 on failure, or the flat write's result for a flat
// image. pszMbrCode / pszPbrCode name boot-code files, or are nullptr.
int RestoreCompactImage(HWND hWnd, LPCWSTR pszImagePath, int nDevice, LPCWSTR pszMbrCode, LPCWSTR pszPbrCode);
