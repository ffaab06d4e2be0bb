// What a disk of the workstation is on Linux (identity.h): a regular file
// by its device and inode, a block device by its device number, a
// partition with its whole disk, and the loop devices that stand over a
// file or a block device (identity_linux.cpp). Read from stat(2), sysfs
// (/sys/dev/block, /sys/block/loop*/loop) and the loop driver.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include "workstation/identity.h"

namespace ws {

inline ObjectKey FileKey(dev_t dev, ino_t ino) { return ObjectKey{false, dev, ino}; }
inline ObjectKey BlockKey(dev_t dev) { return ObjectKey{true, dev, 0}; }
// The key of what st describes: a block device's number, else the file's.
inline ObjectKey KeyOf(const struct stat& st) {
    return S_ISBLK(st.st_mode) ? BlockKey(st.st_rdev) : FileKey(st.st_dev, st.st_ino);
}

// "/sys/dev/block/MAJOR:MINOR", the sysfs folder of a block device.
std::string SysfsOf(dev_t dev);
// The first line of a small text file (a sysfs attribute), without
// surrounding blanks; "" when it cannot be read.
std::string FirstLineOf(const std::string& strPath);
// A device number written as "MAJOR:MINOR" (sysfs, /proc/self/mountinfo);
// false when strText is not one.
bool ParseDeviceNumber(const std::string& strText, dev_t* pDev);
// "/dev/NAME" for a block device number (its kernel name), else "MAJOR:MINOR".
std::string DeviceName(dev_t dev);
// True when the block device is a partition of another (sysfs says so).
bool IsPartition(dev_t dev);
// The whole disk of a partition; the device itself for anything else.
dev_t WholeDiskOf(dev_t dev);

// A loop device and what it reads: its backing file or block device, from
// the byte offset qwOffset on.
struct LoopDevice {
    dev_t dev = 0;
    std::string strName;     // "/dev/loopN"
    std::string strBacking;  // the backing file's path as the loop driver keeps it
    uint64_t qwOffset = 0;
};

// The loop devices whose backing is what key names (a regular file by
// device and inode, or a block device), by what the loop driver says of
// each (LOOP_GET_STATUS64), else by the path sysfs gives. Loop devices
// over those loop devices are not followed here.
std::vector<LoopDevice> LoopDevicesOver(const ObjectKey& key);

// The backing of a loop device open as fd (LOOP_GET_STATUS64): false when
// fd is no loop device or has no backing.
bool LoopBackingOf(int fd, ObjectKey* pBacking);

// Every identity of what fd (with its stat st) names, first what it is
// itself: a regular file's device and inode, with every loop device over
// it; a block device's number, the whole disk's when it is a partition,
// and for a loop device its backing file and the other loop devices over
// that. fd may be -1 (the loop driver is then not asked about fd itself).
std::vector<ObjectKey> KeysOf(int fd, const struct stat& st);

}  // namespace ws
