// Full reads and writes, sizes and folder syncs on Windows (file_io.h):
// ReadFile and WriteFile at an offset (an OVERLAPPED position on a
// synchronous handle, so that transfers on other threads never move it),
// a disk's length from IOCTL_DISK_GET_LENGTH_INFO.

// <windows.h> first: the system headers below stand on it.
#include "workstation/system_win32.h"

#include <winioctl.h>

#include <cerrno>
#include <cstdint>
#include <string>

#include "workstation/file_io.h"
#include "workstation/files.h"

namespace ws {

namespace {

// One request moves at most this much (a DWORD counts it).
constexpr size_t MAX_REQUEST_BYTES = size_t{1} << 30;

OVERLAPPED At(uint64_t qwOffset) {
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(qwOffset);
    at.OffsetHigh = static_cast<DWORD>(qwOffset >> 32);
    return at;
}

}  // namespace

int64_t PreadFull(FileHandle fd, void* pBuffer, size_t cb, uint64_t offset) {
    size_t cbDone = 0;
    while (cbDone < cb) {
        const size_t cbAsk = cb - cbDone < MAX_REQUEST_BYTES ? cb - cbDone : MAX_REQUEST_BYTES;
        OVERLAPPED at = At(offset + cbDone);
        DWORD cbRead = 0;
        if (!ReadFile(static_cast<HANDLE>(fd), static_cast<uint8_t*>(pBuffer) + cbDone, static_cast<DWORD>(cbAsk),
                      &cbRead, &at)) {
            if (GetLastError() == ERROR_HANDLE_EOF) break;
            FailFromLastError();
            return -1;
        }
        if (cbRead == 0) break;
        cbDone += cbRead;
    }
    return static_cast<int64_t>(cbDone);
}

int64_t PwriteFull(FileHandle fd, const void* pBuffer, size_t cb, uint64_t offset) {
    size_t cbDone = 0;
    while (cbDone < cb) {
        const size_t cbAsk = cb - cbDone < MAX_REQUEST_BYTES ? cb - cbDone : MAX_REQUEST_BYTES;
        OVERLAPPED at = At(offset + cbDone);
        DWORD cbWritten = 0;
        if (!WriteFile(static_cast<HANDLE>(fd), static_cast<const uint8_t*>(pBuffer) + cbDone,
                       static_cast<DWORD>(cbAsk), &cbWritten, &at)) {
            FailFromLastError();
            return -1;
        }
        if (cbWritten == 0) break;
        cbDone += cbWritten;
    }
    return static_cast<int64_t>(cbDone);
}

bool WriteFull(FileHandle fd, const void* pBuffer, size_t cb) {
    const uint8_t* pb = static_cast<const uint8_t*>(pBuffer);
    while (cb != 0) {
        const size_t cbAsk = cb < MAX_REQUEST_BYTES ? cb : MAX_REQUEST_BYTES;
        DWORD cbWritten = 0;
        if (!WriteFile(static_cast<HANDLE>(fd), pb, static_cast<DWORD>(cbAsk), &cbWritten, nullptr)) {
            return FailFromLastError();
        }
        if (cbWritten == 0) {
            errno = EIO;
            return false;
        }
        pb += cbWritten;
        cb -= cbWritten;
    }
    return true;
}

bool ReadFileStart(const std::string& strPath, void* pBuffer, size_t cb) {
    const FileHandle h = OpenForReading(strPath);
    if (h == NO_FILE) return false;
    FileFacts facts;
    const bool fFile = FactsOf(h, &facts) && (facts.kind == KIND_REGULAR || facts.kind == KIND_DISK);
    const bool fRead = fFile && PreadFull(h, pBuffer, cb, 0) == static_cast<int64_t>(cb);
    const int nErr = errno;
    CloseFile(h);
    errno = nErr;
    return fRead;
}

bool FileBytes(FileHandle fd, uint64_t* pcbSize) {
    const HANDLE h = static_cast<HANDLE>(fd);
    BY_HANDLE_FILE_INFORMATION info{};
    if (GetFileInformationByHandle(h, &info)) {
        LARGE_INTEGER size{};
        if (!GetFileSizeEx(h, &size)) return FailFromLastError();
        *pcbSize = static_cast<uint64_t>(size.QuadPart);
        return true;
    }
    GET_LENGTH_INFORMATION length{};
    DWORD cbReturned = 0;
    if (!DeviceIoControl(h, IOCTL_DISK_GET_LENGTH_INFO, nullptr, 0, &length, sizeof(length), &cbReturned, nullptr)) {
        return FailFromLastError();
    }
    *pcbSize = static_cast<uint64_t>(length.Length.QuadPart);
    return true;
}

std::string FolderOf(const std::string& strPath) {
    const size_t iSlash = strPath.find_last_of("/\\");
    const bool fDrive = strPath.size() >= 2 && strPath[1] == ':';
    if (iSlash == std::string::npos) return fDrive ? strPath.substr(0, 2) : ".";
    if (iSlash == 0) return strPath.substr(0, 1);
    if (fDrive && iSlash == 2) return strPath.substr(0, 3);
    return strPath.substr(0, iSlash);
}

bool SyncFolder(const std::string& strPath) {
    HANDLE h = CreateFileW(WideOf(FolderOf(strPath)).c_str(), GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        // A folder this account may not open for writing cannot be flushed
        // by it; the renames into it are written through (RenameOver).
        return GetLastError() == ERROR_ACCESS_DENIED || FailFromLastError();
    }
    const bool fFlushed = FlushFileBuffers(h) != 0;
    const DWORD dwError = GetLastError();
    CloseHandle(h);
    // A file system that flushes no folder keeps its entries in its own journal.
    if (fFlushed || dwError == ERROR_INVALID_FUNCTION || dwError == ERROR_ACCESS_DENIED) return true;
    errno = ErrnoFromSystem(dwError);
    return false;
}

// Windows has no call that starts writing a range without waiting for it:
// its cache manager writes behind on its own, and the flush before a
// success waits for the rest. The run is still counted, so that a held
// hint's wait (a flush on a helper thread) comes after the same 32 MiB as
// on Linux and the copy leads that flush by no more.
void WriteBackStarter::Written(FileHandle fd, uint64_t qwOffset, size_t cb) {
    if (fd != m_fd || qwOffset != m_qwEnd) {
        m_fd = fd;
        m_qwStart = qwOffset;
    }
    m_qwEnd = qwOffset + cb;
    if (m_qwEnd - m_qwStart < WRITEBACK_BYTES) return;
    m_qwStart = m_qwEnd;
    if (m_pfnWait == nullptr) return;
    const int nSaved = errno;
    void (*pfnWait)(void*) = m_pfnWait;
    m_pfnWait = nullptr;
    pfnWait(m_pWaitContext);
    errno = nSaved;
}

}  // namespace ws
