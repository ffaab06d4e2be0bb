// Files on Win32, as the unit has them. A device name ("DSKn:") opens a
// block device (devices.cpp); "\Hard Disk\NAME" names a file of the unit's
// flash volume (port_common/flash_file.h over DSK1:'s backing), opened
// through CreateFileW or the C runtime's _wfopen; every other path, and
// every other handle or stream, is the real system's or C runtime's, but a
// file the tool opens for writing must be a regular file of one name, not
// a link, a pipe or a device, and a refused open of a file, and a failed
// write or flush of one written, is named with its cause on standard error.

#include <map>

#include "port_common/file_pointer.h"
#include "port_common/flash_file.h"
#include "port_common/stream_mode.h"
#include "port_win32/port_internal.h"

namespace {

bool Fail(DWORD dwError) {
    SetLastError(dwError);
    return false;
}

// DSK1:'s backing behind the flash volume: the disk's hold, shared with
// the device's other users. While it is open the disk is not written.
class HandleBacking : public port_common::VolumeBacking {
  public:
    explicit HandleBacking(std::shared_ptr<port_win32::DiskHold> pHold) : m_pHold(std::move(pHold)) {
        ++m_pHold->nVolumeFiles;
    }
    ~HandleBacking() override { --m_pHold->nVolumeFiles; }
    bool ReadAt(uint64_t qwOffset, void* pBuffer, size_t cb) override {
        return port_win32::ReadAt(m_pHold->Backing(), qwOffset, pBuffer, cb);
    }
    bool WriteAt(uint64_t qwOffset, const void* pBuffer, size_t cb) override {
        m_fWritten = true;
        return port_win32::WriteAt(m_pHold->Backing(), qwOffset, pBuffer, cb);
    }
    bool Writable() const override { return m_pHold->Writable(); }
    // Puts what was written on stable storage.
    bool Flush() override { return !m_fWritten || FlushFileBuffers(m_pHold->Backing()) || Fail(ERROR_WRITE_FAULT); }

  private:
    const std::shared_ptr<port_win32::DiskHold> m_pHold;
    bool m_fWritten = false;
};

// DSK1:'s backing for the flash volume (port_common::FlashBackingOpener).
std::unique_ptr<port_common::VolumeBacking> OpenFlashBacking(DWORD* pdwSectorBytes) {
    std::shared_ptr<port_win32::DiskHold> pHold =
        port_win32::OpenVolumeBacking(port_common::FLASH_DEVICE, pdwSectorBytes);
    if (!pHold) return nullptr;
    return std::make_unique<HandleBacking>(std::move(pHold));
}

// One open file of the flash volume, behind one of the port's handles or
// streams.
class FlashVolumeFile : public port_win32::HandleObject {
  public:
    FlashVolumeFile() : HandleObject(port_win32::HandleKind::File) {}
    port_common::FlashFile file;
};

// Opens NAME of "\Hard Disk\NAME" (port_common::FlashFile::OpenOnFlashDevice);
// nullptr with the last error set.
std::shared_ptr<FlashVolumeFile> OpenFlashVolumeFile(const std::u16string& strName, DWORD dwAccess,
                                                     DWORD dwDisposition) {
    auto pFile = std::make_shared<FlashVolumeFile>();
    if (!pFile->file.OpenOnFlashDevice(OpenFlashBacking, strName, dwAccess, dwDisposition)) return nullptr;
    return pFile;
}

// The flash volume file behind one of the port's handles; nullptr (and
// *pfPort false) when h is not the port's. A port handle of another kind
// takes no file calls: ERROR_NOT_SUPPORTED for a device, else
// ERROR_INVALID_HANDLE.
std::shared_ptr<FlashVolumeFile> PortFileOf(HANDLE h, bool* pfPort) {
    port_win32::HandleKind kind;
    *pfPort = port_win32::IsPortHandle(h, &kind);
    if (!*pfPort) return nullptr;
    if (kind != port_win32::HandleKind::File) {
        SetLastError(kind == port_win32::HandleKind::Device ? ERROR_NOT_SUPPORTED : ERROR_INVALID_HANDLE);
        return nullptr;
    }
    return port_common::LookupHandleAs<FlashVolumeFile>(h, port_win32::HandleKind::File);
}

// ---------------------------------------------------------------------------
// Streams of the flash volume
// ---------------------------------------------------------------------------

// A stream of the flash volume: a FILE the C runtime never sees, standing
// for its file; every stream call the product makes is routed here first.
struct FlashStream {
    FILE stream = {};  // only its address is used
    std::shared_ptr<FlashVolumeFile> pFile;
    bool fAppend = false;
};

struct StreamTable {
    SRWLOCK lock = SRWLOCK_INIT;
    std::map<FILE*, std::shared_ptr<FlashStream>> streams;
};

StreamTable& TheStreams() {
    static StreamTable* pTable = new StreamTable;  // used until the process ends
    return *pTable;
}

std::shared_ptr<FlashStream> FlashStreamOf(FILE* pStream) {
    StreamTable& table = TheStreams();
    AcquireSRWLockShared(&table.lock);
    auto it = table.streams.find(pStream);
    std::shared_ptr<FlashStream> pFound = it == table.streams.end() ? nullptr : it->second;
    ReleaseSRWLockShared(&table.lock);
    return pFound;
}

FILE* FailStream(DWORD dwError, int nErrno) {
    SetLastError(dwError);
    errno = nErrno;
    return nullptr;
}

FILE* OpenFlashStream(const std::u16string& strName, const wchar_t* pszMode) {
    port_common::StreamMode mode;
    if (!port_common::ParseStreamMode(pszMode, &mode)) return FailStream(ERROR_INVALID_PARAMETER, EINVAL);
    auto pStream = std::make_shared<FlashStream>();
    pStream->pFile = OpenFlashVolumeFile(strName, mode.dwAccess, mode.dwDisposition);
    if (!pStream->pFile) return FailStream(GetLastError(), port_common::ErrnoFromError(GetLastError()));
    pStream->fAppend = mode.fAppend;
    StreamTable& table = TheStreams();
    AcquireSRWLockExclusive(&table.lock);
    FILE* pKey = &pStream->stream;
    table.streams[pKey] = std::move(pStream);
    ReleaseSRWLockExclusive(&table.lock);
    return pKey;
}

}  // namespace

