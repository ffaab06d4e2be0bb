// Files by wide path. A device name ("DSKn:") opens a block device
// (devices.cpp); "\Hard Disk\NAME" names a file of the unit's flash volume
// (OpenFlashVolumeFile); every other path is a host path with '\' read as
// '/', served by POSIX calls, and CreateFileW and _wfopen share one open.
//
// Share modes are not looked at; instead a host file is locked for as long
// as it is open (flock, never waiting): shared for reading, exclusive for
// writing, so that a file one run writes is neither read nor written by
// another open, in this process or any other (ERROR_SHARING_VIOLATION). A
// file is emptied (CREATE_ALWAYS, "w") only once its lock is had. A file is
// written only when it is a regular file reached by its own name (never
// through a symbolic link: O_NOFOLLOW) with no other name (a hard link), so
// that writing it changes nothing else. Nothing that is, or shares an
// identity with, a disk behind an open DSKn: opens, is deleted or is renamed
// (workstation/holds.h). A refusal the tool's own text cannot explain gets
// one line naming the file and the cause (ReportHostLine). After a stop
// signal reads, writes, flushes, creates and renames fail with
// ERROR_OPERATION_ABORTED; closing and deleting keep working.

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "port_common/file_pointer.h"
#include "port_common/flash_file.h"
#include "port_common/stream_mode.h"
#include "port_linux/files.h"
#include "port_linux/holds.h"
#include "workstation/file_io.h"
#include "workstation/holds_linux.h"
#include "workstation/io_cache.h"
#include "workstation/text.h"

namespace {

constexpr mode_t WRITE_BITS = S_IWUSR | S_IWGRP | S_IWOTH;
constexpr mode_t NEW_FILE_MODE = 0666;  // less the umask
constexpr mode_t NEW_READONLY_FILE_MODE = 0444;
constexpr size_t STREAM_BUFFER_BYTES = 16384;

// ---------------------------------------------------------------------------
// Host files
// ---------------------------------------------------------------------------

// A host file or block device opened by path; registered as an image file
// for as long as it is open. The object keeps its own position and moves
// bytes with positioned calls; small requests are gathered and read ahead
// (IoCache), and what is gathered is written at a flush, at close, or
// before anything reads it.
class PosixFile : public port_linux::FileObject {
  public:
    PosixFile(int fd, DWORD dwAccess, bool fAppend, std::string strPath, bool fCreated,
              std::unique_ptr<ws::ImageOpen> pImage)
        : m_fd(fd),
          m_dwAccess(dwAccess),
          m_fAppend(fAppend),
          m_strPath(std::move(strPath)),
          m_fCreated(fCreated),
          m_pImage(std::move(pImage)) {}
    ~PosixFile() override {
        (void)m_cache.IssueWrites();
        close(m_fd);
    }

    bool Read(void* pBuffer, DWORD cb, DWORD* pcbRead) override {
        *pcbRead = 0;
        if ((m_dwAccess & GENERIC_READ) == 0) return Fail(ERROR_ACCESS_DENIED);
        size_t cbRead = 0;
        if (!m_cache.Read(m_fd, m_qwPosition, pBuffer, cb, UINT64_MAX, &cbRead)) {
            return Fail(m_cache.WriteLost() ? FlushError(errno) : port_linux::ErrorFromErrno(errno));
        }
        m_qwPosition += cbRead;
        *pcbRead = static_cast<DWORD>(cbRead);
        return true;
    }

    bool Write(const void* pBuffer, DWORD cb, DWORD* pcbWritten) override {
        *pcbWritten = 0;
        if ((m_dwAccess & GENERIC_WRITE) == 0) return Fail(ERROR_ACCESS_DENIED);
        // A file opened for appending is written at its end, wherever the
        // position was.
        if (m_fAppend && !Size(&m_qwPosition)) return false;
        if (m_qwPosition > static_cast<uint64_t>(INT64_MAX) - cb) return Fail(ERROR_DISK_FULL);
        if (!m_cache.Write(m_fd, m_qwPosition, pBuffer, cb)) return FailWrite(errno);
        m_qwPosition += cb;
        *pcbWritten = cb;
        return true;
    }

    bool Seek(int64_t llDistance, DWORD dwMoveMethod, uint64_t* pullPosition) override {
        uint64_t qwBase = 0;
        if (dwMoveMethod == FILE_CURRENT) {
            qwBase = m_qwPosition;
        } else if (dwMoveMethod == FILE_END) {
            if (!Size(&qwBase)) return false;
        } else if (dwMoveMethod != FILE_BEGIN) {
            return Fail(ERROR_INVALID_PARAMETER);
        }
        // Neither before the start nor past what an off_t can name.
        const int64_t llBase = static_cast<int64_t>(qwBase);
        if ((llDistance < 0 && -(llDistance + 1) >= llBase) || (llDistance > 0 && llDistance > INT64_MAX - llBase)) {
            return Fail(port_linux::ErrorFromErrno(EINVAL));
        }
        m_qwPosition = static_cast<uint64_t>(llBase + llDistance);
        *pullPosition = m_qwPosition;
        return true;
    }

