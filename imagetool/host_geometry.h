// What the host's device layer reports (IOCTL_DISK_GETINFO) for a disk
// file of a given size opened with the given heads= and spt= options: the
// plxce run that restores onto such a file sees this geometry.
#pragma once

#include "imagetool/target.h"
#include "platform/ce.h"

DISK_INFO HostDiskInfo(const BlankDisk& blank);
