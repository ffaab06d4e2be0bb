// How a hold is taken on Linux (holds.h, holds_linux.cpp): a regular file
// is locked with flock(LOCK_EX) and every loop device over it is opened
// with O_EXCL; a block device is opened with O_EXCL (refused while it is
// mounted, swapped on, part of a device-mapper or md device, or held so by
// another program), and when it is a loop device its backing file is
// locked and the other loop devices over that file are opened with O_EXCL
// too. So a run on a file and a run on a loop device over it exclude each
// other, both ways. Before any of that a disk is looked at for what uses it
// (mounts.h): a loop device over it that is mounted, swapped on or built
// on, or a swap file.
#pragma once

#include <sys/stat.h>

#include <memory>
#include <string>

#include "workstation/holds.h"

namespace ws {

// The hold on the disk that fd (opened from strPath, stat st: a regular
// file or a block device) names: the one this process has already for the
// same file or block device, else a new one made by make with strName.
// nullptr with *pRefusal filled when it cannot be had.
std::shared_ptr<DiskHold> AcquireHold(const std::string& strPath, int fd, const struct stat& st,
                                      const std::string& strName, const HoldMaker& make, HoldRefusal* pRefusal);

// Registers the file that fd (stat st) names as an open image file.
// nullptr when it is, or shares an identity with, a disk this process
// holds; *pstrReason then names that disk.
std::unique_ptr<ImageOpen> RegisterImageOpen(int fd, const struct stat& st, std::string* pstrReason);

// True when the file or block device (stat st) is, or shares an identity
// with, a disk this process holds.
bool IsHeldDisk(const struct stat& st);
// The same, as why it may not be opened as a file: "it is the disk behind
// NAME, which this run uses" (the hold's name), or "" when it may.
std::string HeldDiskReason(const struct stat& st);

// Takes an flock lock on a file (LOCK_SH or LOCK_EX, never waiting). False
// with errno EWOULDBLOCK when another open holds a conflicting lock; a file
// system without locks counts as locked.
bool LockFile(int fd, int nOperation);

// Who holds the lock on a file (stat st, called strWhat in the text), for a
// line about it: the process /proc/locks names, as "in use by another
// program: process N (NAME) holds a lock on it".
std::string LockHolderOf(const struct stat& st, const std::string& strWhat = "it");

}  // namespace ws
