#include "disk/disk_geometry.h"

#include "ondisk/fat_layout.h"
#include "ondisk/le.h"

void DeriveDiskGeometry(const DISK_INFO& info, const BYTE* pSector0, DiskGeometry* pGeometry) {
    DeriveDiskGeometry(info.di_total_sectors, info.di_bytes_per_sect, info.di_heads, info.di_sectors, pSector0,
                       pGeometry);
}

void DeriveDiskGeometry(DWORD dwTotalSectors, DWORD dwBytesPerSector, DWORD dwHeads, DWORD dwSectorsPerTrack,
                        const BYTE* pSector0, DiskGeometry* pGeometry) {
    // Sectors per track: the start of the first partition when sector 0 is an
    // MBR (the partition starts on the second track), else the driver's value.
    DWORD dwSpt = 0;
    if (pSector0 != nullptr && LeGet16(pSector0, BOOT_SIG_OFFSET) == BOOT_SIGNATURE) {
        dwSpt = LeGet32(pSector0, MBR_PART1_LBA);
    }
    if (dwSpt == 0 || dwSpt > CHS_SECTOR_MAX) {
        // No MBR, or a first partition start that cannot be a track size: 0,
        // or above the 63 sectors a CHS address can name (partitioning tools
        // today start the first partition at sector 2048, which would make
        // one cylinder larger than any FAT16 volume). The driver's value
        // decides.
        dwSpt = dwSectorsPerTrack ? dwSectorsPerTrack : DEFAULT_SECTORS_PER_TRACK;
    }
    pGeometry->dwBytesPerSector = dwBytesPerSector;
    pGeometry->dwSectorsPerTrack = dwSpt;
    pGeometry->dwHeads = dwHeads ? dwHeads : DEFAULT_HEADS;
    // The product is taken in 32 bits; a product that wraps to 0 (absurd
    // first-partition starts) leaves no whole cylinder.
    const DWORD dwPerCylinder = pGeometry->dwSectorsPerTrack * pGeometry->dwHeads;
    pGeometry->dwCylinders = dwPerCylinder ? dwTotalSectors / dwPerCylinder : 0;
    pGeometry->dwTotalSectors = pGeometry->dwCylinders * pGeometry->dwSectorsPerTrack * pGeometry->dwHeads;
}
