// The host layer's own helpers over POSIX, which every part of it uses:
// errno values of calls on paths, host paths, opens of files and block
// devices, full positioned transfers, sizes, folder syncs, and the
// environment. Nothing here reaches another part of the port.

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <string>

#include "port_common/device_options.h"
#include "port_linux/port_internal.h"
#include "port_linux/utilities.h"

namespace port_linux {

DWORD ErrorFromPathErrno(int nErr, const std::string& strPath) {
    if (nErr != ENOENT) return ErrorFromErrno(nErr);
    // Missing file or missing directory: look at the directory part.
    size_t iSlash = strPath.find_last_of('/');
    std::string strDir = iSlash == std::string::npos ? "." : iSlash == 0 ? "/" : strPath.substr(0, iSlash);
    struct stat st;
    if (stat(strDir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return ERROR_FILE_NOT_FOUND;
    return ERROR_PATH_NOT_FOUND;
}

std::string HostPath(LPCWSTR pszPath) {
    std::u16string path(pszPath);
    for (char16_t& c : path) {
        if (c == u'\\') c = u'/';
    }
    return Utf16ToUtf8(path);
}

int OpenHostPath(const std::string& strPath, int nFlags, mode_t mode, struct stat* pSt) {
    // O_NONBLOCK keeps the open of a FIFO from waiting for its other end; it
    // is cleared again once the descriptor is known to be a file or device.
    int fd = open(strPath.c_str(), nFlags | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, mode);
    if (fd < 0) return -1;
    if (fstat(fd, pSt) != 0 || !(S_ISREG(pSt->st_mode) || S_ISBLK(pSt->st_mode))) {
        close(fd);
        errno = ENOENT;
        return -1;
    }
    int nStatus = fcntl(fd, F_GETFL);
    if (nStatus < 0 || fcntl(fd, F_SETFL, nStatus & ~O_NONBLOCK) != 0) {
        int nErr = errno;
        close(fd);
        errno = nErr;
        return -1;
    }
    return fd;
}

int64_t PreadFull(int fd, void* pBuffer, size_t cb, uint64_t offset) {
    size_t cbDone = 0;
    while (cbDone < cb) {
        ssize_t n = pread(fd, static_cast<BYTE*>(pBuffer) + cbDone, cb - cbDone, static_cast<off_t>(offset + cbDone));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        if (n == 0) break;
        cbDone += static_cast<size_t>(n);
    }
    return static_cast<int64_t>(cbDone);
}

int64_t PwriteFull(int fd, const void* pBuffer, size_t cb, uint64_t offset) {
    size_t cbDone = 0;
    while (cbDone < cb) {
        ssize_t n =
            pwrite(fd, static_cast<const BYTE*>(pBuffer) + cbDone, cb - cbDone, static_cast<off_t>(offset + cbDone));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        if (n == 0) break;
        cbDone += static_cast<size_t>(n);
    }
    return static_cast<int64_t>(cbDone);
}

void WriteBackStarter::Written(int fd, uint64_t qwOffset, size_t cb) {
    if (fd != m_fd || qwOffset != m_qwEnd) {
        m_fd = fd;
        m_qwStart = qwOffset;
    }
    m_qwEnd = qwOffset + cb;
    if (m_qwEnd - m_qwStart < WRITEBACK_BYTES) return;
    const int nSaved = errno;
    (void)sync_file_range(fd, static_cast<off_t>(m_qwStart), static_cast<off_t>(m_qwEnd - m_qwStart),
                          SYNC_FILE_RANGE_WRITE);
    errno = nSaved;
    m_qwStart = m_qwEnd;
}

bool WriteFull(int fd, const void* pBuffer, size_t cb) {
    const BYTE* pb = static_cast<const BYTE*>(pBuffer);
    while (cb != 0) {
        const ssize_t n = write(fd, pb, cb);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        pb += n;
        cb -= static_cast<size_t>(n);
    }
    return true;
}

std::string FolderOf(const std::string& strPath) {
    const size_t iSlash = strPath.find_last_of('/');
    return iSlash == std::string::npos ? "." : iSlash == 0 ? "/" : strPath.substr(0, iSlash);
}

bool FileSyncFaultHits() {
    // PLXCE_FAIL_FILE_SYNC=N: the N-th sync of a file or a folder in this
    // process fails, as a lost write-back would (read once, at the first sync).
    static const uint64_t s_ullNth = [] {
        uint64_t ullNth = 0;
        return port_common::ParseDecimal(GetEnvString("PLXCE_FAIL_FILE_SYNC"), UINT64_MAX, &ullNth) ? ullNth : 0;
    }();
    static std::atomic<uint64_t> s_ullSyncs{0};
    return s_ullNth != 0 && ++s_ullSyncs == s_ullNth;
}

bool SyncFolderOf(const std::string& strPath) {
    if (FileSyncFaultHits()) {
        errno = EIO;
        return false;
    }
    return SyncFolder(strPath);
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

bool HostFileSize(int fd, uint64_t* pcbSize) {
    struct stat st;
    if (fstat(fd, &st) != 0) return false;
    if (S_ISBLK(st.st_mode)) {
        uint64_t cb = 0;
        if (ioctl(fd, BLKGETSIZE64, &cb) != 0) return false;
        *pcbSize = cb;
        return true;
    }
    *pcbSize = static_cast<uint64_t>(st.st_size);
    return true;
}

std::string GetEnvString(const char* pszName) {
    const char* pszValue = getenv(pszName);
    return pszValue ? std::string(pszValue) : std::string();
}

bool EnvFlagSet(const char* pszName) { return GetEnvString(pszName) == "1"; }

}  // namespace port_linux
