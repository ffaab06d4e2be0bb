// What a disk or file of the workstation is, whatever name leads to it
// (identity_linux.cpp, identity_win32.cpp). On Linux: a regular file by its
// device and inode, a block device by its device number, a partition with
// its whole disk, and the loop devices that stand over a file or a block
// device (identity_linux.h). On Windows: a file by its volume's serial
// number and its file index, a whole disk by its disk number.
#pragma once

#include <compare>
#include <cstdint>
#include <string>

#include "workstation/file_io.h"

namespace ws {

// One identity of an open file or disk.
struct ObjectKey {
    // A whole disk or block device (Linux: its device number; Windows: its
    // disk number, the N of \\.\PhysicalDriveN), else a regular file
    // (Linux: its device and inode; Windows: its volume's serial number and
    // its file index).
    bool fBlock = false;
    uint64_t qwDevice = 0;
    uint64_t qwInode = 0;
    auto operator<=>(const ObjectKey&) const = default;
};

// The identity of the file or disk open as h, or of what strPath names
// (links followed; on Windows looked at without opening its data, so that
// no sharing rule refuses it). False with errno set.
bool IdentityOfFile(FileHandle h, ObjectKey* pKey);
bool IdentityOfPath(const std::string& strPath, ObjectKey* pKey);

}  // namespace ws
