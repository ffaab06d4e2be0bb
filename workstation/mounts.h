// What stands on the workstation's disks and uses them: mounted file
// systems (/proc/self/mountinfo), swap areas (/proc/swaps), the devices
// built on a block device (device mapper, md, in sysfs "holders"), the
// loop devices over a file or a block device, and partitions
// (mounts_linux.cpp, Linux only). The holds (holds.h) and plxce-image's choice of disks ask
// here why a disk is in use.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

#include "workstation/identity_linux.h"
#include "workstation/system_disks.h"

namespace ws {

// One line of /proc/self/mountinfo ("ID PARENT MAJ:MIN ROOT MOUNTPOINT ...
// - TYPE SOURCE ..."): the mounted device number (fDevice false when it did
// not parse), the mount point with the file's octal escapes undone, the
// file-system type and its source.
struct MountRecord {
    bool fDevice = false;
    dev_t dev = 0;
    std::string strMountPoint;
    std::string strType;
    std::string strSource;
};
// The mounts this process sees; none when the file cannot be read.
std::vector<MountRecord> ReadMounts();

// A field of /proc/self/mountinfo or /proc/swaps with its escapes (a blank
// as \040 and the like) undone.
std::string UnescapeField(const std::string& str);

// One active swap area of /proc/swaps: its name and what it is (a swap
// file's device and inode, or a block device); fKnown false when the name
// no longer leads to it.
struct SwapArea {
    std::string strName;
    bool fKnown = false;
    ObjectKey key;
};
std::vector<SwapArea> ReadSwaps();

// The partitions of a whole disk (none for a partition or an unknown device).
std::vector<dev_t> PartitionsOf(dev_t whole);

// Why the disk that fd and st name (a regular file or a block device) is
// in use, as "in use: ..." for a line about it: mounted (it or a partition
// of it), an active swap area or swap file, part of a device-mapper or md
// device, or any of these for a loop device over it (with its offset).
// "" when nothing found uses it. fd may be -1.
std::string FindUse(int fd, const struct stat& st);
// The same for a block device known by number alone.
std::string FindBlockDeviceUse(dev_t dev);

// The whole disks a file system on device fsDevice lies on: the device,
// its whole disk, every device it is built on (device mapper, md) and
// their whole disks, and the backing of a loop device among them, as keys.
std::vector<ObjectKey> DisksUnder(dev_t fsDevice);

// The whole disks that hold the running system (FindSystemDisks) are
// declared in system_disks.h.

}  // namespace ws
