// Writes a flat image (optional header, then the disk's sectors in order)
// onto the disk, sector for sector from sector 0.
#pragma once

#include "platform/ce.h"
#include "restore/flat_plan.h"  // FLAT_OK, FLAT_ERR_ACCESS, FLAT_ERR_TRANSFER

// Returns FLAT_OK, FLAT_ERR_ACCESS or FLAT_ERR_TRANSFER (also for a header
// that cannot be read or is invalid). Nothing is written unless every check
// on the image passed.
int WriteFlatImage(HWND hWnd, LPCWSTR pszImagePath, int nDevice);
