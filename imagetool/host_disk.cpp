/*
 * Gives the restore code sector access to a block device or a disk file, after making sure that it
 * may be used. Open comes first: it refuses partitions and the running system's disk, learns the
 * size and takes a hold that lasts as long as the object. AsRestoreDisk then hands out Read, Write
 * and Flush with the object as their context. Reads and writes share one cache in which writes may
 * wait, so only a successful Flush shows that they were issued and synced. The first error stays
 * in m_nLastErrno, from which LastFailure makes its text.
 */
#include "imagetool/host_disk.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "ondisk/fat_layout.h"
#include "unit_os_linux/host_stop.h"
#include "unit_os_linux/host_utilities.h"
#include "unit_os_linux/io_cache.h"
#include "workstation/whole_disks.h"

HostDisk::~HostDisk() {
    // A disk written whole issued every gathered write at its last flush;
    // what a failed or stopped write leaves gathered is dropped with it
    // (its result says what the disk holds): the cache goes with the
    // object, after the hold.
    m_pHold.reset();
    // Closed after the hold is released, since the hold was taken on this descriptor. It is
    // negative when Open never got as far as opening.
    if (m_fd >= 0) close(m_fd);
}

namespace {

// What is refused by its name alone, before it is opened at all: nothing
// there, neither a file nor a block device, a partition, the running
// system's disk (an open for writing may be refused first, and say less).
// "" when it may be opened; *pSt is what the name leads to.
std::string RefusedUnopened(const std::string& strPath, const std::map<dev_t, std::string>& systemDisks,
                            struct stat* pSt) {
    // stat follows symbolic links, so the checks below apply to what a link leads to.
    if (stat(strPath.c_str(), pSt) != 0) {
        return errno == ENOENT ? "no such disk or disk file (a disk file must exist with the disk's size: "
                                 "truncate -s SIZE FILE makes one)"
                               : strerror(errno);
    }
    if (!S_ISREG(pSt->st_mode) && !S_ISBLK(pSt->st_mode)) return "not a disk file or a block device";
    // A regular file needs no further check by name; what follows concerns block devices.
    if (!S_ISBLK(pSt->st_mode)) return "";
    if (ws::IsPartition(pSt->st_rdev)) {
        return "is a partition of " + ws::DeviceName(ws::WholeDiskOf(pSt->st_rdev)) + "; give the whole disk";
    }
    const auto it = systemDisks.find(ws::WholeDiskOf(pSt->st_rdev));
    return it == systemDisks.end() ? "" : "holds the running system (" + it->second + ")";
}

}  // namespace

// Fills the object step by step and stops at the first refusal. A failure after the open leaves
// m_fd set, and the destructor closes it.
bool HostDisk::Open(const std::string& strPath, bool fWrite, const std::map<dev_t, std::string>& systemDisks,
                    std::string* pstrError) {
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
    // Asked again of the open descriptor, because the name may have come to lead elsewhere since
    // the first stat. The type, the keys and the second check for the system's disk rest on this
    // answer.
    if (fstat(m_fd, &st) != 0) {
        *pstrError = strerror(errno);
        return false;
    }
    m_fBlock = S_ISBLK(st.st_mode);
    m_keys = ws::KeysOf(m_fd, st);
    if (m_fBlock) {
        m_whole = ws::WholeDiskOf(st.st_rdev);
        const auto it = systemDisks.find(m_whole);
        if (it != systemDisks.end()) {
            *pstrError = "holds the running system (" + it->second + ")";
            return false;
        }
        int nSectorBytes = 0;
        // BLKGETSIZE64 gives the size in bytes, BLKSSZGET the logical sector size. That size
        // becomes the unit of every later sector number, so zero or less is refused.
        if (ioctl(m_fd, BLKGETSIZE64, &m_qwBytes) != 0 || ioctl(m_fd, BLKSSZGET, &nSectorBytes) != 0 ||
            nSectorBytes <= 0) {
            *pstrError = std::string("its size cannot be had: ") + strerror(errno);
            return false;
        }
        m_dwSectorBytes = static_cast<uint32_t>(nSectorBytes);
    } else {
        // m_dwSectorBytes keeps its initial value for a file, which has no sector size of its own
        // to ask for.
        m_qwBytes = static_cast<uint64_t>(st.st_size);
    }
    ws::HoldRefusal refusal;
    auto make = [](ws::HoldClaims claims) { return std::make_shared<ws::DiskHold>(std::move(claims)); };
    // Taken last, once the descriptor and its facts are known. Without the hold, Open fails.
    m_pHold = ws::AcquireHold(strPath, m_fd, st, strPath, make, &refusal);
    if (!m_pHold) {
        *pstrError = refusal.strReason;
        return false;
    }
    return true;
}