// ---------------------------------------------------------------------------
// The routed file calls
// ---------------------------------------------------------------------------

namespace {

// The line about a file the system did not open for the tool, when it says
// more than the tool's own text; none for "".
void TraceFileRefusal(LPCWSTR pszPath, const char* pszWhat, const std::string& strReason) {
    if (!strReason.empty()) port_win32::ReportHostLine(port_win32::Utf8(pszPath) + ": " + pszWhat + ": " + strReason);
}

// Why a file open for writing (h) may not be written: the tool writes only
// a regular file of one name on a disk, never a link, a pipe, a console or
// a device; "" when it may.
std::string WriteRefusal(HANDLE h) {
    if (GetFileType(h) != FILE_TYPE_DISK) return "it is not a regular file (a pipe, a console or a device)";
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(h, &info)) return "it is not a regular file";
    if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
        return "it is a link; name the file it leads to, or a new file";
    }
    if (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) return "it is not a regular file";
    if (info.nNumberOfLinks > 1) {
        return "it has " + std::to_string(info.nNumberOfLinks - 1) +
               " other name(s) (hard links), which would change with it; name a new file";
    }
    return "";
}

bool IsDiskFull(DWORD dwError) { return dwError == ERROR_DISK_FULL || dwError == ERROR_HANDLE_DISK_FULL; }

// Why the system refused to open pszPath (dwError), for the line about it;
// "" when the tool's own handling says enough (a missing file it only
// looked for, a name CREATE_NEW found taken); the system's text for a
// cause the port has no words of its own for.
std::string OpenFailureReason(LPCWSTR pszPath, DWORD dwError, bool fCreates) {
    if (dwError == ERROR_SHARING_VIOLATION) return port_win32::SharingReason(pszPath);
    if (dwError == ERROR_ACCESS_DENIED) return "access denied";
    if (dwError == ERROR_WRITE_PROTECT) return "its disk is write-protected";
    if (IsDiskFull(dwError)) return "its file system is full";
    if (dwError == ERROR_PATH_NOT_FOUND) return fCreates ? "its folder does not exist" : "";
    if (dwError == ERROR_FILE_NOT_FOUND || dwError == ERROR_FILE_EXISTS || dwError == ERROR_ALREADY_EXISTS) return "";
    return port_win32::SystemMessage(dwError);
}

// The host files this run opened for writing, by handle, with the path
// each was opened by: a write or a flush of one that the system fails is
// named with its cause, as the tool's own text names neither.
struct WrittenFiles {
    SRWLOCK lock = SRWLOCK_INIT;
    std::map<HANDLE, std::wstring> paths;
};