    // The file's size, with what is gathered past its end.
    bool Size(uint64_t* pullSize) override {
        if (!ws::FileBytes(m_fd, pullSize)) return Fail(port_linux::ErrorFromErrno(errno));
        const uint64_t qwGathered = m_cache.GatheredEnd();
        if (qwGathered > *pullSize) *pullSize = qwGathered;
        return true;
    }

    DWORD Attributes() override;
    bool SetAttributes(DWORD dwAttributes) override;

    // The gathered writes, the data, and for a file this open created, its
    // folder entry. Once a flush has failed every later one fails too: the
    // kernel reports a lost write-back once, and what it lost stays lost.
    bool Flush() override {
        if (m_fFlushFailed || m_cache.WriteLost()) return Fail(ERROR_WRITE_FAULT);
        if (port_linux::FileSyncFaultHits()) {
            m_fFlushFailed = true;
            return Fail(ERROR_WRITE_FAULT);
        }
        if (!m_cache.IssueWrites() || fsync(m_fd) != 0 || (m_fCreated && !port_linux::SyncFolderOf(m_strPath))) {
            m_fFlushFailed = true;
            return FailWrite(errno);
        }
        m_fCreated = false;
        return true;
    }

    bool IssueWrites() override { return m_cache.IssueWrites() || FailWrite(errno); }

  private:
    static DWORD FlushError(int nErr) { return nErr == ENOSPC || nErr == EDQUOT ? ERROR_DISK_FULL : ERROR_WRITE_FAULT; }

    static bool Fail(DWORD dwError) {
        SetLastError(dwError);
        return false;
    }

    // A write or a flush the system failed with nErr: the tool reports it
    // as its own write failure, the line names the file and the cause.
    bool FailWrite(int nErr) {
        port_linux::ReportHostLine(
            m_strPath + ": not written: " +
            (nErr == ENOSPC || nErr == EDQUOT ? std::string("its file system is full") : std::string(strerror(nErr))));
        return Fail(FlushError(nErr));
    }

