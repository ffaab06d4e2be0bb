// Who may use a disk of the workstation: the holds of this process on the
// files and whole disks it writes or reads as disks, and the register of
// the other files it has open. What is portable is here: the hold, what it
// took and why one could not be had; how a hold is taken is the system's
// (holds_linux.h, holds_win32.h).
//
// Towards other programs a disk is held by its identity (identity.h), not
// by the name it was opened under, with what the system has for keeping
// others off it: on Linux flock(LOCK_EX) on a file and O_EXCL opens of
// block devices; on Windows its sharing rule (a disk file opened with no
// sharing, a whole disk with read sharing only once each of its volumes is
// locked and dismounted). A run refused for a disk names its holder where
// the system can tell.
//
// Within the process all the opens of one disk (under any name) share one
// hold; the same disk reached through another object (a file and a loop
// device over it) is refused, and a disk is never also an image file, nor
// the other way round.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "workstation/file_io.h"
#include "workstation/identity.h"

namespace ws {

// What one hold takes: the disk's identities (its own first), the handles
// that hold it towards other programs (closed with the hold), and how this
// run names it in lines about it ("DSK1: (PLXCE_DSK1=/dev/sdb)", a path).
// On Windows the hold also opens the disk itself: hBacking is the one
// handle every user of the disk in the process reads and writes through
// (among handles), fWritable whether it was opened for writing.
struct HoldClaims {
    std::vector<ObjectKey> keys;
    std::vector<FileHandle> fds;
    std::string strName;
    FileHandle hBacking = NO_FILE;
    bool fWritable = false;
};

// The hold of this process on one disk; released (its handles closed, its
// identities free) when the last user lets it go. Programs derive from it
// to keep what all the users of one disk share.
class DiskHold {
  public:
    explicit DiskHold(HoldClaims claims) : m_claims(std::move(claims)) {}
    virtual ~DiskHold();
    DiskHold(const DiskHold&) = delete;
    DiskHold& operator=(const DiskHold&) = delete;
    const std::vector<ObjectKey>& Keys() const { return m_claims.keys; }
    const std::string& Name() const { return m_claims.strName; }
    // Windows: the handle the disk is read and written through, and whether
    // it is open for writing (NO_FILE and false on Linux, where each user
    // opens the disk itself).
    FileHandle Backing() const { return m_claims.hBacking; }
    bool Writable() const { return m_claims.fWritable; }

  private:
    HoldClaims m_claims;
};

// Makes the hold object from what was taken (a DiskHold or a class derived
// from it).
using HoldMaker = std::function<std::shared_ptr<DiskHold>(HoldClaims claims)>;

// Why a hold could not be had: fInUse when the disk is in use (by another
// program, something built on it, or this run under another name or as an
// image file), else the errno of the call that failed; the reason for the
// line about the disk. dwSystemError is the system's own code where it has
// one of its own (Windows' last error), else 0. strWholeDisk names the whole
// disk when what was named is a partition or a volume of it.
struct HoldRefusal {
    HoldRefusal() = default;
    HoldRefusal(bool fInUseGiven, int nErrnoGiven, std::string strReasonGiven)
        : fInUse(fInUseGiven), nErrno(nErrnoGiven), strReason(std::move(strReasonGiven)) {}
    bool fInUse = false;
    int nErrno = 0;
    std::string strReason;
    uint32_t dwSystemError = 0;
    std::string strWholeDisk;
};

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

// Registers the regular file open as h as an image file of this process,
// for as long as the object lives: on Linux no disk that is it, or shares
// an identity with it, is taken for a hold meanwhile (nullptr, with
// *pstrReason naming that disk, when one is held already); on Windows
// nothing needs registering, as the file's open handle keeps its volume,
// and so its disk, from being locked for a write.
std::unique_ptr<ImageOpen> RegisterImageFile(FileHandle h, std::string* pstrReason);

}  // namespace ws
