// How a hold is taken on Windows (holds.h, holds_win32.cpp). A disk is
// known by what Windows says it is (identity.h): a disk file by its
// volume's serial number and file index, a whole disk by its number. The
// hold opens the disk itself, and the system's sharing rule keeps other
// programs off it:
// - a disk file is opened with no sharing at all;
// - a whole disk (\\.\PhysicalDriveN) first has each of its volumes locked
//   and dismounted (FSCTL_LOCK_VOLUME, FSCTL_DISMOUNT_VOLUME: a volume that
//   cannot be locked, because files are open on it or it is the system's,
//   refuses the disk), then is opened with read sharing only; the volumes
//   stay locked until the hold goes;
// - a partition or a volume named as a disk is refused, naming the whole
//   disk.
// A hold leaves a note, a small named shared memory section
// ("Local\plxce-hold-...", named after the identity) with its process id
// and program name, so that a run the sharing rule refuses names its
// holder, whichever program of plxce's holds it.
#pragma once

#include <memory>
#include <string>

#include "workstation/holds.h"

namespace ws {

// How a hold opens its disk: for reading, for writing, or for writing
// where the system lets it (else for reading: a write-protected disk, a
// read-only file).
enum HoldAccess { HOLD_READ, HOLD_WRITE, HOLD_WRITE_IF_ALLOWED };

// The hold on the disk strPath names (a disk file or \\.\PhysicalDriveN):
// the one this process has already for the same disk under any name, else
// a new one made by make with strName. nullptr with *pRefusal filled
// (dwSystemError the system's error) when it cannot be had.
std::shared_ptr<DiskHold> AcquireHold(const std::string& strPath, HoldAccess access, const std::string& strName,
                                      const HoldMaker& make, HoldRefusal* pRefusal);

// Why an open of strPath met a sharing violation: the disk of a hold of
// this run, another run's hold (by its note: "in use by another program:
// process N (NAME) holds it"), or another program's.
std::string SharingReason(const std::string& strPath);

// "\\.\PhysicalDriveN", the path of whole disk n.
std::string WholeDiskPath(uint64_t qwDisk);

}  // namespace ws
