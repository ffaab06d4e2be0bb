#include "settings/disk_settings.h"

#include <cstdlib>
#include <cstring>

#include "disk/disk_device.h"
#include "disk/disk_volume.h"
#include "ondisk/fat_layout.h"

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