WrittenFiles& TheWrittenFiles() {
    static WrittenFiles* pFiles = new WrittenFiles;  // used until the process ends
    return *pFiles;
}

void KeepWrittenFile(HANDLE h, LPCWSTR pszPath) {
    WrittenFiles& files = TheWrittenFiles();
    AcquireSRWLockExclusive(&files.lock);
    files.paths[h] = pszPath;
    ReleaseSRWLockExclusive(&files.lock);
}

void ForgetWrittenFile(HANDLE h) {
    WrittenFiles& files = TheWrittenFiles();
    AcquireSRWLockExclusive(&files.lock);
    files.paths.erase(h);
    ReleaseSRWLockExclusive(&files.lock);
}

// The path host file h was opened for writing by; "" for any other handle.
std::wstring WrittenFilePath(HANDLE h) {
    WrittenFiles& files = TheWrittenFiles();
    AcquireSRWLockExclusive(&files.lock);
    auto it = files.paths.find(h);
    std::wstring strPath = it == files.paths.end() ? std::wstring() : it->second;
    ReleaseSRWLockExclusive(&files.lock);
    return strPath;
}

// The result fDone of the system's write or flush of host file h; when it
// failed, the line naming the file and the cause (the last error kept).
BOOL NoteWriteResult(HANDLE h, BOOL fDone) {
    if (fDone) return fDone;
    const DWORD dwError = GetLastError();
    const std::wstring strPath = WrittenFilePath(h);
    if (!strPath.empty()) {
        port_win32::ReportHostLine(
            port_win32::Utf8(strPath) +
            ": not written: " + (IsDiskFull(dwError) ? "its file system is full" : port_win32::SystemMessage(dwError)));
    }
    SetLastError(dwError);
    return fDone;
}

// Whether the file at pszPath may be written, looked at through an open for
// its attributes only (which empties nothing); false with the last error
// set and the line about it.
bool AdmitsWriteOf(LPCWSTR pszPath, const char* pszWhat) {
    HANDLE hLook =
        CreateFileW(pszPath, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (hLook == INVALID_HANDLE_VALUE) return true;  // the open itself tells why
    const std::string strRefusal = WriteRefusal(hLook);
    CloseHandle(hLook);
    if (strRefusal.empty()) return true;
    TraceFileRefusal(pszPath, pszWhat, strRefusal);
    SetLastError(ERROR_ACCESS_DENIED);
    return false;
}

// Opens a file that is neither a device nor the flash volume's with the
// system's own CreateFileW: a file written must be a regular file of one
// name reached by its own name (a link is not followed); a refusal gets its
// line.
HANDLE OpenHostFile(LPCWSTR pszPath, DWORD dwAccess, DWORD dwShareMode, LPSECURITY_ATTRIBUTES pSecurity,
                    DWORD dwDisposition, DWORD dwFlags, HANDLE hTemplate) {
    const bool fWrite = (dwAccess & GENERIC_WRITE) != 0;
    const DWORD dwBefore = GetFileAttributesW(pszPath);
    const bool fCreates =
        dwBefore == INVALID_FILE_ATTRIBUTES && dwDisposition != OPEN_EXISTING && dwDisposition != TRUNCATE_EXISTING;
    const char* pszWhat = fCreates ? "cannot be created"
                          : fWrite ? "cannot be opened for writing"
                                   : "cannot be opened for reading";
    // A file that is there is looked at before an open that could empty
    // it; after the open, again.
    if (fWrite && dwBefore != INVALID_FILE_ATTRIBUTES && dwDisposition != CREATE_NEW &&
        !AdmitsWriteOf(pszPath, pszWhat)) {
        return INVALID_HANDLE_VALUE;
    }
    HANDLE h = CreateFileW(pszPath, dwAccess, dwShareMode, pSecurity, dwDisposition,
                           dwFlags | (fWrite ? FILE_FLAG_OPEN_REPARSE_POINT : 0), hTemplate);
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD dwError = GetLastError();
        TraceFileRefusal(pszPath, pszWhat, OpenFailureReason(pszPath, dwError, fCreates));
        SetLastError(dwError);
        return INVALID_HANDLE_VALUE;
    }
    const DWORD dwOpened = GetLastError();
    const std::string strRefusal = fWrite ? WriteRefusal(h) : "";
    if (strRefusal.empty()) {
        if (fWrite) KeepWrittenFile(h, pszPath);
        SetLastError(dwOpened);
        return h;
    }
    CloseHandle(h);
    // What the open made (a new file of a disposition that creates) goes again.
    if (fCreates) DeleteFileW(pszPath);
    TraceFileRefusal(pszPath, pszWhat, strRefusal);
    SetLastError(ERROR_ACCESS_DENIED);
    return INVALID_HANDLE_VALUE;
}

