// DiskDevice: the tool's only road to the raw disk, one DSKn: block device.
// Every operation returns 1 for success and 0 for failure; failures are
// traced to the debug output only.
#pragma once

#include "disk/disk_geometry.h"
#include "platform/ce.h"

class DiskDevice {
  public:
    DiskDevice();
    ~DiskDevice();
    DiskDevice(const DiskDevice&) = delete;
    DiskDevice& operator=(const DiskDevice&) = delete;

    // Opens DSKn: (n = low 8 bits of the device number) and works out the
    // geometry; closes the device opened before.
    int Open(int nDevice);
    // Closes the device; 0 (handle kept) when the handle cannot be closed.
    int Close();
    // Forces 255 heads and 63 sectors per track on whole cylinders. Always 1.
    int FixupCHS();
    // Reads/writes dwCount sectors from dwFirst; 0 without any I/O when
    // cbBuffer is smaller than dwCount * dwBytesPerSector.
    int ReadSectors(DWORD dwFirst, DWORD dwCount, void* pBuffer, DWORD cbBuffer);
    int WriteSectors(DWORD dwFirst, DWORD dwCount, const void* pBuffer, DWORD cbBuffer);
    // Takes the store of the open device off line / mounts its first
    // partition again.
    int Dismount();
    int Remount();
    // Puts every sector written so far on stable storage (FlushFileBuffers
    // of the device); 0 when the device could not, which means some of them
    // may be lost, as with a failed write.
    int Flush();
    // 1 when the store of the open device has its first partition on line,
    // 0 when it has none or it is off line.
    int IsMounted();

    BYTE bDeviceNumber;  // 0xFF while no device is open
    HANDLE hDevice;      // INVALID_HANDLE_VALUE while closed
    BOOL fOpened;
    DWORD dwLastError;     // error of the last failed platform call; 0 after Close
    DWORD dwTotalSectors;  // dwCylinders * dwHeads * dwSectorsPerTrack
    DWORD dwCylinders;
    DWORD dwHeads;
    DWORD dwSectorsPerTrack;
    DWORD dwBytesPerSector;

  private:
    int Transfer(DWORD dwIoctl, DWORD dwFirst, DWORD dwCount, const void* pBuffer, DWORD cbBuffer);
};
