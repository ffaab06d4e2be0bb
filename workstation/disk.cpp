// What a workstation disk does the same way on every system (disk.h):
// identities, the geometry it reports, and its transfers through the
// request cache.

#include <algorithm>
#include <cerrno>

#include "workstation/disk.h"
#include "workstation/files.h"

namespace ws {

bool Disk::SharesIdentityWith(const Disk& other) const {
    for (const ObjectKey& key : m_keys) {
        if (std::find(other.m_keys.begin(), other.m_keys.end(), key) != other.m_keys.end()) return true;
    }
    return false;
}

bool Disk::IsFile(const ObjectKey& file) const { return std::find(m_keys.begin(), m_keys.end(), file) != m_keys.end(); }

bool Disk::Reported(const GeometryOptions& options, ReportedDisk* pDisk) const {
    return ReportedDiskOf(m_fd, DEFAULT_SECTOR_BYTES, options, pDisk);
}

bool Disk::ReadAt(uint64_t qwOffset, void* pBuffer, size_t cb) {
    size_t cbRead = 0;
    if (!m_cache.Read(m_fd, qwOffset, pBuffer, cb, m_qwBytes, &cbRead)) return false;
    if (cbRead == cb) return true;
    errno = EIO;  // the disk ended early
    return false;
}

bool Disk::WriteAt(uint64_t qwOffset, const void* pBuffer, size_t cb) {
    return m_cache.Write(m_fd, qwOffset, pBuffer, cb);
}

bool Disk::Flush() {
    // A gathered write that failed lost its bytes: no flush succeeds after.
    if (!m_cache.IssueWrites()) return false;
    if (m_cache.WriteLost()) {
        errno = EIO;
        return false;
    }
    // The first flush runs beside the writes that follow it (io_cache.h).
    return m_cache.Flush(m_fd);
}

}  // namespace ws
