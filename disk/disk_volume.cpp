#include "disk/disk_volume.h"

#include "disk/disk_device.h"

namespace {

// The cause of a failed transfer: sectors the disk does not have come from
// records that name them (IO_DAMAGED); anything else is the disk's fault.
int TransferFailure(const DiskDevice& device) {
    return device.dwLastError == ERROR_SECTOR_NOT_FOUND ? IO_DAMAGED : IO_ERROR;
}

}  // namespace

int DiskVolumeRead(FatVolume* pVolume, uint32_t dwFirst, uint32_t dwCount, void* pBuffer, uint32_t cbBuffer) {
    auto* pDevice = static_cast<DiskDevice*>(pVolume->pDevice);
    pDevice->dwLastError = ERROR_SUCCESS;
    return pDevice->ReadSectors(dwFirst, dwCount, pBuffer, cbBuffer) ? IO_OK : TransferFailure(*pDevice);
}

int DiskVolumeWrite(FatVolume* pVolume, uint32_t dwFirst, uint32_t dwCount, void* pBuffer, uint32_t cbBuffer) {
    auto* pDevice = static_cast<DiskDevice*>(pVolume->pDevice);
    pDevice->dwLastError = ERROR_SUCCESS;
    return pDevice->WriteSectors(dwFirst, dwCount, pBuffer, cbBuffer) ? IO_OK : TransferFailure(*pDevice);
}
