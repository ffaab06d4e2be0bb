/*
 * Turns a disk's sector count and geometry options into the DISK_INFO that the host's device layer
 * would report.
 */
#include "imagetool/host_geometry.h"

#include "unit_os_linux/host_utilities.h"

DISK_INFO HostDiskInfo(const BlankDisk& blank) {
    DISK_INFO info{};
    // A larger count saturates instead of wrapping: 0x100000000 sectors become 0xFFFFFFFF, not 0.
    info.di_total_sectors = blank.qwSectors > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<DWORD>(blank.qwSectors);
    info.di_bytes_per_sect = blank.dwSectorBytes;
    // The host's own choice for a disk file of that size with those options.
    const host::FileGeometry geometry = host::ReportedFileGeometry(info.di_total_sectors, blank.fHeads, blank.dwHeads,
                                                                   blank.fSectorsPerTrack, blank.dwSectorsPerTrack);
    info.di_heads = geometry.dwHeads;
    info.di_sectors = geometry.dwSectorsPerTrack;
    const uint64_t qwPerCylinder = static_cast<uint64_t>(info.di_heads) * info.di_sectors;
    // Rounds down, and a zero product gives 0 cylinders instead of a division by zero.
    info.di_cylinders = qwPerCylinder ? static_cast<DWORD>(info.di_total_sectors / qwPerCylinder) : 0;
    return info;
}
