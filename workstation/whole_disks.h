// The whole disks of the workstation as the kernel lists them in
// /sys/block (partitions are not among them: each lies under its disk),
// with what sysfs says of each: its size, the number the kernel gives each
// medium it sees (diskseq), removability, what a loop device reads, and
// for the technician its model, serial number and transport
// (whole_disks.cpp).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace ws {

// One entry of /sys/block as it stands at the moment it is read.
struct WholeDisk {
    std::string strName;  // the kernel's name ("sdb", "mmcblk0", "loop3")
    std::string strNode;  // "/dev/" + the name, a '!' of the kernel's name read as '/'
    dev_t dev = 0;
    uint64_t qwBytes = 0;  // 0: no medium (an empty card reader, a loop device with nothing attached)
    // The kernel's sequence number of the medium (Linux 5.15 on): a new
    // one for every disk plugged in, card inserted or file attached.
    bool fDiskseq = false;
    uint64_t qwDiskseq = 0;
    bool fRemovable = false;  // /sys/block/NAME/removable
    bool fReadOnly = false;   // /sys/block/NAME/ro
    // A disk on a bus (sysfs gives it a device: SCSI, USB, NVMe, MMC,
    // virtio), as opposed to what the kernel makes of other devices or
    // files (loop, device mapper, md, zram, ram, nbd).
    bool fHardware = false;
    bool fLoop = false;
    std::string strBacking;  // a loop device's backing file as sysfs names it ("" when detached)
    uint64_t qwLoopOffset = 0;
};

// Every entry of /sys/block, by name; none when it cannot be read.
std::vector<WholeDisk> ListWholeDisks();
// The entry for one whole disk's device number; false when it has none
// (a partition, or a device that is gone).
bool ReadWholeDisk(dev_t dev, WholeDisk* pDisk);

// What the technician is told a whole disk is: its vendor and model, its
// serial number (the disk's own, a USB device's, or SCSI's serial number
// page), removability; for a loop device, "loop device of BACKING" as the
// model. Empty texts when sysfs has none.
struct DiskFacts {
    bool fRemovable = false;
    bool fLoop = false;
    std::string strModel;
    std::string strSerial;
};
DiskFacts DescribeWholeDisk(dev_t whole);

// How the disk is attached, from where sysfs places it: "usb", "nvme",
// "mmc", "sata", "virtio", "scsi", "loop", or "" when none of those.
std::string TransportOf(const WholeDisk& disk);

}  // namespace ws
