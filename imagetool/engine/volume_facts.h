// What a unit's FAT16 volume says of itself, for the listings of images
// and disks: fixed-width texts of its boot record, and IMAGE.INI's capture
// date and BIOS list (volume_facts.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "imagetool/engine/image_open.h"
#include "imagetool/engine/output.h"

// A fixed-width text of a boot record (the label, the file system's name)
// without its padding, anything but printable ASCII as '?'.
std::string FixedText(const uint8_t* p, size_t cb);
// {imageIni, modDate, plxbios} of IMAGE.INI in the volume's root: whether
// it is there, its ModDate as MM/DD/YYYY HH:MM and its PLXBIOS list as the
// restore reads them (null when absent).
Json DescribeSettings(ImageVolume& v);