// The system's write of a host file: whole, or failed with the cause, as
// Windows writes a file on a disk. Wine may write part of it and succeed
// (a full file system under it); the rest is then written on, so that the
// system names why it stops.
BOOL WriteHostFile(HANDLE h, LPCVOID pBuffer, DWORD nBytes, LPDWORD pdwWritten, LPOVERLAPPED pOverlapped) {
    const BOOL fDone = WriteFile(h, pBuffer, nBytes, pdwWritten, pOverlapped);
    if (!fDone || pOverlapped != nullptr || pdwWritten == nullptr || *pdwWritten >= nBytes ||
        WrittenFilePath(h).empty()) {
        return NoteWriteResult(h, fDone);
    }
    DWORD dwTotal = *pdwWritten;
    while (dwTotal < nBytes) {
        DWORD dwMore = 0;
        if (!WriteFile(h, static_cast<const BYTE*>(pBuffer) + dwTotal, nBytes - dwTotal, &dwMore, nullptr)) break;
        if (dwMore == 0) {
            SetLastError(ERROR_DISK_FULL);  // the system moves nothing more and names no cause
            break;
        }
        dwTotal += dwMore;
    }
    *pdwWritten = dwTotal;
    return NoteWriteResult(h, dwTotal == nBytes);
}

}  // namespace

