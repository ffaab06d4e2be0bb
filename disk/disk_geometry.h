// The geometry the device layer works out for a disk from what its driver
// reports and the disk's sector 0: pure, so that DiskDevice::Open and the
// programs that predict what Open will see (plxce-image, the ports' notes)
// use the same rule.
#pragma once

#include "platform/ce.h"

// What a disk is taken to have when the driver reports 0.
constexpr DWORD DEFAULT_SECTORS_PER_TRACK = 63;
constexpr DWORD DEFAULT_HEADS = 255;

// The geometry DiskDevice::Open works out for a device.
struct DiskGeometry {
    DWORD dwTotalSectors;  // dwCylinders * dwHeads * dwSectorsPerTrack: whole cylinders only
    DWORD dwCylinders;
    DWORD dwHeads;
    DWORD dwSectorsPerTrack;
    DWORD dwBytesPerSector;
};
// From the driver's answer to IOCTL_DISK_GETINFO and the device's sector 0
// (512 bytes, or nullptr when it could not be read): sectors per track from
// the MBR's first partition start when sector 0 carries 55 AA and that
// start is 1 to 63, else the driver's value, else 63; heads the driver's,
// else 255; the size cut to whole cylinders.
void DeriveDiskGeometry(const DISK_INFO& info, const BYTE* pSector0, DiskGeometry* pGeometry);
// The same from the fields of the answer the rule reads: the disk's
// sectors, its bytes per sector, and the heads and sectors per track the
// driver reports (0: none).
void DeriveDiskGeometry(DWORD dwTotalSectors, DWORD dwBytesPerSector, DWORD dwHeads, DWORD dwSectorsPerTrack,
                        const BYTE* pSector0, DiskGeometry* pGeometry);
