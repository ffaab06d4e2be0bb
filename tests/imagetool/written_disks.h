// What the tests of the commands that write disks (write, station) look
// at on a disk they wrote: its partition table, its volume judged by
// fsck.fat and mtools, and whether a disk file was written at all.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "ondisk/le.h"
#include "tests/support/compact_image.h"
#include "tests/support/fat_tools.h"
#include "tests/support/process.h"
#include "tests/support/tempdir.h"

namespace testsupport {

struct Partition {
    uint64_t qwStart = 0;
    uint64_t qwSectors = 0;
};

inline Partition PartitionOf(const std::string& strDisk) {
    const std::vector<uint8_t> mbr = ReadFileRange(strDisk, 0, 512);
    return Partition{LeGet32(mbr.data(), 454), LeGet32(mbr.data(), 458)};
}

inline bool HasMbrSignature(const std::string& strDisk) {
    const std::vector<uint8_t> mbr = ReadFileRange(strDisk, 0, 512);
    return mbr.size() == 512 && mbr[510] == 0x55 && mbr[511] == 0xAA;
}

// The data extents of a sparse file: [start, end) pairs, in order.
inline std::vector<std::pair<uint64_t, uint64_t>> DataExtents(int fd, uint64_t qwLength) {
    std::vector<std::pair<uint64_t, uint64_t>> extents;
    for (off_t pos = 0; static_cast<uint64_t>(pos) < qwLength;) {
        const off_t data = lseek(fd, pos, SEEK_DATA);
        if (data < 0) break;
        const off_t hole = lseek(fd, data, SEEK_HOLE);
        const uint64_t qwEnd = hole < 0 ? qwLength : static_cast<uint64_t>(hole);
        extents.push_back({static_cast<uint64_t>(data), qwEnd});
        pos = static_cast<off_t>(qwEnd);
    }
    return extents;
}

// A fresh sparse disk file that nothing has written to: it holds no data
// at all (a write of zeros would give it some).
inline bool Untouched(const std::string& strDisk) {
    const int fd = open(strDisk.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st;
    const bool fUntouched = fd >= 0 && fstat(fd, &st) == 0 && DataExtents(fd, st.st_size).empty();
    if (fd >= 0) close(fd);
    return fUntouched;
}

// The SHA-256 of a file, as sha256sum gives it.
inline std::string Sha256sum(const std::string& strPath) {
    const ProcessResult r = RunProcess({"sha256sum", "--", strPath});
    EXPECT_EQ(r.nExitCode, 0) << r.strStderr;
    return r.strStdout.substr(0, 64);
}

// The disk holds a partition table and a volume fsck.fat passes, with the
// tree expected (mtools reads it).
inline void ExpectDiskHolds(const std::string& strDisk, const std::vector<TreeItem>& expected) {
    SCOPED_TRACE(strDisk);
    ASSERT_TRUE(HasMbrSignature(strDisk));
    const Partition p = PartitionOf(strDisk);
    EXPECT_EQ(FsckProblems(FsckVolume(strDisk, p.qwStart * 512, p.qwSectors * 512)), "");
    EXPECT_EQ(DescribeTreeDifference(expected, ReadVolumeTree(strDisk, p.qwStart * 512)), "");
}

// Unmounts what a test mounted, however the test ends.
struct MountGuard {
    std::string strPath;
    bool fMounted = false;
    ~MountGuard() { Unmount(); }
    void Unmount() {
        if (fMounted) umount2(strPath.c_str(), MNT_DETACH);
        fMounted = false;
    }
};

}  // namespace testsupport
