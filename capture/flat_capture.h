// The flat capture: every sector of the disk's whole cylinders into a flat
// image, with the capture date stamped into IMAGE.INI, the registry flushed,
// the volume off line and "\Documents and Settings" left out while it
// copies; all of that is undone on the unit before the capture returns.
#pragma once

#include <cstdint>

#include "capture/flat_header.h"
#include "platform/ce.h"

constexpr int FLAT_CAPTURE_OK = 0;
constexpr int FLAT_CAPTURE_ACCESS = 3;    // device, image file (create, write, seek) or sector read
constexpr int FLAT_CAPTURE_RESOURCE = 5;  // transfer buffer, the volume, the dismount, the exclusion, the undo

// Captures disk device nDevice into the image file at pszPath (replaced if
// it exists). Returns FLAT_CAPTURE_OK when the image is complete and the
// unit is as it was. On failure the image file keeps what was written under
// a placeholder header that no reader accepts (or is not made at all when
// the failure came before it), and the unit is put back as far as it can
// be; what could not be put back is reported.
int CaptureFlatImage(HWND hWnd, int nDevice, LPCWSTR pszPath);