// One key in common is enough, so two different paths that lead to the same object are recognised.
bool HostDisk::SharesIdentityWith(const HostDisk& other) const {
    for (const ws::ObjectKey& key : m_keys) {
        if (std::find(other.m_keys.begin(), other.m_keys.end(), key) != other.m_keys.end()) return true;
    }
    return false;
}

bool HostDisk::IsFile(uint64_t qwDevice, uint64_t qwInode) const {
    const ws::ObjectKey file = ws::FileKey(static_cast<dev_t>(qwDevice), static_cast<ino_t>(qwInode));
    return std::find(m_keys.begin(), m_keys.end(), file) != m_keys.end();
}

DiskDescription HostDisk::Describe() const {
    DiskDescription d;
    d.fBlockDevice = m_fBlock;
    d.qwBytes = m_qwBytes;
    // m_whole is set only for block devices, so a file leaves the remaining facts at their
    // defaults.
    if (!m_fBlock) return d;
    const ws::DiskFacts facts = ws::DescribeWholeDisk(m_whole);
    d.fRemovable = facts.fRemovable;
    d.fLoop = facts.fLoop;
    d.strModel = facts.strModel;
    d.strSerial = facts.strSerial;
    return d;
}

bool HostDisk::PlxceGeometry(const GeometryOptions& options, DiskGeometry* pGeometry, std::string* pstrError) const {
    host::ReportedDisk reported{};
    if (!host::ReportedDiskOf(m_fd, options.fHeads, options.dwHeads, options.fSectorsPerTrack,
                              options.dwSectorsPerTrack, &reported)) {
        *pstrError = std::string("its size cannot be had: ") + strerror(errno);
        return false;
    }
    DISK_INFO info{};
    info.di_total_sectors = reported.dwSectors;
    info.di_bytes_per_sect = reported.dwSectorBytes;
    info.di_heads = reported.geometry.dwHeads;
    info.di_sectors = reported.geometry.dwSectorsPerTrack;
    // Multiplied in 64 bits so that large values cannot wrap. With 16 heads and 63 sectors a
    // cylinder has 1008 sectors, and 1000000 sectors give 992 whole cylinders; a product of zero
    // gives 0 cylinders instead of a division by zero.
    const uint64_t qwPerCylinder = static_cast<uint64_t>(info.di_heads) * info.di_sectors;
    info.di_cylinders = qwPerCylinder ? static_cast<DWORD>(info.di_total_sectors / qwPerCylinder) : 0;
    // The device layer reads sector 0 in the device's sectors: a disk of
    // other sectors than 512 bytes gives it no MBR to look at.
    uint8_t sector0[SECTOR_BYTES] = {};
    // A short or failed read counts as having no sector 0, and the geometry is then derived
    // without an MBR.
    const bool fSector0 = reported.dwSectorBytes == SECTOR_BYTES && m_qwBytes >= SECTOR_BYTES &&
                          pread(m_fd, sector0, SECTOR_BYTES, 0) == static_cast<ssize_t>(SECTOR_BYTES);
    DeriveDiskGeometry(info, fSector0 ? sector0 : nullptr, pGeometry);
    return true;
}

RestoreDisk HostDisk::AsRestoreDisk(const DiskGeometry& geometry) {
    // The callbacks get this object's address, so it must outlive the RestoreDisk and stay where
    // it is.
    return RestoreDisk{SectorIo{this, Read, Write},
                       geometry.dwSectorsPerTrack,
                       geometry.dwHeads,
                       geometry.dwBytesPerSector,
                       Flush,
                       nullptr};
}

std::string HostDisk::LastFailure() const {
    const int nErr = m_nLastErrno.load();
    if (nErr == 0) return "";
    // Admits and Flush record a requested stop as EINTR, which is therefore reported by the
    // signal's name.
    if (nErr == EINTR && host::StopRequested())
        return std::string("stopped by ") + host::StopSignalName(host::StopSignal());
    return strerror(nErr);
}

void HostDisk::DropCache() const {
    // Offset 0 with length 0 means the whole device. The call is only advice, so its result is
    // ignored, and pages not yet written back are not dropped by it.
    if (m_fBlock) (void)posix_fadvise(m_fd, 0, 0, POSIX_FADV_DONTNEED);
}

