// The calling thread's last error, and the mapping of host errno values to
// the unit's error codes.

#include <cerrno>

#include "port_linux/port_internal.h"

namespace {

thread_local DWORD t_dwLastError = ERROR_SUCCESS;

}  // namespace

DWORD GetLastError() { return t_dwLastError; }

void SetLastError(DWORD dwError) { t_dwLastError = dwError; }

namespace port_linux {

DWORD ErrorFromErrno(int nErr) {
    switch (nErr) {
        case 0:
            return ERROR_SUCCESS;
        case ENOENT:
        case EISDIR:  // a directory is not a file the unit could open
        case ENXIO:   // a FIFO without a reader, a device without a driver
            return ERROR_FILE_NOT_FOUND;
        case ENOTDIR:
        case ENAMETOOLONG:
        case ELOOP:
            return ERROR_PATH_NOT_FOUND;
        case EACCES:
        case EPERM:
            return ERROR_ACCESS_DENIED;
        case EEXIST:
            return ERROR_FILE_EXISTS;
        case EROFS:
            return ERROR_WRITE_PROTECT;
        case ENOSPC:
        case EDQUOT:
        case EFBIG:
            return ERROR_DISK_FULL;
        case ENOMEM:
            return ERROR_NOT_ENOUGH_MEMORY;
        case EBADF:
            return ERROR_INVALID_HANDLE;
        case EBUSY:  // a block device mounted or held exclusively
            return ERROR_SHARING_VIOLATION;
        case EINVAL:
            return ERROR_INVALID_PARAMETER;
        default:
            return ERROR_GEN_FAILURE;
    }
}

}  // namespace port_linux