HANDLE UnitCreateFileW(LPCWSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                       LPSECURITY_ATTRIBUTES lpSecurityAttributes, DWORD dwCreationDisposition,
                       DWORD dwFlagsAndAttributes, HANDLE hTemplateFile) {
    int nDevice = 0;
    std::u16string strName;
    if (lpFileName != nullptr && port_win32::ParseDeviceName(lpFileName, &nDevice)) {
        return port_win32::OpenDeviceHandle(nDevice, dwDesiredAccess);
    }
    // After a stop nothing is created or emptied.
    if (dwCreationDisposition != OPEN_EXISTING && port_win32::RefuseIfStopped()) {
        return INVALID_HANDLE_VALUE;
    }
    if (lpFileName != nullptr && port_common::IsFlashVolumePath(lpFileName, &strName)) {
        auto pFile = OpenFlashVolumeFile(strName, dwDesiredAccess, dwCreationDisposition);
        if (!pFile) return INVALID_HANDLE_VALUE;
        HANDLE h = port_common::RegisterHandle(std::move(pFile));
        if (h == nullptr) return INVALID_HANDLE_VALUE;
        SetLastError(ERROR_SUCCESS);
        return h;
    }
    if (lpFileName == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    return OpenHostFile(lpFileName, dwDesiredAccess, dwShareMode, lpSecurityAttributes, dwCreationDisposition,
                        dwFlagsAndAttributes, hTemplateFile);
}

namespace {

// A read or a write: the port's own (pfnPort over the file object) on the
// port's file handles, *pdwDone set to 0 first; the real call (pfnReal) on
// any other handle.
template <typename RealCall, typename PortCall>
BOOL RouteTransfer(HANDLE hFile, LPDWORD pdwDone, RealCall pfnReal, PortCall pfnPort) {
    // A stopped run reads and writes no file any more.
    if (port_win32::RefuseIfStopped()) {
        if (pdwDone != nullptr) *pdwDone = 0;
        return FALSE;
    }
    bool fPort = false;
    auto pFile = PortFileOf(hFile, &fPort);
    if (!fPort) return pfnReal();
    DWORD dwIgnored = 0;
    if (pdwDone == nullptr) pdwDone = &dwIgnored;
    *pdwDone = 0;
    return pFile && pfnPort(*pFile, pdwDone) ? TRUE : FALSE;
}

}  // namespace

BOOL UnitReadFile(HANDLE hFile, LPVOID pBuffer, DWORD nBytes, LPDWORD pdwRead, LPOVERLAPPED lpOverlapped) {
    return RouteTransfer(
        hFile, pdwRead, [&] { return ReadFile(hFile, pBuffer, nBytes, pdwRead, lpOverlapped); },
        [&](auto& flash, DWORD* pdwDone) { return flash.file.Read(pBuffer, nBytes, pdwDone); });
}

BOOL UnitWriteFile(HANDLE hFile, LPCVOID pBuffer, DWORD nBytes, LPDWORD pdwWritten, LPOVERLAPPED lpOverlapped) {
    return RouteTransfer(
        hFile, pdwWritten, [&] { return WriteHostFile(hFile, pBuffer, nBytes, pdwWritten, lpOverlapped); },
        [&](auto& flash, DWORD* pdwDone) { return flash.file.Write(pBuffer, nBytes, pdwDone); });
}

DWORD UnitSetFilePointer(HANDLE hFile, LONG lDistance, PLONG plDistanceHigh, DWORD dwMoveMethod) {
    bool fPort = false;
    auto pFile = PortFileOf(hFile, &fPort);
    if (!fPort) return SetFilePointer(hFile, lDistance, plDistanceHigh, dwMoveMethod);
    if (!pFile) return INVALID_SET_FILE_POINTER;
    auto seek = [&](int64_t llDistance, DWORD dwMethod, uint64_t* pullPosition) {
        return pFile->file.Seek(llDistance, dwMethod, pullPosition);
    };
    return port_common::SetFilePointerBy(seek, lDistance, plDistanceHigh, dwMoveMethod);
}

DWORD UnitGetFileSize(HANDLE hFile, LPDWORD pdwHigh) {
    bool fPort = false;
    auto pFile = PortFileOf(hFile, &fPort);
    if (!fPort) return GetFileSize(hFile, pdwHigh);
    if (!pFile) return INVALID_FILE_SIZE;
    const uint64_t ullSize = pFile->file.Size();
    if (pdwHigh) *pdwHigh = static_cast<DWORD>(ullSize >> 32);
    SetLastError(ERROR_SUCCESS);
    return static_cast<DWORD>(ullSize);
}

BOOL UnitCloseHandle(HANDLE hObject) {
    port_win32::HandleKind kind;
    if (!port_win32::IsPortHandle(hObject, &kind)) {
        ForgetWrittenFile(hObject);
        return CloseHandle(hObject);
    }
    // A partition search ends with FindClosePartition, not CloseHandle.
    if (kind == port_win32::HandleKind::PartitionSearch) return Fail(ERROR_INVALID_HANDLE);
    return port_common::UnregisterHandle(hObject) ? TRUE : FALSE;
}

BOOL UnitFlushFileBuffers(HANDLE hFile) {
    if (port_win32::RefuseIfStopped()) return FALSE;
    port_win32::HandleKind kind;
    if (!port_win32::IsPortHandle(hFile, &kind)) return NoteWriteResult(hFile, FlushFileBuffers(hFile));
    if (kind == port_win32::HandleKind::Device) return port_win32::FlushDeviceHandle(hFile) ? TRUE : FALSE;
    bool fPort = false;
    auto pFile = PortFileOf(hFile, &fPort);
    return pFile && pFile->file.Flush() ? TRUE : FALSE;
}

DWORD UnitGetFileAttributesW(LPCWSTR lpFileName) {
    std::u16string strName;
    if (lpFileName == nullptr || !port_common::IsFlashVolumePath(lpFileName, &strName)) {
        return GetFileAttributesW(lpFileName);
    }
    auto pFile = OpenFlashVolumeFile(strName, 0, OPEN_EXISTING);
    return pFile ? pFile->file.Attributes() : INVALID_FILE_ATTRIBUTES;
}

BOOL UnitSetFileAttributesW(LPCWSTR lpFileName, DWORD dwAttributes) {
    std::u16string strName;
    if (lpFileName == nullptr || !port_common::IsFlashVolumePath(lpFileName, &strName)) {
        return SetFileAttributesW(lpFileName, dwAttributes);
    }
    if (dwAttributes == INVALID_FILE_ATTRIBUTES) return Fail(ERROR_INVALID_PARAMETER);
    auto pFile = OpenFlashVolumeFile(strName, 0, OPEN_EXISTING);
    return pFile && pFile->file.SetAttributes(dwAttributes) ? TRUE : FALSE;
}

BOOL UnitDeleteFileW(LPCWSTR lpFileName) {
    std::u16string strName;
    // The flash volume's files are never deleted through this layer.
    if (lpFileName != nullptr && port_common::IsFlashVolumePath(lpFileName, &strName))
        return Fail(ERROR_PATH_NOT_FOUND);
    return DeleteFileW(lpFileName);
}

BOOL UnitMoveFileExW(LPCWSTR lpExistingFileName, LPCWSTR lpNewFileName, DWORD dwFlags) {
    if (port_win32::RefuseIfStopped()) return FALSE;
    std::u16string strName;
    // The flash volume's files are never renamed through this layer.
    if ((lpExistingFileName != nullptr && port_common::IsFlashVolumePath(lpExistingFileName, &strName)) ||
        (lpNewFileName != nullptr && port_common::IsFlashVolumePath(lpNewFileName, &strName))) {
        return Fail(ERROR_ACCESS_DENIED);
    }
    return MoveFileExW(lpExistingFileName, lpNewFileName, dwFlags);
}

// ---------------------------------------------------------------------------
// The routed stream calls
// ---------------------------------------------------------------------------

FILE* UnitWfopen(const wchar_t* pszPath, const wchar_t* pszMode) {
    std::u16string strName;
    if (pszPath == nullptr || pszMode == nullptr || !port_common::IsFlashVolumePath(pszPath, &strName)) {
        return _wfopen(pszPath, pszMode);
    }
    return OpenFlashStream(strName, pszMode);
}

size_t UnitFread(void* pBuffer, size_t cbItem, size_t cItems, FILE* pStream) {
    auto pFlash = FlashStreamOf(pStream);
    if (!pFlash) return fread(pBuffer, cbItem, cItems, pStream);
    if (cbItem == 0 || cItems == 0) return 0;
    if (cItems > 0x7FFFFFFFu / cbItem) return errno = EINVAL, 0;
    DWORD cbRead = 0;
    if (!pFlash->pFile->file.Read(pBuffer, static_cast<DWORD>(cbItem * cItems), &cbRead)) errno = EIO;
    return cbRead / cbItem;
}

size_t UnitFwrite(const void* pBuffer, size_t cbItem, size_t cItems, FILE* pStream) {
    auto pFlash = FlashStreamOf(pStream);
    if (!pFlash) return fwrite(pBuffer, cbItem, cItems, pStream);
    if (cbItem == 0 || cItems == 0) return 0;
    if (cItems > 0x7FFFFFFFu / cbItem) return errno = EINVAL, 0;
    uint64_t ullIgnored = 0;
    if (pFlash->fAppend) pFlash->pFile->file.Seek(0, FILE_END, &ullIgnored);
    DWORD cbWritten = 0;
    if (!pFlash->pFile->file.Write(pBuffer, static_cast<DWORD>(cbItem * cItems), &cbWritten)) {
        errno = port_common::ErrnoFromError(GetLastError());
    }
    return cbWritten / cbItem;
}

int UnitFseek(FILE* pStream, long lOffset, int nOrigin) {
    auto pFlash = FlashStreamOf(pStream);
    if (!pFlash) return fseek(pStream, lOffset, nOrigin);
    const DWORD dwMethod = nOrigin == SEEK_SET ? FILE_BEGIN : nOrigin == SEEK_CUR ? FILE_CURRENT : FILE_END;
    uint64_t ullPosition = 0;
    if ((nOrigin != SEEK_SET && nOrigin != SEEK_CUR && nOrigin != SEEK_END) ||
        !pFlash->pFile->file.Seek(lOffset, dwMethod, &ullPosition)) {
        errno = EINVAL;
        return -1;
    }
    return 0;
}

long UnitFtell(FILE* pStream) {
    auto pFlash = FlashStreamOf(pStream);
    if (!pFlash) return ftell(pStream);
    uint64_t ullPosition = 0;
    pFlash->pFile->file.Seek(0, FILE_CURRENT, &ullPosition);
    if (ullPosition > 0x7FFFFFFFu) return errno = EOVERFLOW, -1L;
    return static_cast<long>(ullPosition);
}

int UnitFflush(FILE* pStream) {
    // A flash volume stream holds nothing back: its writes reach the backing
    // at once, and the flush puts them on stable storage.
    auto pFlash = pStream != nullptr ? FlashStreamOf(pStream) : nullptr;
    if (!pFlash) return fflush(pStream);
    return pFlash->pFile->file.Flush() ? 0 : (errno = EIO, EOF);
}

int UnitFclose(FILE* pStream) {
    if (!FlashStreamOf(pStream)) return fclose(pStream);
    std::shared_ptr<FlashStream> pFlash;  // released after the lock
    StreamTable& table = TheStreams();
    AcquireSRWLockExclusive(&table.lock);
    auto it = table.streams.find(pStream);
    if (it != table.streams.end()) {
        pFlash = std::move(it->second);
        table.streams.erase(it);
    }
    ReleaseSRWLockExclusive(&table.lock);
    return pFlash && pFlash->pFile->file.Flush() ? 0 : (errno = EIO, EOF);
}