void HostDisk::Fail(int nErr) {
    int nExpected = 0;
    // The exchange succeeds only while the value is still 0, so the first error is kept and those
    // that follow from it do not hide it.
    m_nLastErrno.compare_exchange_strong(nExpected, nErr);
}

bool HostDisk::InRange(uint32_t dwFirst, uint32_t dwCount, uint32_t cbBuffer) const {
    // Computed in 64 bits, as a sector number times the sector size can pass 4 GiB. On a disk of
    // 2048 sectors, 8 sectors from 2040 end exactly at the limit and pass, while 9 do not.
    const uint64_t cb = static_cast<uint64_t>(dwCount) * m_dwSectorBytes;
    return cbBuffer >= cb && (static_cast<uint64_t>(dwFirst) + dwCount) * m_dwSectorBytes <= m_qwBytes;
}

int HostDisk::Admits(uint32_t dwFirst, uint32_t dwCount, uint32_t cbBuffer) {
    // Asked before each transfer, so a stop takes effect between requests and not in the middle of
    // one.
    if (host::StopRequested()) {
        Fail(EINTR);
        return IO_ERROR;
    }
    if (!InRange(dwFirst, dwCount, cbBuffer)) {
        Fail(ERANGE);
        return IO_DAMAGED;  // records that name sectors the disk lacks
    }
    return IO_OK;
}

int HostDisk::Read(void* pContext, uint32_t dwFirst, uint32_t dwCount, void* pBuffer, uint32_t cbBuffer) {
    auto* pSelf = static_cast<HostDisk*>(pContext);
    const int nAdmitted = pSelf->Admits(dwFirst, dwCount, cbBuffer);
    if (IoFailed(nAdmitted)) return nAdmitted;
    const size_t cb = static_cast<size_t>(dwCount) * pSelf->m_dwSectorBytes;
    size_t cbRead = 0;
    if (!pSelf->m_cache.Read(pSelf->m_fd, static_cast<uint64_t>(dwFirst) * pSelf->m_dwSectorBytes, pBuffer, cb,
                             pSelf->m_qwBytes, &cbRead)) {
        pSelf->Fail(errno);
        return IO_ERROR;
    }
    if (cbRead != cb) {
        pSelf->Fail(EIO);  // the disk ended early
        return IO_ERROR;
    }
    return IO_OK;
}

// Through the port's request cache (IoCache): writes that follow one
// another go to the system in runs of up to 1 MiB, as plxce's own do.
int HostDisk::Write(void* pContext, uint32_t dwFirst, uint32_t dwCount, const void* pBuffer, uint32_t cbBuffer) {
    auto* pSelf = static_cast<HostDisk*>(pContext);
    const int nAdmitted = pSelf->Admits(dwFirst, dwCount, cbBuffer);
    if (IoFailed(nAdmitted)) return nAdmitted;
    const size_t cb = static_cast<size_t>(dwCount) * pSelf->m_dwSectorBytes;
    // Success may mean only that the cache has taken the bytes; a later failure to write them
    // shows up in Flush.
    if (!pSelf->m_cache.Write(pSelf->m_fd, static_cast<uint64_t>(dwFirst) * pSelf->m_dwSectorBytes, pBuffer, cb)) {
        pSelf->Fail(errno);
        return IO_ERROR;
    }
    // Counts bytes accepted, not bytes known to be on the disk.
    pSelf->m_qwWritten += cb;
    return IO_OK;
}

int HostDisk::Flush(void* pContext) {
    auto* pSelf = static_cast<HostDisk*>(pContext);
    if (host::StopRequested()) {
        pSelf->Fail(EINTR);
        return IO_ERROR;
    }
    // A gathered write that failed lost its bytes: no flush succeeds after.
    host::IoCache& cache = pSelf->m_cache;
    // The order matters: fdatasync covers only what the system has been given, so the gathered
    // writes must be issued first.
    if (!cache.IssueWrites()) {
        pSelf->Fail(errno);
        return IO_ERROR;
    }
    // The loss may date from an earlier call whose errno is gone, hence the general EIO.
    if (cache.WriteLost()) {
        pSelf->Fail(EIO);
        return IO_ERROR;
    }
    if (fdatasync(pSelf->m_fd) != 0) {
        pSelf->Fail(errno);
        return IO_ERROR;
    }
    return IO_OK;
}
