// Files on Win32, as the unit has them. A device name ("DSKn:") opens a
// block device (devices.cpp); "\Hard Disk\NAME" names a file of the unit's
// flash volume (unit_os_common/flash_file.h over DSK1:'s backing), opened
// through CreateFileW or the C runtime's _wfopen; every other path, and
// every other handle or stream, is the real system's or C runtime's.

#include <map>

#include "unit_os_common/file_pointer.h"
#include "unit_os_common/flash_file.h"
#include "unit_os_win32/port_internal.h"

namespace {

bool Fail(DWORD dwError) {
    SetLastError(dwError);
    return false;
}

// DSK1:'s backing behind the flash volume.
class HandleBacking : public unit_os::VolumeBacking {
  public:
    HandleBacking(HANDLE h, bool fWritable) : m_h(h), m_fWritable(fWritable) {}
    ~HandleBacking() override { CloseHandle(m_h); }
    // Puts what was written on stable storage.
    bool Flush() { return !m_fWritten || FlushFileBuffers(m_h); }
    bool ReadAt(uint64_t qwOffset, void* pBuffer, size_t cb) override {
        return port::ReadAt(m_h, qwOffset, pBuffer, cb);
    }
    bool WriteAt(uint64_t qwOffset, const void* pBuffer, size_t cb) override {
        m_fWritten = true;
        return port::WriteAt(m_h, qwOffset, pBuffer, cb);
    }
    bool Writable() const override { return m_fWritable; }

  private:
    const HANDLE m_h;
    const bool m_fWritable;
    bool m_fWritten = false;
};

// One open file of the flash volume; it works only while the store stays
// mounted.
class FlashVolumeFile : public port::HandleObject {
  public:
    FlashVolumeFile() : HandleObject(port::HandleKind::File) {}

    bool Read(void* pBuffer, DWORD cb, DWORD* pcbRead) {
        *pcbRead = 0;
        return CheckMounted() && file.Read(pBuffer, cb, pcbRead);
    }
    bool Write(const void* pBuffer, DWORD cb, DWORD* pcbWritten) {
        *pcbWritten = 0;
        return CheckMounted() && file.Write(pBuffer, cb, pcbWritten);
    }
    DWORD Attributes() { return CheckMounted() ? file.Attributes() : INVALID_FILE_ATTRIBUTES; }
    bool SetAttributes(DWORD dwAttributes) { return CheckMounted() && file.SetAttributes(dwAttributes); }
    bool Flush() { return pBacking->Flush() || Fail(ERROR_WRITE_FAULT); }

    unit_os::FlashFile file;
    HandleBacking* pBacking = nullptr;  // owned by file

  private:
    static bool CheckMounted() { return port::IsStoreMounted(unit_os::FLASH_DEVICE) || Fail(ERROR_NOT_READY); }
};

// Opens NAME of "\Hard Disk\NAME" with GENERIC_* access and a CreateFileW
// disposition: an existing file (or, for its attributes only, a folder; ""
// is the root) while DSK1:'s store is mounted. nullptr with the last error
// set: ERROR_PATH_NOT_FOUND while the store is dismounted or the volume
// cannot be read, ERROR_ACCESS_DENIED for a disposition that would create
// or truncate, and the errors of unit_os::FlashFile::Open.
std::shared_ptr<FlashVolumeFile> OpenFlashVolumeFile(const std::u16string& strName, DWORD dwAccess,
                                                     DWORD dwDisposition) {
    if (!unit_os::FlashFile::OpensWith(dwDisposition)) return Fail(ERROR_ACCESS_DENIED), nullptr;
    if (!port::IsStoreMounted(unit_os::FLASH_DEVICE)) return Fail(ERROR_PATH_NOT_FOUND), nullptr;
    DWORD dwSectorBytes = 0;
    bool fWritable = false;
    HANDLE h = port::OpenVolumeBacking(unit_os::FLASH_DEVICE, &dwSectorBytes, &fWritable);
    if (h == INVALID_HANDLE_VALUE) return Fail(ERROR_PATH_NOT_FOUND), nullptr;
    auto pBacking = std::make_unique<HandleBacking>(h, fWritable);
    if (dwSectorBytes != FAT_VOLUME_SECTOR_BYTES) return Fail(ERROR_NOT_SUPPORTED), nullptr;
    auto pFile = std::make_shared<FlashVolumeFile>();
    pFile->pBacking = pBacking.get();
    if (!pFile->file.Open(std::move(pBacking), strName, dwAccess)) return nullptr;
    SetLastError(ERROR_SUCCESS);
    return pFile;
}

// The flash volume file behind one of the port's handles; nullptr (and
// *pfPort false) when h is not the port's. A port handle of another kind
// takes no file calls: ERROR_NOT_SUPPORTED for a device, else
// ERROR_INVALID_HANDLE.
std::shared_ptr<FlashVolumeFile> PortFileOf(HANDLE h, bool* pfPort) {
    port::HandleKind kind;
    *pfPort = port::IsPortHandle(h, &kind);
    if (!*pfPort) return nullptr;
    if (kind != port::HandleKind::File) {
        SetLastError(kind == port::HandleKind::Device ? ERROR_NOT_SUPPORTED : ERROR_INVALID_HANDLE);
        return nullptr;
    }
    return port::LookupHandleAs<FlashVolumeFile>(h, port::HandleKind::File);
}

// ---------------------------------------------------------------------------
// Streams of the flash volume
// ---------------------------------------------------------------------------

// The access and disposition a C runtime mode string asks for: r, w or a,
// optionally followed by '+', 'b' and 't'. False for any other mode.
bool ParseStreamMode(const wchar_t* pszMode, DWORD* pdwAccess, DWORD* pdwDisposition) {
    bool fPlus = false;
    for (const wchar_t* p = pszMode + 1; *p; ++p) {
        if (*p == L'+') {
            fPlus = true;
        } else if (*p != L'b' && *p != L't') {
            return false;
        }
    }
    const DWORD dwBoth = GENERIC_READ | GENERIC_WRITE;
    switch (pszMode[0]) {
        case L'r':
            *pdwAccess = fPlus ? dwBoth : GENERIC_READ;
            *pdwDisposition = OPEN_EXISTING;
            return true;
        case L'w':
            *pdwAccess = fPlus ? dwBoth : GENERIC_WRITE;
            *pdwDisposition = CREATE_ALWAYS;
            return true;
        case L'a':
            *pdwAccess = fPlus ? dwBoth : GENERIC_WRITE;
            *pdwDisposition = OPEN_ALWAYS;
            return true;
        default:
            return false;
    }
}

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

int ErrnoFromError(DWORD dwError) {
    switch (dwError) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
            return ENOENT;
        case ERROR_ACCESS_DENIED:
            return EACCES;
        case ERROR_WRITE_PROTECT:
            return EROFS;
        case ERROR_DISK_FULL:
            return ENOSPC;
        case ERROR_INVALID_PARAMETER:
            return EINVAL;
        default:
            return EIO;
    }
}

