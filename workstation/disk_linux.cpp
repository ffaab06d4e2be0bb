// The workstation's disks on Linux (disk.h): opened with open(2), sized
// with BLKGETSIZE64 and BLKSSZGET, held through holds.h, described from
// sysfs (whole_disks.h), flushed with fdatasync.

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "workstation/disk.h"
#include "workstation/holds_linux.h"
#include "workstation/identity_linux.h"
#include "workstation/mounts.h"
#include "workstation/whole_disks.h"

namespace ws {

namespace {

// What is refused by its name alone, before it is opened at all: nothing
// there, neither a file nor a block device, a partition, the running
// system's disk (an open for writing may be refused first, and say less).
// "" when it may be opened; *pSt is what the name leads to.
std::string RefusedUnopened(const std::string& strPath, const std::map<dev_t, std::string>& systemDisks,
                            struct stat* pSt) {
    if (stat(strPath.c_str(), pSt) != 0) {
        return errno == ENOENT ? "no such disk or disk file (a disk file must exist with the disk's size: "
                                 "truncate -s SIZE FILE makes one)"
                               : strerror(errno);
    }
    if (!S_ISREG(pSt->st_mode) && !S_ISBLK(pSt->st_mode)) return "not a disk file or a block device";
    if (!S_ISBLK(pSt->st_mode)) return "";
    if (IsPartition(pSt->st_rdev)) {
        return "is a partition of " + DeviceName(WholeDiskOf(pSt->st_rdev)) + "; give the whole disk";
    }
    const auto it = systemDisks.find(WholeDiskOf(pSt->st_rdev));
    return it == systemDisks.end() ? "" : "holds the running system (" + it->second + ")";
}

}  // namespace

Disk::~Disk() {
    // A disk written whole issued every gathered write at its last flush;
    // what a failed or stopped write leaves gathered is dropped with it
    // (its result says what the disk holds): the cache goes with the
    // object, after the hold.
    m_pHold.reset();
    (void)m_cache.FinishFlush();  // no flush runs on a descriptor that is gone
    if (m_fd >= 0) close(m_fd);
}

bool Disk::Open(const std::string& strPath, bool fWrite, const SystemDisks& systemDisks, std::string* pstrError) {
    m_strPath = strPath;
    struct stat st;
    *pstrError = RefusedUnopened(strPath, systemDisks, &st);
    if (!pstrError->empty()) return false;
    m_fd = open(strPath.c_str(), (fWrite ? O_RDWR : O_RDONLY) | O_CLOEXEC);
    if (m_fd < 0) {
        *pstrError = errno == EROFS   ? "is read-only (a write-protect switch?)"
                     : errno == EBUSY ? "is in use (mounted, or held by another program)"
                                      : strerror(errno);
        return false;
    }
    if (fstat(m_fd, &st) != 0) {
        *pstrError = strerror(errno);
        return false;
    }
    m_fBlock = S_ISBLK(st.st_mode);
    m_keys = KeysOf(m_fd, st);
    if (m_fBlock) {
        m_qwWhole = WholeDiskOf(st.st_rdev);
        const auto it = systemDisks.find(m_qwWhole);
        if (it != systemDisks.end()) {
            *pstrError = "holds the running system (" + it->second + ")";
            return false;
        }
        int nSectorBytes = 0;
        if (ioctl(m_fd, BLKGETSIZE64, &m_qwBytes) != 0 || ioctl(m_fd, BLKSSZGET, &nSectorBytes) != 0 ||
            nSectorBytes <= 0) {
            *pstrError = std::string("its size cannot be had: ") + strerror(errno);
            return false;
        }
        m_dwSectorBytes = static_cast<uint32_t>(nSectorBytes);
    } else {
        m_qwBytes = static_cast<uint64_t>(st.st_size);
    }
    HoldRefusal refusal;
    auto make = [](HoldClaims claims) { return std::make_shared<DiskHold>(std::move(claims)); };
    m_pHold = AcquireHold(strPath, m_fd, st, strPath, make, &refusal);
    if (!m_pHold) {
        *pstrError = refusal.strReason;
        return false;
    }
    return true;
}

DiskDescription Disk::Describe() const {
    DiskDescription d;
    d.fBlockDevice = m_fBlock;
    d.qwBytes = m_qwBytes;
    if (!m_fBlock) return d;
    const DiskFacts facts = DescribeWholeDisk(static_cast<dev_t>(m_qwWhole));
    d.fRemovable = facts.fRemovable;
    d.fLoop = facts.fLoop;
    d.strModel = facts.strModel;
    d.strSerial = facts.strSerial;
    return d;
}

void Disk::DropCache() const {
    if (m_fBlock) (void)posix_fadvise(m_fd, 0, 0, POSIX_FADV_DONTNEED);
}

const char* DescriptionSource() { return "sysfs"; }

}  // namespace ws
