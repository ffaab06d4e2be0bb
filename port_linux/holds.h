// Who may use a disk: the port's holds on the files and block devices
// behind DSKn: devices, over the workstation disk library's holds
// (workstation/holds.h: a disk is held by its identity towards other
// programs, and within the process shared by every open of the same file or
// block device), with what the port's opens of one disk share.
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <memory>
#include <string>

#include "platform/ce.h"
#include "workstation/holds_linux.h"
#include "workstation/io_cache.h"

namespace port_linux {

// The hold of this process on one disk, shared by its device handles,
// stores and "\Hard Disk" files; released when the last of them goes.
class DeviceHold : public ws::DiskHold {
  public:
    explicit DeviceHold(ws::HoldClaims claims) : DiskHold(std::move(claims)) {}
    // A flush of the disk failed: what was written may be lost, so every
    // later flush fails as well (the kernel reports a write-back error once).
    bool fFlushFailed = false;
    // The disk's gathered writes and read-ahead, shared by every open of it
    // in this process, so that each sees what the others wrote.
    ws::IoCache cache;
    // Files of "\Hard Disk" open on this disk: while one is, the disk is not
    // written (a restore must not read its image from the disk it writes).
    std::atomic<int> nVolumeFiles{0};
};

// The hold for the disk that fd (opened from strPath, stat st) names, for
// the device this run calls strName ("DSK1: (PLXCE_DSK1=...)"): the one this
// process has already, else a new one. nullptr with the last error
// ERROR_SHARING_VIOLATION when the disk is in use (another program, a mount,
// a swap area, something built on it, this run as an image file or under
// another name), else the error of the call that failed; *pstrReason then
// says which, for the line about the device.
std::shared_ptr<DeviceHold> AcquireDeviceHold(const std::string& strPath, int fd, const struct stat& st,
                                              const std::string& strName, std::string* pstrReason);

// Registers the file that fd (stat st) names as an open image file.
// nullptr with ERROR_SHARING_VIOLATION when it is, or shares an identity
// with, a disk this process holds; *pstrReason names it.
std::unique_ptr<ws::ImageOpen> RegisterImageOpen(int fd, const struct stat& st, std::string* pstrReason);

// Takes an flock lock on a host file (LOCK_SH or LOCK_EX, never waiting).
// False with ERROR_SHARING_VIOLATION when another open holds a conflicting
// lock; a file system without locks counts as locked.
bool LockHostFile(int fd, int nOperation);

}  // namespace port_linux
