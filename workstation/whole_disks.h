// The whole disks of the workstation as the system lists them: on Linux
// the kernel's /sys/block (partitions are not among them: each lies under
// its disk), with what sysfs says of each: its size, the number the kernel
// gives each medium it sees (diskseq), removability, what a loop device
// reads, and for the technician its model, serial number and transport
// (whole_disks_linux.cpp); on Windows the disks SetupAPI enumerates, each
// by its disk number, with the device interface it was found through, its
// size and removability (disk_list_win32.cpp).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ws {

// How often a program waiting for disks reads the list again where
// nothing tells it of arrivals (no uevents; Windows).
constexpr int POLL_INTERVAL_MS = 250;

// One whole disk as the system lists it at the moment it is read.
struct WholeDisk {
    std::string strName;  // the kernel's name ("sdb", "mmcblk0", "loop3"); Windows: "PhysicalDrive2"
    std::string strNode;  // "/dev/" + the name, a '!' of the kernel's name read as '/'; Windows: "\\.\PhysicalDrive2"
    // The system's number of the disk: Linux its device number, Windows its
    // disk number (the N of \\.\PhysicalDriveN), as SystemDisks and
    // ObjectKey keep it.
    uint64_t qwDevice = 0;
    // Windows: the path of the device interface it was enumerated through,
    // which names the device instance (bus, vendor, product, and the serial
    // number or the port): another disk given the same number later has
    // another. "" on Linux.
    std::string strInstance;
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

// Every entry of /sys/block, by name (Windows: every disk enumerated, by
// number); none when they cannot be read.
std::vector<WholeDisk> ListWholeDisks();
// Linux: the entry for one whole disk's device number; false when it has
// none (a partition, or a device that is gone).
bool ReadWholeDisk(uint64_t qwDevice, WholeDisk* pDisk);

// What the technician is told a whole disk is: its vendor and model, its
// serial number (the disk's own, a USB device's, or SCSI's serial number
// page), removability; for a loop device, "loop device of BACKING" as the
// model. Empty texts when sysfs (Windows: the disk's storage descriptor)
// has none.
struct DiskFacts {
    bool fRemovable = false;
    bool fLoop = false;
    std::string strModel;
    std::string strSerial;
};
DiskFacts DescribeWholeDisk(uint64_t qwWhole);

// Linux: how the disk is attached, from where sysfs places it: "usb",
// "nvme", "mmc", "sata", "virtio", "scsi", "loop", or "" when none of those.
std::string TransportOf(const WholeDisk& disk);

}  // namespace ws
