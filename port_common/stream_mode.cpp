// Stream modes and the errno values of failed stream opens.

#include "port_common/stream_mode.h"

#include <cerrno>

namespace port_common {

bool ParseStreamMode(LPCWSTR pszMode, StreamMode* pMode) {
    bool fPlus = false;
    for (LPCWSTR p = pszMode + 1; *p; ++p) {
        if (*p == TEXT('+')) {
            fPlus = true;
        } else if (*p != TEXT('b') && *p != TEXT('t')) {
            return false;
        }
    }
    pMode->szMode[0] = static_cast<char>(pszMode[0]);
    pMode->szMode[1] = fPlus ? '+' : 0;
    switch (pszMode[0]) {
        case TEXT('r'):
            pMode->dwAccess = GENERIC_READ | (fPlus ? GENERIC_WRITE : 0);
            pMode->dwDisposition = OPEN_EXISTING;
            return true;
        case TEXT('w'):
            pMode->dwAccess = GENERIC_WRITE | (fPlus ? GENERIC_READ : 0);
            pMode->dwDisposition = CREATE_ALWAYS;
            return true;
        case TEXT('a'):
            pMode->dwAccess = GENERIC_WRITE | (fPlus ? GENERIC_READ : 0);
            pMode->dwDisposition = OPEN_ALWAYS;
            pMode->fAppend = true;
            return true;
        default:
            return false;
    }
}

int ErrnoFromError(DWORD dwError) {
    switch (dwError) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
            return ENOENT;
        case ERROR_ACCESS_DENIED:
            return EACCES;
        case ERROR_FILE_EXISTS:
            return EEXIST;
        case ERROR_WRITE_PROTECT:
            return EROFS;
        case ERROR_DISK_FULL:
            return ENOSPC;
        case ERROR_INVALID_PARAMETER:
            return EINVAL;
        case ERROR_SHARING_VIOLATION:
            return EBUSY;
        case ERROR_OPERATION_ABORTED:
            return ECANCELED;
        default:
            return EIO;
    }
}

}  // namespace port_common
