// The geometry rule: what a disk file or block device of the workstation
// reports to the unit's tool (IOCTL_DISK_GETINFO), one rule for every
// program and port. The Linux port's DSKn: devices answer with it, and
// plxce-image predicts a run of plxce with it. The rule is portable
// (geometry.cpp); what an open file or block device is, is the system's
// (geometry_linux.cpp).
#pragma once

#include <cstdint>
#include <string>

#include "workstation/file_io.h"

namespace ws {

constexpr uint32_t DEFAULT_SECTOR_BYTES = 512;
constexpr uint32_t MIN_SECTOR_BYTES = 128;
constexpr uint32_t MAX_SECTOR_BYTES = 65536;

// A decimal number of at most ullMax in text (digits only, nothing else):
// true with *pullValue set, else false with *pullValue unchanged. The
// numbers of a disk's options (heads=, spt=, sector=) are read with it.
bool ParseDecimal(const std::string& text, uint64_t ullMax, uint64_t* pullValue);
// True for a sector size a disk file may be given (sector=B): a power of
// two from MIN_SECTOR_BYTES to MAX_SECTOR_BYTES.
bool IsSectorSizeOption(uint64_t ullBytes);

// The heads= and spt= options of a device (PLXCE_DSKn): what is given of
// the geometry it reports.
struct GeometryOptions {
    bool fHeadsGiven = false;            // heads= was given
    bool fSectorsPerTrackGiven = false;  // spt= was given
    uint32_t dwHeads = 0;
    uint32_t dwSectorsPerTrack = 0;
};

// The heads and sectors per track a disk reports, and where they come
// from (for the line describing the disk).
struct ReportedGeometry {
    uint32_t dwHeads = 0;
    uint32_t dwSectorsPerTrack = 0;
    const char* pszSource = "";
};

// The geometry of a disk of dwSectors sectors:
// - heads= and spt= as given; when only one of them is given (and is not
//   0), the other is the largest value within its limit (255 heads, 63
//   sectors per track) that loses no sector with it, or 0 when there is
//   none; 0 tells the tool that the driver has no value;
// - else the block device's own geometry, when pDeviceOwn gives one;
// - else 4 x 32 when it divides the size, else 16 x 63, else the pair of
//   heads <= 255 and sectors per track <= 63 whose product divides the size
//   and is largest (of equal products, the one with more sectors per track).
ReportedGeometry ChooseGeometry(const GeometryOptions& options, uint32_t dwSectors, const ReportedGeometry* pDeviceOwn);

// What a disk reports: its sector size, its size in those sectors (at most
// 2^32 - 1) and its geometry.
struct ReportedDisk {
    uint32_t dwSectorBytes = DEFAULT_SECTOR_BYTES;
    uint32_t dwSectors = 0;
    ReportedGeometry geometry;
};

// A disk file of dwSectors sectors of dwSectorBytes with those options.
ReportedDisk ReportedFileDisk(uint32_t dwSectors, uint32_t dwSectorBytes, const GeometryOptions& options);

// What an open disk reports, one step at a time (each false with errno
// set when the system does not tell it):
// - its sector size: a block device's own logical sector size, else
//   dwFileSectorBytes (the sector= option of a disk file);
bool DiskSectorBytes(FileHandle fd, uint32_t dwFileSectorBytes, uint32_t* pdwSectorBytes);
// - its size in those sectors, cut to whole sectors and at most 2^32 - 1;
bool DiskSectors(FileHandle fd, uint32_t dwSectorBytes, uint32_t* pdwSectors);
// - its geometry by ChooseGeometry, with the system's geometry of a block
//   device as the device's own.
ReportedGeometry DiskGeometry(FileHandle fd, const GeometryOptions& options, uint32_t dwSectors);
// All three for the disk behind fd, a regular file or a block device.
bool ReportedDiskOf(FileHandle fd, uint32_t dwFileSectorBytes, const GeometryOptions& options, ReportedDisk* pDisk);

}  // namespace ws
