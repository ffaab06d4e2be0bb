// Who may use a disk of the workstation: the holds of this process on the
// files and block devices it writes or reads as disks, and the register of
// the other files it has open (holds_linux.cpp).
//
// Towards other programs a disk is held by its identity (identity.h), not
// by the name it was opened under: a regular file is locked with
// flock(LOCK_EX) and every loop device over it is opened with O_EXCL; a
// block device is opened with O_EXCL (refused while it is mounted, swapped
// on, part of a device-mapper or md device, or held so by another program),
// and when it is a loop device its backing file is locked and the other
// loop devices over that file are opened with O_EXCL too. So a run on a
// file and a run on a loop device over it exclude each other, both ways.
// Before any of that a disk is looked at for what uses it (mounts.h): a
// loop device over it that is mounted, swapped on or built on, or a swap
// file.
//
// Within the process all the opens of one disk (by the same file or block
// device, under any name) share one hold; the same disk reached through
// another object (a file and a loop device over it) is refused, and a disk
// is never also an image file, nor the other way round.
#pragma once

#include <sys/stat.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "workstation/identity.h"

namespace ws {

// What one hold takes: the disk's identities (KeysOf, its own first), the
// descriptors that hold it towards other programs, and how this run names
// it in lines about it ("DSK1: (PLXCE_DSK1=/dev/sdb)", a path).
struct HoldClaims {
    std::vector<ObjectKey> keys;
    std::vector<int> fds;
    std::string strName;
};

// The hold of this process on one disk; released (its descriptors closed,
// its identities free) when the last user lets it go. Programs derive from
// it to keep what all the users of one disk share.
class DiskHold {
  public:
    explicit DiskHold(HoldClaims claims) : m_claims(std::move(claims)) {}
    virtual ~DiskHold();
    DiskHold(const DiskHold&) = delete;
    DiskHold& operator=(const DiskHold&) = delete;
    const std::vector<ObjectKey>& Keys() const { return m_claims.keys; }
    const std::string& Name() const { return m_claims.strName; }

  private:
    HoldClaims m_claims;
};

// Makes the hold object from what was taken (a DiskHold or a class derived
// from it).
using HoldMaker = std::function<std::shared_ptr<DiskHold>(HoldClaims claims)>;

// Why a hold could not be had: fInUse when the disk is in use (by another
// program, something built on it, or this run under another name or as an
// image file), else the errno of the call that failed; the reason for the
// line about the disk.
struct HoldRefusal {
    bool fInUse = false;
    int nErrno = 0;
    std::string strReason;
};

// The hold on the disk that fd (opened from strPath, stat st: a regular
// file or a block device) names: the one this process has already for the
// same file or block device, else a new one made by make with strName.
// nullptr with *pRefusal filled when it cannot be had.
std::shared_ptr<DiskHold> AcquireHold(const std::string& strPath, int fd, const struct stat& st,
                                      const std::string& strName, const HoldMaker& make, HoldRefusal* pRefusal);

// An image file (any file that is not a disk's backing) open in this
// process; its identities stay registered for its life.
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
