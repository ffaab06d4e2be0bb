#include "disk_volume/disk_volume.h"

#include <cstdlib>
#include <cstring>

#include "disk/disk_device.h"
#include "ondisk/fat_layout.h"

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

char* ReadBiosListSetting(int nDevice, int* pnStatus) {
    // A device that cannot be opened holds no value for us: the capture that
    // opens it next says that it cannot be accessed.
    int nStatus = SETTING_ABSENT;
    char* pszResult = nullptr;
    DiskDevice device;
    if (device.Open(nDevice)) {
        FatVolume volume;
        memset(&volume, 0, sizeof(volume));
        volume.pDevice = &device;
        volume.pfnReadSectors = DiskVolumeRead;
        uint8_t mbr[SECTOR_BYTES];
        uint8_t bootSector[SECTOR_BYTES];
        pszResult = static_cast<char*>(calloc(BIOS_LIST_RESULT_BYTES, 1));
        nStatus = pszResult == nullptr ? IO_NO_MEMORY : OpenVolume(&volume, mbr, bootSector);
        if (nStatus == IO_OK) nStatus = FindBiosListSetting(&volume, pszResult);
        ReleaseVolume(&volume);
        device.Close();
    }
    if (nStatus != SETTING_FOUND) {
        free(pszResult);
        pszResult = nullptr;
    }
    if (pnStatus) *pnStatus = nStatus;
    return pszResult;
}
