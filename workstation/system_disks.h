// The whole disks a program must not write: those that hold the running
// system, each with why (mounts_linux.cpp, disk_win32.cpp).
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace ws {

// Whole disks by number (Linux: the whole disk's device number; Windows:
// its disk number, the N of \\.\PhysicalDriveN), with why each must not be
// written ("/dev/sda2 is mounted on /").
using SystemDisks = std::map<uint64_t, std::string>;

// The whole disks that hold the running system: on Linux those of every
// mounted file system (the root file system's among them) and of every
// swap area, through partitions and the devices they are built on (device
// mapper, RAID); on Windows those of the Windows folder's volume, of the
// system drive and of this program's own volume.
SystemDisks FindSystemDisks();

}  // namespace ws
