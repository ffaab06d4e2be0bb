// Who may use a disk: the port's holds on the files and block devices behind
// DSKn: devices, and the image files a run has open (holds.cpp).
//
// Towards other programs a device is held for as long as this process has
// it open in any way (device handles, stores, "\Hard Disk" files): a block
// device is opened with O_EXCL (refused while it is mounted or another
// program holds it so), a disk file is locked with flock(LOCK_EX). All the
// opens of one disk in this process share that one hold. Within the
// process, a file or block device behind an open DSKn: is never also an
// image file, and the other way round: the identities of both are kept
// here and compared (a regular file by device and inode, so that symlinks
// and hard links meet; a block device by its device number, with the whole
// disk of a partition and the backing file of a loop device).
#pragma once

#include <sys/stat.h>

#include <compare>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/ce.h"
#include "unit_os_linux/io_cache.h"

namespace host {

// One identity of an open file or block device.
struct ObjectKey {
    bool fBlock = false;  // a block device's number, else a regular file's device and inode
    uint64_t qwDevice = 0;
    uint64_t qwInode = 0;
    auto operator<=>(const ObjectKey&) const = default;
};

// Every identity of what fd (with its stat st) names: a regular file's
// device and inode; a block device's number, the whole disk's when it is a
// partition, and a loop device's backing file. fd may be -1 for a regular
// file.
std::vector<ObjectKey> KeysOf(int fd, const struct stat& st);

// The hold of this process on one disk. Released when the last device
// handle, store or "\Hard Disk" file that shares it goes.
class DeviceHold {
  public:
    DeviceHold(std::vector<ObjectKey> keys, int fdHold) : m_keys(std::move(keys)), m_fdHold(fdHold) {}
    ~DeviceHold();
    DeviceHold(const DeviceHold&) = delete;
    DeviceHold& operator=(const DeviceHold&) = delete;
    const std::vector<ObjectKey>& Keys() const { return m_keys; }
    // A flush of the disk failed: what was written may be lost, so every
    // later flush fails as well (the kernel reports a write-back error once).
    bool fFlushFailed = false;
    // The disk's gathered writes and read-ahead, shared by every open of it
    // in this process, so that each sees what the others wrote.
    IoCache cache;

  private:
    std::vector<ObjectKey> m_keys;
    int m_fdHold;  // the O_EXCL descriptor or the locked description; -1 when the file system has no locks
};

// The hold for the disk that fd (opened from strPath, stat st) names: the
// one this process has already, else a new one. nullptr with the last
// error ERROR_SHARING_VIOLATION when another program holds it, or when this
// run has it open as an image file; *pstrReason then says which, for the
// line about the device.
std::shared_ptr<DeviceHold> AcquireDeviceHold(const std::string& strPath, int fd, const struct stat& st,
                                              std::string* pstrReason);

// An image file (any host file that is not a device's backing) open in
// this process; its identities stay registered for its life.
class ImageOpen {
  public:
    explicit ImageOpen(std::vector<ObjectKey> keys) : m_keys(std::move(keys)) {}
    ~ImageOpen();
    ImageOpen(const ImageOpen&) = delete;
    ImageOpen& operator=(const ImageOpen&) = delete;

  private:
    std::vector<ObjectKey> m_keys;
};

// Registers the file that fd (stat st) names as an open image file.
// nullptr with ERROR_SHARING_VIOLATION when it is, or shares an identity
// with, the backing of a device this process holds.
std::unique_ptr<ImageOpen> RegisterImageOpen(int fd, const struct stat& st);

// True when a regular file (stat st) is the backing of a device this process
// holds, directly or as a loop device's backing file.
bool IsHeldDeviceBacking(const struct stat& st);

// Takes an flock lock on a host file (LOCK_SH or LOCK_EX, never waiting).
// False with ERROR_SHARING_VIOLATION when another open holds a conflicting
// lock; a file system without locks counts as locked.
bool LockHostFile(int fd, int nOperation);

// Why a disk in use cannot be had, for the line about the device: for a
// file, the program that holds its lock when /proc/locks tells it; for a
// block device, where it is mounted when it is.
std::string HeldFileReason(const struct stat& st);
std::string HeldBlockDeviceReason(const struct stat& st);

// A device number written as "MAJOR:MINOR" (sysfs, /proc/self/mountinfo);
// false when strText is not one.
bool ParseDeviceNumber(const std::string& strText, dev_t* pDev);

// One line of /proc/self/mountinfo ("ID PARENT MAJ:MIN ROOT MOUNTPOINT ...
// - TYPE SOURCE ..."): the mounted device number (fDevice false when it did
// not parse), the mount point as the file writes it (octal escapes kept),
// the file-system type and its source.
struct MountRecord {
    bool fDevice = false;
    dev_t dev = 0;
    std::string strMountPoint;
    std::string strType;
    std::string strSource;
};
// The mounts this process sees; none when the file cannot be read.
std::vector<MountRecord> ReadMounts();

}  // namespace host
