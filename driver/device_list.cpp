#include "driver/device_list.h"

#include "disk/disk_device.h"

void DumpDevices() {
    // One device object: each Open closes the device opened before it.
    DiskDevice device;
    for (int n = 1; n <= 9; ++n) {
        if (device.Open(n)) {
            wprintf(TEXT("\\DSK%i: TS:%08X BS:%04X CYLS:%04X TRKS:%02X SECS:%02X\r\n"), n, device.dwTotalSectors,
                    device.dwBytesPerSector, device.dwCylinders, device.dwHeads, device.dwSectorsPerTrack);
        } else {
            wprintf(TEXT("DSK%i: <no device>\r\n"), n);
        }
    }
}
