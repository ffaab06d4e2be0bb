// Writes a flat image (optional header, then the disk's sectors in order)
// onto the disk, sector for sector from sector 0.
#pragma once

#include "platform/ce.h"

constexpr int FLAT_OK = 0;
constexpr int FLAT_ERR_ACCESS = 3;    // device, image file or a seek in it unusable
constexpr int FLAT_ERR_TRANSFER = 4;  // length, size or a transfer fault

// Returns FLAT_OK, FLAT_ERR_ACCESS or FLAT_ERR_TRANSFER (also for a header
// that cannot be read or is invalid). Nothing is written unless every check
// on the image passed.
int WriteFlatImage(HWND hWnd, LPCWSTR pszImagePath, int nDevice);