FILE* OpenFlashStream(const std::u16string& strName, const wchar_t* pszMode) {
    DWORD dwAccess = 0, dwDisposition = 0;
    if (!ParseStreamMode(pszMode, &dwAccess, &dwDisposition)) return FailStream(ERROR_INVALID_PARAMETER, EINVAL);
    auto pStream = std::make_shared<FlashStream>();
    pStream->pFile = OpenFlashVolumeFile(strName, dwAccess, dwDisposition);
    if (!pStream->pFile) return FailStream(GetLastError(), ErrnoFromError(GetLastError()));
    pStream->fAppend = pszMode[0] == L'a';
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

HANDLE UnitCreateFileW(LPCWSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                       LPSECURITY_ATTRIBUTES lpSecurityAttributes, DWORD dwCreationDisposition,
                       DWORD dwFlagsAndAttributes, HANDLE hTemplateFile) {
    int nDevice = 0;
    std::u16string strName;
    if (lpFileName != nullptr && port::ParseDeviceName(lpFileName, &nDevice)) {
        return port::OpenDeviceHandle(nDevice, dwDesiredAccess);
    }
    if (lpFileName != nullptr && unit_os::IsFlashVolumePath(lpFileName, &strName)) {
        auto pFile = OpenFlashVolumeFile(strName, dwDesiredAccess, dwCreationDisposition);
        if (!pFile) return INVALID_HANDLE_VALUE;
        HANDLE h = port::RegisterHandle(std::move(pFile));
        if (h == nullptr) return INVALID_HANDLE_VALUE;
        SetLastError(ERROR_SUCCESS);
        return h;
    }
    return CreateFileW(lpFileName, dwDesiredAccess, dwShareMode, lpSecurityAttributes, dwCreationDisposition,
                       dwFlagsAndAttributes, hTemplateFile);
}

BOOL UnitReadFile(HANDLE hFile, LPVOID pBuffer, DWORD nBytes, LPDWORD pdwRead, LPOVERLAPPED lpOverlapped) {
    bool fPort = false;
    auto pFile = PortFileOf(hFile, &fPort);
    if (!fPort) return ReadFile(hFile, pBuffer, nBytes, pdwRead, lpOverlapped);
    DWORD dwIgnored = 0;
    if (pdwRead == nullptr) pdwRead = &dwIgnored;
    *pdwRead = 0;
    return pFile && pFile->Read(pBuffer, nBytes, pdwRead) ? TRUE : FALSE;
}

BOOL UnitWriteFile(HANDLE hFile, LPCVOID pBuffer, DWORD nBytes, LPDWORD pdwWritten, LPOVERLAPPED lpOverlapped) {
    bool fPort = false;
    auto pFile = PortFileOf(hFile, &fPort);
    if (!fPort) return WriteFile(hFile, pBuffer, nBytes, pdwWritten, lpOverlapped);
    DWORD dwIgnored = 0;
    if (pdwWritten == nullptr) pdwWritten = &dwIgnored;
    *pdwWritten = 0;
    return pFile && pFile->Write(pBuffer, nBytes, pdwWritten) ? TRUE : FALSE;
}

DWORD UnitSetFilePointer(HANDLE hFile, LONG lDistance, PLONG plDistanceHigh, DWORD dwMoveMethod) {
    bool fPort = false;
    auto pFile = PortFileOf(hFile, &fPort);
    if (!fPort) return SetFilePointer(hFile, lDistance, plDistanceHigh, dwMoveMethod);
    if (!pFile) return INVALID_SET_FILE_POINTER;
    auto seek = [&](int64_t llDistance, DWORD dwMethod, uint64_t* pullPosition) {
        return pFile->file.Seek(llDistance, dwMethod, pullPosition);
    };
    return unit_os::SetFilePointerBy(seek, lDistance, plDistanceHigh, dwMoveMethod);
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
    port::HandleKind kind;
    if (!port::IsPortHandle(hObject, &kind)) return CloseHandle(hObject);
    // A partition search ends with FindClosePartition, not CloseHandle.
    if (kind == port::HandleKind::PartitionSearch) return Fail(ERROR_INVALID_HANDLE);
    return port::UnregisterHandle(hObject) ? TRUE : FALSE;
}

BOOL UnitFlushFileBuffers(HANDLE hFile) {
    port::HandleKind kind;
    if (!port::IsPortHandle(hFile, &kind)) return FlushFileBuffers(hFile);
    if (kind == port::HandleKind::Device) return port::FlushDeviceHandle(hFile) ? TRUE : FALSE;
    bool fPort = false;
    auto pFile = PortFileOf(hFile, &fPort);
    return pFile && pFile->Flush() ? TRUE : FALSE;
}

DWORD UnitGetFileAttributesW(LPCWSTR lpFileName) {
    std::u16string strName;
    if (lpFileName == nullptr || !unit_os::IsFlashVolumePath(lpFileName, &strName)) {
        return GetFileAttributesW(lpFileName);
    }
    auto pFile = OpenFlashVolumeFile(strName, 0, OPEN_EXISTING);
    return pFile ? pFile->Attributes() : INVALID_FILE_ATTRIBUTES;
}

BOOL UnitSetFileAttributesW(LPCWSTR lpFileName, DWORD dwAttributes) {
    std::u16string strName;
    if (lpFileName == nullptr || !unit_os::IsFlashVolumePath(lpFileName, &strName)) {
        return SetFileAttributesW(lpFileName, dwAttributes);
    }
    if (dwAttributes == INVALID_FILE_ATTRIBUTES) return Fail(ERROR_INVALID_PARAMETER);
    auto pFile = OpenFlashVolumeFile(strName, 0, OPEN_EXISTING);
    return pFile && pFile->SetAttributes(dwAttributes) ? TRUE : FALSE;
}

BOOL UnitDeleteFileW(LPCWSTR lpFileName) {
    std::u16string strName;
    // The flash volume's files are never deleted through this layer.
    if (lpFileName != nullptr && unit_os::IsFlashVolumePath(lpFileName, &strName)) return Fail(ERROR_PATH_NOT_FOUND);
    return DeleteFileW(lpFileName);
}

BOOL UnitMoveFileExW(LPCWSTR lpExistingFileName, LPCWSTR lpNewFileName, DWORD dwFlags) {
    std::u16string strName;
    // The flash volume's files are never renamed through this layer.
    if ((lpExistingFileName != nullptr && unit_os::IsFlashVolumePath(lpExistingFileName, &strName)) ||
        (lpNewFileName != nullptr && unit_os::IsFlashVolumePath(lpNewFileName, &strName))) {
        return Fail(ERROR_ACCESS_DENIED);
    }
    return MoveFileExW(lpExistingFileName, lpNewFileName, dwFlags);
}

// ---------------------------------------------------------------------------
// The routed stream calls
// ---------------------------------------------------------------------------

FILE* UnitWfopen(const wchar_t* pszPath, const wchar_t* pszMode) {
    std::u16string strName;
    if (pszPath == nullptr || pszMode == nullptr || !unit_os::IsFlashVolumePath(pszPath, &strName)) {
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
    if (!pFlash->pFile->Read(pBuffer, static_cast<DWORD>(cbItem * cItems), &cbRead)) errno = EIO;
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
    if (!pFlash->pFile->Write(pBuffer, static_cast<DWORD>(cbItem * cItems), &cbWritten)) {
        errno = ErrnoFromError(GetLastError());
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
    return pFlash->pFile->Flush() ? 0 : (errno = EIO, EOF);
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
    return pFlash && pFlash->pFile->Flush() ? 0 : (errno = EIO, EOF);
}
