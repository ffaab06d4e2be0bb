#include "imagetool/host_geometry.h"

DISK_INFO HostDiskInfo(const TargetSpec& spec) {
    DISK_INFO info{};
    info.di_total_sectors = spec.qwSectors > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<DWORD>(spec.qwSectors);
    info.di_bytes_per_sect = spec.dwSectorBytes;
    // The options as given; without them the driver has no value (0) and
    // the tool applies its defaults.
    info.di_heads = spec.fHeads ? spec.dwHeads : 0;
    info.di_sectors = spec.fSectorsPerTrack ? spec.dwSectorsPerTrack : 0;
    return info;
}
