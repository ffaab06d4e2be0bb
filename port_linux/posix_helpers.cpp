// The port's own helpers over POSIX, which every part of it uses: errno
// values of calls on paths, host paths, opens of files and block devices,
// the injected folder-sync fault, and the environment. Nothing here reaches
// another part of the port.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <string>

#include "port_common/device_options.h"
#include "port_linux/port_internal.h"
#include "workstation/file_io.h"
#include "workstation/text.h"

namespace port_linux {

DWORD ErrorFromPathErrno(int nErr, const std::string& strPath) {
    if (nErr != ENOENT) return ErrorFromErrno(nErr);
    // Missing file or missing directory: look at the directory part.
    struct stat st;
    if (stat(ws::FolderOf(strPath).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return ERROR_FILE_NOT_FOUND;
    return ERROR_PATH_NOT_FOUND;
}

std::string HostPath(LPCWSTR pszPath) {
    std::u16string path(pszPath);
    for (char16_t& c : path) {
        if (c == u'\\') c = u'/';
    }
    return ws::Utf16ToUtf8(path);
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
    return ws::SyncFolder(strPath);
}

std::string GetEnvString(const char* pszName) {
    const char* pszValue = getenv(pszName);
    return pszValue ? std::string(pszValue) : std::string();
}

bool EnvFlagSet(const char* pszName) { return GetEnvString(pszName) == "1"; }

}  // namespace port_linux
