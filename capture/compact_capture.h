// The compact capture: the live files and folders of the disk's FAT16
// volume re-laid into a compact image, every file and folder one
// contiguous run of clusters from cluster 2 in depth-first order, with the
// program's MBR template and the source's own boot record. Around the copy
// it stamps the capture date, flushes the registry, takes the volume off
// line and leaves "\Documents and Settings" out, and undoes all of it on
// the unit before it returns.
#pragma once

#include <cstdint>

#include "platform/ce.h"

constexpr int COMPACT_CAPTURE_OK = 0;
constexpr int COMPACT_CAPTURE_FAILED = -1;

// Captures disk device nDevice into the image file at pszPath (replaced if
// it exists). pszBiosList is the BIOS family list for the header (nullptr
// or "" gives the default list). Returns COMPACT_CAPTURE_OK when the image
// is complete and the unit is as it was; on any failure
// COMPACT_CAPTURE_FAILED, with the failure reported, the unit put back as
// far as it can be (what could not be put back is reported), and the image
// file deleted (or left empty when the failure came before the copy began).
int CaptureCompactImage(HWND hWnd, int nDevice, const char* pszBiosList, LPCWSTR pszPath);
