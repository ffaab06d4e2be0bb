// Full reads and writes, sizes and folder syncs on Linux (file_io.h).

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>

#include "workstation/file_io.h"

namespace ws {

// Each pass asks only for what is still missing: with cb 100 and a first read of 60 bytes, the
// second asks for 40 at offset + 60. pread neither uses nor moves the descriptor's own position,
// so threads can share fd.
int64_t PreadFull(FileHandle fd, void* pBuffer, size_t cb, uint64_t offset) {
    size_t cbDone = 0;
    while (cbDone < cb) {
        ssize_t n =
            pread(fd, static_cast<uint8_t*>(pBuffer) + cbDone, cb - cbDone, static_cast<off_t>(offset + cbDone));
        if (n < 0 && errno == EINTR) continue;
        // An error after a partial transfer still gives -1: the count so far is dropped, though
        // those bytes are already in pBuffer.
        if (n < 0) return -1;
        if (n == 0) break;
        cbDone += static_cast<size_t>(n);
    }
    return static_cast<int64_t>(cbDone);
}

int64_t PwriteFull(FileHandle fd, const void* pBuffer, size_t cb, uint64_t offset) {
    size_t cbDone = 0;
    while (cbDone < cb) {
        ssize_t n =
            pwrite(fd, static_cast<const uint8_t*>(pBuffer) + cbDone, cb - cbDone, static_cast<off_t>(offset + cbDone));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        // A write of 0 bytes ends the loop instead of repeating forever, so a caller has to
        // compare the result with cb.
        if (n == 0) break;
        cbDone += static_cast<size_t>(n);
    }
    return static_cast<int64_t>(cbDone);
}

bool WriteFull(FileHandle fd, const void* pBuffer, size_t cb) {
    const uint8_t* pb = static_cast<const uint8_t*>(pBuffer);
    while (cb != 0) {
        const ssize_t n = write(fd, pb, cb);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        pb += n;
        cb -= static_cast<size_t>(n);
    }
    return true;
}

bool ReadFileStart(const std::string& strPath, void* pBuffer, size_t cb) {
    // O_NONBLOCK: a FIFO in the way is not waited for, and is no file.
    const int fd = open(strPath.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return false;
    struct stat st;
    const bool fFile = fstat(fd, &st) == 0 && (S_ISREG(st.st_mode) || S_ISBLK(st.st_mode));
    const bool fRead = fFile && PreadFull(fd, pBuffer, cb, 0) == static_cast<int64_t>(cb);
    // close may overwrite errno, so the cause of a failed fstat or read is kept across it.
    const int nErr = errno;
    close(fd);
    errno = nErr;
    return fRead;
}

bool FileBytes(FileHandle fd, uint64_t* pcbSize) {
    struct stat st;
    if (fstat(fd, &st) != 0) return false;
    // fstat reports no useful st_size for a block device; the driver is asked for its length.
    if (S_ISBLK(st.st_mode)) {
        uint64_t cb = 0;
        if (ioctl(fd, BLKGETSIZE64, &cb) != 0) return false;
        *pcbSize = cb;
        return true;
    }
    *pcbSize = static_cast<uint64_t>(st.st_size);
    return true;
}

std::string FolderOf(const std::string& strPath) {
    const size_t iSlash = strPath.find_last_of('/');
    // "a/b" gives "a", "/a" gives "/" and "a" gives ".". Without the middle case a name in the
    // root would give an empty path.
    return iSlash == std::string::npos ? "." : iSlash == 0 ? "/" : strPath.substr(0, iSlash);
}

bool SyncFolder(const std::string& strPath) {
    int fd = open(FolderOf(strPath).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool fSynced = fsync(fd) == 0;
    const int nErr = errno;
    close(fd);
    errno = nErr;
    return fSynced;
}

void WriteBackStarter::Written(FileHandle fd, uint64_t qwOffset, size_t cb) {
    // Another descriptor or a gap starts a new run, and what was left of the old one gets no hint.
    // Runs of 1 MiB writes reach the limit at the 32nd.
    if (fd != m_fd || qwOffset != m_qwEnd) {
        m_fd = fd;
        m_qwStart = qwOffset;
    }
    m_qwEnd = qwOffset + cb;
    if (m_qwEnd - m_qwStart < WRITEBACK_BYTES) return;
    const int nSaved = errno;
    if (m_pfnWait != nullptr) {
        void (*pfnWait)(void*) = m_pfnWait;
        // Cleared before the call, so that a new wait set by the callback itself is not lost.
        m_pfnWait = nullptr;
        pfnWait(m_pWaitContext);
    }
    (void)sync_file_range(fd, static_cast<off_t>(m_qwStart), static_cast<off_t>(m_qwEnd - m_qwStart),
                          SYNC_FILE_RANGE_WRITE);
    errno = nSaved;
    // The next run begins where this one ended, so a write that follows on continues it and no
    // range is hinted twice.
    m_qwStart = m_qwEnd;
}

}  // namespace ws