    int m_fd;
    DWORD m_dwAccess;
    bool m_fAppend;
    std::string m_strPath;
    bool m_fCreated;  // the folder entry is new until the first flush
    bool m_fFlushFailed = false;
    uint64_t m_qwPosition = 0;
    ws::IoCache m_cache;
    std::unique_ptr<ws::ImageOpen> m_pImage;
};

// Attribute bits of a host path, of the name itself as Win32 gives them: a
// symbolic link is a reparse point (a folder too when it leads to one),
// FIFOs, sockets and devices are devices, directories folders. A file is
// read-only when it has no write permission bit or this process may not
// write it.
DWORD HostPathAttributes(const std::string& strPath) {
    struct stat st;
    if (lstat(strPath.c_str(), &st) != 0) {
        SetLastError(port_linux::ErrorFromPathErrno(errno, strPath));
        return INVALID_FILE_ATTRIBUTES;
    }
    if (S_ISLNK(st.st_mode)) {
        const bool fFolder = stat(strPath.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
        return FILE_ATTRIBUTE_REPARSE_POINT | (fFolder ? FILE_ATTRIBUTE_DIRECTORY : 0);
    }
    if (S_ISDIR(st.st_mode)) return FILE_ATTRIBUTE_DIRECTORY;
    if (!S_ISREG(st.st_mode)) return FILE_ATTRIBUTE_DEVICE;
    if ((st.st_mode & WRITE_BITS) == 0 || faccessat(AT_FDCWD, strPath.c_str(), W_OK, AT_EACCESS) != 0) {
        return FILE_ATTRIBUTE_READONLY;
    }
    return FILE_ATTRIBUTE_NORMAL;
}

// The read-only bit maps to the write permission bits: set removes them
// all, clear gives the owner write permission back. The other bits have no
// host counterpart and are accepted as they are. Directories and block
// devices keep their permissions.
bool SetHostPathAttributes(const std::string& strPath, DWORD dwAttributes) {
    struct stat st;
    if (stat(strPath.c_str(), &st) != 0) {
        SetLastError(port_linux::ErrorFromPathErrno(errno, strPath));
        return false;
    }
    if (S_ISDIR(st.st_mode) || S_ISBLK(st.st_mode)) return true;
    if (!S_ISREG(st.st_mode)) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return false;
    }
    mode_t mode = st.st_mode & 07777;
    if (dwAttributes & FILE_ATTRIBUTE_READONLY) {
        mode &= ~WRITE_BITS;
    } else if ((mode & WRITE_BITS) == 0) {
        mode |= S_IWUSR;
    }
    if (mode != (st.st_mode & 07777) && chmod(strPath.c_str(), mode) != 0) {
        SetLastError(port_linux::ErrorFromPathErrno(errno, strPath));
        return false;
    }
    return true;
}

DWORD PosixFile::Attributes() { return HostPathAttributes(m_strPath); }

bool PosixFile::SetAttributes(DWORD dwAttributes) { return SetHostPathAttributes(m_strPath, dwAttributes); }

// True when an existing regular file at strPath has no write permission at
// all: the unit refuses to open a read-only file for writing, whoever asks
// (the host superuser would otherwise be let through).
bool IsReadOnlyRegularFile(const std::string& strPath) {
    struct stat st;
    return stat(strPath.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & WRITE_BITS) == 0;
}

// What a CreateFileW access and disposition ask of open(2): its flags,
// whether the file is emptied once it is locked, and whether the open may
// create or empty a file (which a stopped run does not do).
struct OpenPlan {
    int nFlags = 0;
    bool fTruncate = false;
    bool fChanges = false;
};

bool PlanOpen(DWORD dwAccess, DWORD dwDisposition, OpenPlan* pPlan) {
    const bool fRead = (dwAccess & GENERIC_READ) != 0;
    const bool fWrite = (dwAccess & GENERIC_WRITE) != 0;
    pPlan->nFlags = fRead && fWrite ? O_RDWR : fWrite ? O_WRONLY : O_RDONLY;
    switch (dwDisposition) {
        case CREATE_NEW:
            pPlan->nFlags |= O_CREAT | O_EXCL;
            break;
        case CREATE_ALWAYS:
            pPlan->nFlags |= O_CREAT;
            pPlan->fTruncate = true;
            break;
        case OPEN_EXISTING:
            break;
        case OPEN_ALWAYS:
            pPlan->nFlags |= O_CREAT;
            break;
        case TRUNCATE_EXISTING:
            pPlan->fTruncate = true;
            break;
        default:
            return false;
    }
    pPlan->fChanges = (pPlan->nFlags & O_CREAT) != 0 || pPlan->fTruncate;
    return fWrite || !pPlan->fTruncate;
}

// What a host path is, for a line about it.
const char* KindOf(const struct stat& st) {
    if (S_ISLNK(st.st_mode)) return "a symbolic link";
    if (S_ISDIR(st.st_mode)) return "a folder";
    if (S_ISFIFO(st.st_mode)) return "a FIFO";
    if (S_ISSOCK(st.st_mode)) return "a socket";
    if (S_ISCHR(st.st_mode)) return "a character device";
    if (S_ISBLK(st.st_mode)) return "a block device";
    return "a regular file";
}

// Why the tool may not write what a host path names (its lstat st): it
// writes only a regular file reached by its own name and with no other
// name, so that what it writes changes nothing else. "" when it may.
std::string WriteRefusal(const struct stat& st) {
    if (S_ISLNK(st.st_mode)) return "it is a symbolic link; name the file it leads to, or a new file";
    if (!S_ISREG(st.st_mode)) return std::string("it is ") + KindOf(st) + ", not a regular file; name a new file";
    if (st.st_nlink > 1) {
        return "it has " + std::to_string(st.st_nlink - 1) +
               " other name(s) (hard links), which would change with it; name a new file";
    }
    return "";
}

// The line about a host file the port did not open for the tool, when it
// says more than the tool's own text (ReportHostLine); none for "".
void TraceFileRefusal(const std::string& strPath, const char* pszWhat, const std::string& strReason) {
    if (!strReason.empty()) port_linux::ReportHostLine(strPath + ": " + pszWhat + ": " + strReason);
}

// Fails an open of strPath with errno nErr, with the line about it where
// the cause is not one the tool looks for itself (a missing file, a name
// CREATE_NEW finds taken). nullptr with the last error set.
std::shared_ptr<PosixFile> FailHostOpen(const std::string& strPath, int nErr, const char* pszWhat, bool fCreates) {
    std::string strReason;
    DWORD dwError = port_linux::ErrorFromPathErrno(nErr, strPath);
    if (nErr == EACCES || nErr == EPERM) strReason = "permission denied";
    if (nErr == EROFS) strReason = "its file system is read-only";
    if (nErr == ENOSPC || nErr == EDQUOT) strReason = "its file system is full";
    if (nErr == ENOENT && fCreates && dwError == ERROR_PATH_NOT_FOUND) strReason = "its folder does not exist";
    if (nErr == ELOOP) {
        // O_NOFOLLOW met a symbolic link that appeared after the look.
        strReason = "it is a symbolic link; name the file it leads to, or a new file";
        dwError = ERROR_ACCESS_DENIED;
    }
    if (strReason.empty() && nErr != ENOENT && nErr != EEXIST) strReason = strerror(nErr);
    TraceFileRefusal(strPath, pszWhat, strReason);
    SetLastError(dwError);
    return nullptr;
}

// What is at strPath (its lstat st, fExisted) decides before the open: a
// write goes only to a regular file of one name that is not read-only, a
// read only to a regular file or a block device (through a symbolic link
// too). False with the last error set, and the line about it.
bool AdmitsOpen(const std::string& strPath, bool fWrite, bool fExcl, bool fExisted, const struct stat& st,
                const char* pszWhat) {
    if (!fExisted) return true;
    if (fExcl) {
        SetLastError(ERROR_FILE_EXISTS);  // CREATE_NEW: the caller decides about what is there
        return false;
    }
    struct stat target = st;
    // The disk behind a device of this run is never a file, under any name.
    std::string strReason = stat(strPath.c_str(), &target) == 0 ? ws::HeldDiskReason(target) : "";
    if (!strReason.empty()) {
        TraceFileRefusal(strPath, pszWhat, strReason);
        SetLastError(ERROR_SHARING_VIOLATION);
        return false;
    }
    target = st;
    if (fWrite) {
        strReason = WriteRefusal(st);
        if (strReason.empty() && (st.st_mode & WRITE_BITS) == 0) strReason = "it is read-only";
    } else if (stat(strPath.c_str(), &target) == 0 && !S_ISREG(target.st_mode) && !S_ISBLK(target.st_mode)) {
        strReason = std::string("it is ") + KindOf(target) + ", not a regular file";
    }
    if (strReason.empty()) return true;
    TraceFileRefusal(strPath, pszWhat, strReason);
    // What is not a file is not found as one; a file that may not be
    // written (read-only, a link, one of several names) is refused.
    const bool fFile = S_ISREG(st.st_mode) || (fWrite && S_ISLNK(st.st_mode));
    SetLastError(fFile ? ERROR_ACCESS_DENIED : ERROR_FILE_NOT_FOUND);
    return false;
}

// The file just opened as fd (stat st): looked at again (what the name led
// to may have changed since the look), registered as an image file, locked
// and emptied when asked. nullptr (fd closed) with the last error set.
std::shared_ptr<PosixFile> AdoptHostFile(int fd, const struct stat& st, const std::string& strPath, DWORD dwAccess,
                                         const OpenPlan& plan, bool fAppend, bool fExisted, const char* pszWhat) {
    const bool fWrite = (dwAccess & GENERIC_WRITE) != 0;
    auto fail = [&](DWORD dwError, const std::string& strReason) {
        close(fd);
        TraceFileRefusal(strPath, pszWhat, strReason);
        SetLastError(dwError);
        return std::shared_ptr<PosixFile>();
    };
    const std::string strRefusal = fWrite ? WriteRefusal(st) : "";
    if (!strRefusal.empty()) return fail(S_ISREG(st.st_mode) ? ERROR_ACCESS_DENIED : ERROR_FILE_NOT_FOUND, strRefusal);
    // The disk behind a device of this run is never an image file.
    std::string strReason;
    std::unique_ptr<ws::ImageOpen> pImage = port_linux::RegisterImageOpen(fd, st, &strReason);
    if (!pImage) return fail(ERROR_SHARING_VIOLATION, strReason);
    if (S_ISREG(st.st_mode) && !port_linux::LockHostFile(fd, fWrite ? LOCK_EX : LOCK_SH)) {
        return fail(ERROR_SHARING_VIOLATION, ws::LockHolderOf(st));
    }
    if (plan.fTruncate && S_ISREG(st.st_mode) && ftruncate(fd, 0) != 0)
        return fail(port_linux::ErrorFromErrno(errno), "");
    return std::make_shared<PosixFile>(fd, dwAccess, fAppend, strPath, !fExisted, std::move(pImage));
}

// Opens a host file for CreateFileW and _wfopen (nExtraFlags: O_APPEND for
// a stream that appends): checked, locked, then emptied when asked. A
// refusal whose cause the tool cannot tell is described in one line
// (ReportHostLine). *pfExisted tells whether the file was there before.
// nullptr with the last error set.
std::shared_ptr<PosixFile> OpenHostFileObject(const std::string& strPath, DWORD dwAccess, DWORD dwDisposition,
                                              DWORD dwFlagsAndAttributes, int nExtraFlags, bool* pfExisted) {
    OpenPlan plan;
    if (!PlanOpen(dwAccess, dwDisposition, &plan)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    if (plan.fChanges && port_linux::RefuseIfStopped()) return nullptr;
    const bool fWrite = (dwAccess & GENERIC_WRITE) != 0;
    struct stat st;
    const bool fExisted = lstat(strPath.c_str(), &st) == 0;
    const bool fCreates = !fExisted && (plan.nFlags & O_CREAT) != 0;
    const char* pszWhat = fCreates ? "cannot be created"
                          : fWrite ? "cannot be opened for writing"
                                   : "cannot be opened for reading";
    if (!AdmitsOpen(strPath, fWrite, (plan.nFlags & O_EXCL) != 0, fExisted, st, pszWhat)) return nullptr;
    // A file written is never reached through a symbolic link, even one
    // that appears after the look.
    const int nFlags = plan.nFlags | nExtraFlags | (fWrite ? O_NOFOLLOW : 0);
    const mode_t mode = (dwFlagsAndAttributes & FILE_ATTRIBUTE_READONLY) ? NEW_READONLY_FILE_MODE : NEW_FILE_MODE;
    const int fd = port_linux::OpenHostPath(strPath, nFlags, mode, &st);
    if (fd < 0) return FailHostOpen(strPath, errno, pszWhat, fCreates);
    std::shared_ptr<PosixFile> pFile =
        AdoptHostFile(fd, st, strPath, dwAccess, plan, (nExtraFlags & O_APPEND) != 0, fExisted, pszWhat);
    if (pFile) *pfExisted = fExisted;
    return pFile;
}

HANDLE OpenHostFile(const std::string& strPath, DWORD dwAccess, DWORD dwDisposition, DWORD dwFlagsAndAttributes) {
    bool fExisted = false;
    std::shared_ptr<PosixFile> pFile =
        OpenHostFileObject(strPath, dwAccess, dwDisposition, dwFlagsAndAttributes, 0, &fExisted);
    if (!pFile) return INVALID_HANDLE_VALUE;
    HANDLE h = port_common::RegisterHandle(std::move(pFile));
    // As on the unit, opening an existing file with a disposition that could
    // have created it says so.
    const bool fMayCreate = dwDisposition == CREATE_ALWAYS || dwDisposition == OPEN_ALWAYS;
    SetLastError(fMayCreate && fExisted ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
    return h;
}

// ---------------------------------------------------------------------------
// Stream modes
// ---------------------------------------------------------------------------

FILE* FailStream(DWORD dwError) {
    SetLastError(dwError);
    errno = port_common::ErrnoFromError(dwError);
    return nullptr;
}

// The file object behind a handle for ReadFile and its kin: a device handle
// does not take file calls (ERROR_NOT_SUPPORTED); anything else is invalid.
std::shared_ptr<port_linux::FileObject> FileOf(HANDLE h) {
    port_linux::HandleKind kind;
    if (port_linux::HandleKindOf(h, &kind) && kind == port_linux::HandleKind::Device) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return nullptr;
    }
    return port_common::LookupHandleAs<port_linux::FileObject>(h, port_linux::HandleKind::File);
}

// ---------------------------------------------------------------------------
// Streams over file objects
// ---------------------------------------------------------------------------

// A stream's file object and its buffer (the stream's, released with the
// cookie when the stream is closed).
struct StreamCookie {
    std::shared_ptr<port_linux::FileObject> pFile;
    std::vector<char> buffer;
};

ssize_t CookieRead(void* pCookie, char* pBuffer, size_t cb) {
    auto* pStream = static_cast<StreamCookie*>(pCookie);
    if (port_linux::RefuseIfStopped()) {
        errno = ECANCELED;
        return -1;
    }
    DWORD cbRead = 0;
    const DWORD cbAsk = cb > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<DWORD>(cb);
    if (!pStream->pFile->Read(pBuffer, cbAsk, &cbRead)) {
        errno = port_common::ErrnoFromError(GetLastError());
        return -1;
    }
    return static_cast<ssize_t>(cbRead);
}

ssize_t CookieWrite(void* pCookie, const char* pBuffer, size_t cb) {
    auto* pStream = static_cast<StreamCookie*>(pCookie);
    if (port_linux::RefuseIfStopped()) {
        errno = ECANCELED;
        return 0;  // a cookie write reports an error as 0 bytes
    }
    DWORD cbWritten = 0;
    const DWORD cbAsk = cb > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<DWORD>(cb);
    if (!pStream->pFile->Write(pBuffer, cbAsk, &cbWritten) && cbWritten == 0) {
        errno = port_common::ErrnoFromError(GetLastError());
        return 0;  // a cookie write reports an error as 0 bytes
    }
    return static_cast<ssize_t>(cbWritten);
}

int CookieSeek(void* pCookie, off64_t* pllOffset, int nWhence) {
    auto* pStream = static_cast<StreamCookie*>(pCookie);
    const DWORD dwMethod = nWhence == SEEK_SET ? FILE_BEGIN : nWhence == SEEK_CUR ? FILE_CURRENT : FILE_END;
    uint64_t ullPosition = 0;
    if (!pStream->pFile->Seek(*pllOffset, dwMethod, &ullPosition)) {
        errno = port_common::ErrnoFromError(GetLastError());
        return -1;
    }
    *pllOffset = static_cast<off64_t>(ullPosition);
    return 0;
}

int CookieClose(void* pCookie) {
    auto* pStream = static_cast<StreamCookie*>(pCookie);
    const bool fIssued = pStream->pFile->IssueWrites();
    delete pStream;
    if (fIssued) return 0;
    errno = EIO;
    return -1;
}

}  // namespace

// ---------------------------------------------------------------------------
// Streams over host files
// ---------------------------------------------------------------------------
namespace port_linux {

FILE* OpenStreamOver(std::shared_ptr<FileObject> pFile, const char* pszMode) {
    cookie_io_functions_t functions{};
    functions.read = CookieRead;
    functions.write = CookieWrite;
    functions.seek = CookieSeek;
    functions.close = CookieClose;
    auto* pCookie = new StreamCookie{std::move(pFile), std::vector<char>(STREAM_BUFFER_BYTES)};
    FILE* pStream = fopencookie(pCookie, pszMode, functions);
    if (pStream == nullptr) {
        delete pCookie;
        return nullptr;
    }
    // The C library reads a cookie stream one buffer at a time: a buffer as
    // large as the tool's largest transfer keeps that one read per transfer.
    setvbuf(pStream, pCookie->buffer.data(), _IOFBF, pCookie->buffer.size());
    return pStream;
}

}  // namespace port_linux

// ---------------------------------------------------------------------------
// The file functions of ce.h
// ---------------------------------------------------------------------------

HANDLE CreateFileW(LPCWSTR lpFileName, DWORD dwDesiredAccess, DWORD, void*, DWORD dwCreationDisposition,
                   DWORD dwFlagsAndAttributes, HANDLE) {
    if (lpFileName == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    int nDevice = 0;
    if (port_linux::ParseDeviceName(lpFileName, &nDevice))
        return port_linux::OpenDeviceHandle(nDevice, dwDesiredAccess);
    std::u16string strName;
    if (port_common::IsFlashVolumePath(lpFileName, &strName)) {
        auto pFile = port_linux::OpenFlashVolumeFile(strName, dwDesiredAccess, dwCreationDisposition);
        if (!pFile) return INVALID_HANDLE_VALUE;
        return port_common::RegisterHandle(std::move(pFile));
    }
    return OpenHostFile(port_linux::HostPath(lpFileName), dwDesiredAccess, dwCreationDisposition, dwFlagsAndAttributes);
}

namespace {

// A read or a write of a file handle: *pdwDone (when given) set to 0 first,
// refused after a stop signal and for a null buffer with a length;
// pfnTransfer(file, &done) moves the bytes.
template <typename TransferCall>
BOOL TransferFile(HANDLE hFile, const void* pBuffer, DWORD nBytes, DWORD* pdwDone, TransferCall pfnTransfer) {
    DWORD dwDone = 0;
    if (pdwDone) *pdwDone = 0;
    auto pFile = FileOf(hFile);
    if (!pFile || port_linux::RefuseIfStopped()) return FALSE;
    if (pBuffer == nullptr && nBytes != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    BOOL fOk = pfnTransfer(*pFile, &dwDone) ? TRUE : FALSE;
    if (pdwDone) *pdwDone = dwDone;
    return fOk;
}

}  // namespace

BOOL ReadFile(HANDLE hFile, void* pBuffer, DWORD nBytes, DWORD* pdwRead, void*) {
    return TransferFile(hFile, pBuffer, nBytes, pdwRead, [&](port_linux::FileObject& file, DWORD* pdwDone) {
        return file.Read(pBuffer, nBytes, pdwDone);
    });
}

BOOL WriteFile(HANDLE hFile, const void* pBuffer, DWORD nBytes, DWORD* pdwWritten, void*) {
    return TransferFile(hFile, pBuffer, nBytes, pdwWritten, [&](port_linux::FileObject& file, DWORD* pdwDone) {
        return file.Write(pBuffer, nBytes, pdwDone);
    });
}

DWORD SetFilePointer(HANDLE hFile, LONG lDistance, LONG* plDistanceHigh, DWORD dwMoveMethod) {
    auto pFile = FileOf(hFile);
    if (!pFile) return INVALID_SET_FILE_POINTER;
    auto seek = [&](int64_t llDistance, DWORD dwMethod, uint64_t* pullPosition) {
        return pFile->Seek(llDistance, dwMethod, pullPosition);
    };
    return port_common::SetFilePointerBy(seek, lDistance, plDistanceHigh, dwMoveMethod);
}

DWORD GetFileSize(HANDLE hFile, DWORD* pdwHigh) {
    auto pFile = FileOf(hFile);
    uint64_t ullSize = 0;
    if (!pFile || !pFile->Size(&ullSize)) return INVALID_FILE_SIZE;
    if (pdwHigh) *pdwHigh = static_cast<DWORD>(ullSize >> 32);
    SetLastError(ERROR_SUCCESS);
    return static_cast<DWORD>(ullSize);
}

BOOL CloseHandle(HANDLE hObject) {
    port_linux::HandleKind kind;
    // A partition search ends with FindClosePartition, not CloseHandle.
    if (!port_linux::HandleKindOf(hObject, &kind) || kind == port_linux::HandleKind::PartitionSearch) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // What the handle gathered is written before it goes; the handle goes
    // either way, and a write that failed makes the close fail.
    bool fIssued = true;
    if (kind == port_linux::HandleKind::Device) {
        fIssued = port_linux::IssueDeviceHandleWrites(hObject);
    } else if (kind == port_linux::HandleKind::File) {
        auto pFile = FileOf(hObject);
        fIssued = pFile && pFile->IssueWrites();
    }
    const DWORD dwError = GetLastError();
    if (!port_common::UnregisterHandle(hObject)) return FALSE;
    if (!fIssued) {
        SetLastError(dwError);
        return FALSE;
    }
    return TRUE;
}

DWORD GetFileAttributesW(LPCWSTR lpFileName) {
    if (lpFileName == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_FILE_ATTRIBUTES;
    }
    std::u16string strName;
    if (port_common::IsFlashVolumePath(lpFileName, &strName)) {
        auto pFile = port_linux::OpenFlashVolumeFile(strName, 0, OPEN_EXISTING);
        return pFile ? pFile->Attributes() : INVALID_FILE_ATTRIBUTES;
    }
    return HostPathAttributes(port_linux::HostPath(lpFileName));
}

BOOL SetFileAttributesW(LPCWSTR lpFileName, DWORD dwAttributes) {
    if (lpFileName == nullptr || dwAttributes == INVALID_FILE_ATTRIBUTES) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::u16string strName;
    if (port_common::IsFlashVolumePath(lpFileName, &strName)) {
        auto pFile = port_linux::OpenFlashVolumeFile(strName, 0, OPEN_EXISTING);
        return pFile && pFile->SetAttributes(dwAttributes) ? TRUE : FALSE;
    }
    return SetHostPathAttributes(port_linux::HostPath(lpFileName), dwAttributes) ? TRUE : FALSE;
}

BOOL DeleteFileW(LPCWSTR lpFileName) {
    if (lpFileName == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::u16string strName;
    if (port_common::IsFlashVolumePath(lpFileName, &strName)) {
        // The flash volume's files are never deleted through this layer.
        SetLastError(ERROR_PATH_NOT_FOUND);
        return FALSE;
    }
    const std::string strPath = port_linux::HostPath(lpFileName);
    struct stat st;
    if (lstat(strPath.c_str(), &st) != 0) {
        SetLastError(port_linux::ErrorFromPathErrno(errno, strPath));
        return FALSE;
    }
    // As on the unit: a folder is not a file, and a read-only file stays.
    // Nor is a device, a FIFO or a socket a file: its node is never deleted.
    if ((!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) || IsReadOnlyRegularFile(strPath)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    // The disk behind an open device is in use, whatever its name.
    if (S_ISREG(st.st_mode) && ws::IsHeldDisk(st)) {
        SetLastError(ERROR_SHARING_VIOLATION);
        return FALSE;
    }
    if (unlink(strPath.c_str()) != 0) {
        SetLastError(port_linux::ErrorFromPathErrno(errno, strPath));
        return FALSE;
    }
    return TRUE;
}

BOOL FlushFileBuffers(HANDLE hFile) {
    port_linux::HandleKind kind;
    if (!port_linux::HandleKindOf(hFile, &kind)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (kind == port_linux::HandleKind::Device) return port_linux::FlushDeviceHandle(hFile) ? TRUE : FALSE;
    auto pFile = FileOf(hFile);
    return pFile && !port_linux::RefuseIfStopped() && pFile->Flush() ? TRUE : FALSE;
}

// The checks of a rename on one of its paths (strPath, an lstat of it):
// only a regular file moves or is replaced, and never the disk behind an
// open device. False with the last error set, and a line about it.
bool CheckRenamed(const std::string& strPath, const struct stat& st) {
    if (!S_ISREG(st.st_mode)) {
        TraceFileRefusal(strPath, "not renamed or replaced",
                         std::string("it is ") + KindOf(st) + ", not a regular file");
        SetLastError(ERROR_ACCESS_DENIED);
        return false;
    }
    const std::string strHeld = ws::HeldDiskReason(st);
    if (!strHeld.empty()) {
        TraceFileRefusal(strPath, "not renamed or replaced", strHeld);
        SetLastError(ERROR_SHARING_VIOLATION);
        return false;
    }
    return true;
}

// rename(2), or with fNoReplace one that fails when the new name exists
// (EEXIST), also when it appears between the check and the rename.
int RenamePath(const std::string& strFrom, const std::string& strTo, bool fNoReplace) {
    if (fNoReplace) {
        const int nResult = renameat2(AT_FDCWD, strFrom.c_str(), AT_FDCWD, strTo.c_str(), RENAME_NOREPLACE);
        if (nResult == 0 || (errno != EINVAL && errno != ENOSYS)) return nResult;
        // A file system without RENAME_NOREPLACE: the check before stands.
    }
    return rename(strFrom.c_str(), strTo.c_str());
}

BOOL MoveFileExW(LPCWSTR lpExistingFileName, LPCWSTR lpNewFileName, DWORD dwFlags) {
    if (lpExistingFileName == nullptr || lpNewFileName == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::u16string strName;
    if (port_common::IsFlashVolumePath(lpExistingFileName, &strName) ||
        port_common::IsFlashVolumePath(lpNewFileName, &strName)) {
        // The flash volume's files are never renamed through this layer.
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    if (port_linux::RefuseIfStopped()) return FALSE;
    const std::string strFrom = port_linux::HostPath(lpExistingFileName);
    const std::string strTo = port_linux::HostPath(lpNewFileName);
    struct stat st;
    if (lstat(strFrom.c_str(), &st) != 0) {
        SetLastError(port_linux::ErrorFromPathErrno(errno, strFrom));
        return FALSE;
    }
    if (!CheckRenamed(strFrom, st)) return FALSE;
    const bool fReplace = (dwFlags & MOVEFILE_REPLACE_EXISTING) != 0;
    if (lstat(strTo.c_str(), &st) == 0) {
        if (!fReplace) {
            SetLastError(ERROR_ALREADY_EXISTS);
            return FALSE;
        }
        if (!CheckRenamed(strTo, st)) return FALSE;
    }
    if (RenamePath(strFrom, strTo, !fReplace) != 0) {
        SetLastError(errno == EEXIST ? ERROR_ALREADY_EXISTS : port_linux::ErrorFromPathErrno(errno, strTo));
        return FALSE;
    }
    if (dwFlags & MOVEFILE_WRITE_THROUGH) {
        // The folder entries that changed: the new name's, and the old
        // name's when it was in another folder.
        const bool fSynced = port_linux::SyncFolderOf(strTo) &&
                             (ws::FolderOf(strFrom) == ws::FolderOf(strTo) || port_linux::SyncFolderOf(strFrom));
        if (!fSynced) {
            SetLastError(ERROR_WRITE_FAULT);
            return FALSE;
        }
    }
    return TRUE;
}

FILE* _wfopen(LPCWSTR pszPath, LPCWSTR pszMode) {
    port_common::StreamMode mode;
    if (pszPath == nullptr || pszMode == nullptr || !port_common::ParseStreamMode(pszMode, &mode)) {
        return FailStream(ERROR_INVALID_PARAMETER);
    }
    std::u16string strName;
    if (port_common::IsFlashVolumePath(pszPath, &strName)) {
        auto pFile = port_linux::OpenFlashVolumeFile(strName, mode.dwAccess, mode.dwDisposition);
        if (!pFile) return FailStream(GetLastError());
        FILE* pStream = port_linux::OpenStreamOver(std::move(pFile), mode.szMode);
        return pStream ? pStream : FailStream(ERROR_NOT_ENOUGH_MEMORY);
    }
    // Through the file object, so that its lock, its checks and a stop
    // signal apply to the stream's reads and writes as to ReadFile's.
    bool fExisted = false;
    std::shared_ptr<PosixFile> pFile = OpenHostFileObject(
        port_linux::HostPath(pszPath), mode.dwAccess, mode.dwDisposition, 0, mode.fAppend ? O_APPEND : 0, &fExisted);
    if (!pFile) return FailStream(GetLastError());
    FILE* pStream = port_linux::OpenStreamOver(std::move(pFile), mode.szMode);
    return pStream ? pStream : FailStream(ERROR_NOT_ENOUGH_MEMORY);
}
