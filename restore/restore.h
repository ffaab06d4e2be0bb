// Restore of an image onto the disk: a compact image becomes a fresh
// single-partition FAT16 disk sized for the target; a flat image goes to
// the flat write.
#pragma once

#include <cstdint>

#include "platform/ce.h"

constexpr int RESTORE_OK = 0;
constexpr int RESTORE_FAILED = -1;

// Returns 0 on success, -1 on failure, or the flat write's result for a flat
// image. pszMbrCode / pszPbrCode name boot-code files, or are nullptr. Every
// check that can refuse the restore (PlanRestore, restore_plan.h, then the
// boot-code files and the work buffer) runs before the first write, and a
// refusal leaves the disk as it was; a device fault after that leaves what
// was written. The volume is mounted again on every path but the flat
// hand-off.
int RestoreCompactImage(HWND hWnd, LPCWSTR pszImagePath, int nDevice, LPCWSTR pszMbrCode, LPCWSTR pszPbrCode);
