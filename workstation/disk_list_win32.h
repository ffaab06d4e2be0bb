// The whole disks of a Windows workstation (disk_list_win32.cpp): found by
// enumeration of the disk interfaces (SetupAPI, GUID_DEVINTERFACE_DISK),
// each known by its disk number (IOCTL_STORAGE_GET_DEVICE_NUMBER: the N of
// \\.\PhysicalDriveN) and described by what the storage stack says of it
// (IOCTL_STORAGE_QUERY_PROPERTY: bus, removable media, vendor, product,
// serial number; IOCTL_DISK_GET_DRIVE_GEOMETRY_EX: size). Nothing here
// reads or writes a disk's data: a disk is opened without read access.
// The same enumeration gives the portable list of whole disks
// (whole_disks.h) that the duplication station watches.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "workstation/disk.h"

namespace ws {

struct ListedDisk {
    uint32_t dwNumber = 0;
    std::string strPath;       // "\\.\PhysicalDriveN"
    std::string strInterface;  // the device interface's path it was found through (names the device instance)
    bool fReadOnly = false;    // the medium is write-protected
    DiskDescription description;
};

// Every whole disk the system has now, by disk number.
std::vector<ListedDisk> ListDisks();

// Fills the model, serial number, transport and removability of the disk
// open as h (any access) from its storage device descriptor; leaves them as
// they are when the disk does not answer.
void DescribeDiskHandle(FileHandle h, DiskDescription* pDescription);

// "usb", "sata", "nvme", "sd", "mmc", "scsi"... for a STORAGE_BUS_TYPE
// value; "" for one it does not know.
const char* TransportOfBus(uint32_t dwBusType);

}  // namespace ws
