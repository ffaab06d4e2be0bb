// The source of a capture as the image must see it: the disk's volume
// through a copy-on-write overlay, stamped with the capture date and
// without "\Documents and Settings". Pure: the unit's captures and every
// program that captures or converts the unit's way (plxce-image) change
// their source with it; the disk itself is only ever read.
#pragma once

#include <cstdint>
#include <memory>

#include "fat/fat_volume.h"
#include "fat/sector_overlay.h"
#include "platform/ce.h"

// Where the changes of the image's source failed.
enum SourceChangeFailure {
    SOURCE_CHANGED = 0,
    SOURCE_STAMP_FAILED,      // IMAGE.INI could not be read or written
    SOURCE_EXCLUSION_FAILED,  // "\Documents and Settings" could not be excluded
};

// The overlay of a capture's source, with room reserved before the unit
// changes (the memory a capture needs once the volume is off line is had
// before it goes off line).
struct SourceOverlay {
    SectorOverlay overlay;
    std::unique_ptr<uint8_t[]> pCluster;  // one cluster, for the date stamp
};

// Reserves what the changes of ChangeCaptureSource need on the volume open
// on the disk: both FATs, the root directory, IMAGE.INI's first cluster and
// room for the excluded folder's directory clusters (counted now, with
// room to spare). False when the memory cannot be had.
bool ReserveSourceOverlay(FatVolume* pVolume, SourceOverlay* pSource);

// With the volume off line and its FAT and root directory read again: puts
// the overlay under the volume, stamps the capture date now (the unit's
// captures: the local time as they change the source) into IMAGE.INI and
// excludes "\Documents and Settings", both in the overlay. Returns
// SOURCE_CHANGED, or where it failed.
SourceChangeFailure ChangeCaptureSource(FatVolume* pVolume, SourceOverlay* pSource, const SYSTEMTIME& now);
