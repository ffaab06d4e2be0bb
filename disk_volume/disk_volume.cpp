#include "disk_volume/disk_volume.h"

#include "disk/disk_device.h"

int DiskVolumeRead(FatVolume* pVolume, uint32_t dwFirst, uint32_t dwCount, void* pBuffer, uint32_t cbBuffer) {
    auto* pDevice = static_cast<DiskDevice*>(pVolume->pDevice);
    return pDevice->ReadSectors(dwFirst, dwCount, pBuffer, cbBuffer) ? 0 : -1;
}

int DiskVolumeWrite(FatVolume* pVolume, uint32_t dwFirst, uint32_t dwCount, void* pBuffer, uint32_t cbBuffer) {
    auto* pDevice = static_cast<DiskDevice*>(pVolume->pDevice);
    return pDevice->WriteSectors(dwFirst, dwCount, pBuffer, cbBuffer) ? 0 : -1;
}
