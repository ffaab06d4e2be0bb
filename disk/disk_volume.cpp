#include "disk/disk_volume.h"

#include "disk/disk_sectors.h"

// The engine's callbacks over the disk's one sector device.
int DiskVolumeRead(FatVolume* pVolume, uint32_t dwFirst, uint32_t dwCount, void* pBuffer, uint32_t cbBuffer) {
    return ReadDiskSectors(static_cast<DiskDevice*>(pVolume->pDevice), dwFirst, dwCount, pBuffer, cbBuffer);
}

int DiskVolumeWrite(FatVolume* pVolume, uint32_t dwFirst, uint32_t dwCount, void* pBuffer, uint32_t cbBuffer) {
    return WriteDiskSectors(static_cast<DiskDevice*>(pVolume->pDevice), dwFirst, dwCount, pBuffer, cbBuffer);
}
