// The compact capture: the live files and folders of the disk's FAT16
// volume re-laid into a compact image, every file and folder one
// contiguous run of clusters from cluster 2 in depth-first order, with the
// program's MBR template and the source's own boot record. Around the copy
// it stamps the capture date, flushes the registry, takes the volume off
// line and leaves "\Documents and Settings" out, and undoes all of it on
// the unit before it returns.
#pragma once

#include <cstdint>

#include "fat/fat_volume.h"
#include "platform/ce.h"

constexpr int COMPACT_CAPTURE_OK = 0;
constexpr int COMPACT_CAPTURE_FAILED = -1;
constexpr uint32_t COMPACT_CHUNK_SECTORS = 64;  // file data moves in chunks of up to 64 sectors

// Captures disk device nDevice into the image file at pszPath (replaced if
// it exists). pszBiosList is the BIOS family list for the header (nullptr
// or "" gives the default list). Returns COMPACT_CAPTURE_OK when the image
// is complete and the unit is as it was; on any failure
// COMPACT_CAPTURE_FAILED, with the failure reported, the unit put back as
// far as it can be (what could not be put back is reported), and the image
// file deleted (or left empty when the failure came before the copy began).
int CaptureCompactImage(HWND hWnd, int nDevice, const char* pszBiosList, LPCWSTR pszPath);

// The sector callback of an image volume: pDevice is the image file's
// handle, image sector s lies at file offset (wSectorBase + s) * 512. Writes
// the smaller of dwCount sectors and cbBuffer bytes. 0, or -1 when the seek
// or the write failed.
int WriteImageSectors(FatVolume* pVolume, uint32_t dwFirst, uint32_t dwCount, void* pBuffer, uint32_t cbBuffer);
