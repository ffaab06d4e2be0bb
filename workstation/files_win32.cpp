// The workstation's files by path on Windows (files.h): CreateFileW and
// the handle's information, with what the system says of a reparse point
// (a symbolic link or a junction, not followed unless asked), a disk's
// number and length from its own requests, renames by MoveFileExW (write
// through); the random bytes are random_win32.cpp's.

// <windows.h> first: the system headers below stand on it.
#include "workstation/system_win32.h"

#include <winioctl.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "workstation/files.h"
#include "workstation/text.h"

namespace ws {

namespace {

// Opening for the attributes only: no sharing rule refuses it, and a
// folder opens too (backup semantics).
HANDLE OpenForFacts(const std::wstring& strPath, bool fFollowLinks) {
    const DWORD dwFlags = FILE_FLAG_BACKUP_SEMANTICS | (fFollowLinks ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
    return CreateFileW(strPath.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                       nullptr, OPEN_EXISTING, dwFlags, nullptr);
}

// A whole disk, partition or volume: its disk number and its length.
bool DiskFacts(HANDLE h, FileFacts* pFacts) {
    STORAGE_DEVICE_NUMBER number{};
    DWORD cbReturned = 0;
    if (!DeviceIoControl(h, IOCTL_STORAGE_GET_DEVICE_NUMBER, nullptr, 0, &number, sizeof(number), &cbReturned,
                         nullptr)) {
        return FailFromLastError();
    }
    pFacts->kind = KIND_DISK;
    pFacts->key = ObjectKey{true, number.DeviceNumber, 0};
    pFacts->dwLinks = 1;
    GET_LENGTH_INFORMATION length{};
    if (DeviceIoControl(h, IOCTL_DISK_GET_LENGTH_INFO, nullptr, 0, &length, sizeof(length), &cbReturned, nullptr)) {
        pFacts->qwBytes = static_cast<uint64_t>(length.Length.QuadPart);
    } else {
        DISK_GEOMETRY_EX geometry{};
        if (DeviceIoControl(h, IOCTL_DISK_GET_DRIVE_GEOMETRY_EX, nullptr, 0, &geometry, sizeof(geometry), &cbReturned,
                            nullptr)) {
            pFacts->qwBytes = static_cast<uint64_t>(geometry.DiskSize.QuadPart);
        }
    }
    return true;
}

FileKind KindOfAttributes(DWORD dwAttributes, bool fFollowLinks) {
    if (!fFollowLinks && (dwAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return KIND_LINK;
    if ((dwAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return KIND_FOLDER;
    if ((dwAttributes & FILE_ATTRIBUTE_DEVICE) != 0) return KIND_OTHER;
    return KIND_REGULAR;
}

bool HandleFacts(HANDLE h, bool fFollowLinks, FileFacts* pFacts) {
    *pFacts = FileFacts{};
    switch (GetFileType(h)) {
        case FILE_TYPE_CHAR:
            pFacts->kind = KIND_CHARACTER;
            return true;
        case FILE_TYPE_PIPE:
            pFacts->kind = KIND_FIFO;
            return true;
        case FILE_TYPE_DISK:
            break;
        default:
            pFacts->kind = KIND_OTHER;
            return true;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(h, &info)) return DiskFacts(h, pFacts);
    pFacts->kind = KindOfAttributes(info.dwFileAttributes, fFollowLinks);
    pFacts->key = ObjectKey{false, info.dwVolumeSerialNumber,
                            (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
    pFacts->dwLinks = info.nNumberOfLinks;
    pFacts->qwBytes = (static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    return true;
}

// The errno values of the system's errors a workstation program meets.
struct ErrorPair {
    DWORD dwError;
    int nErrno;
};
constexpr ErrorPair g_rgErrors[] = {
    {ERROR_FILE_NOT_FOUND, ENOENT},
    {ERROR_PATH_NOT_FOUND, ENOENT},
    {ERROR_INVALID_DRIVE, ENOENT},
    {ERROR_BAD_NETPATH, ENOENT},
    {ERROR_BAD_NET_NAME, ENOENT},
    {ERROR_BAD_PATHNAME, ENOENT},
    {ERROR_ACCESS_DENIED, EACCES},
    {ERROR_PRIVILEGE_NOT_HELD, EACCES},
    {ERROR_CANNOT_MAKE, EACCES},
    {ERROR_SHARING_VIOLATION, EBUSY},
    {ERROR_LOCK_VIOLATION, EBUSY},
    {ERROR_BUSY, EBUSY},
    {ERROR_DRIVE_LOCKED, EBUSY},
    {ERROR_FILE_EXISTS, EEXIST},
    {ERROR_ALREADY_EXISTS, EEXIST},
    {ERROR_DISK_FULL, ENOSPC},
    {ERROR_HANDLE_DISK_FULL, ENOSPC},
    {ERROR_WRITE_PROTECT, EROFS},
    {ERROR_NOT_ENOUGH_MEMORY, ENOMEM},
    {ERROR_OUTOFMEMORY, ENOMEM},
    {ERROR_INVALID_HANDLE, EBADF},
    {ERROR_INVALID_PARAMETER, EINVAL},
    {ERROR_INVALID_NAME, EINVAL},
    {ERROR_NEGATIVE_SEEK, EINVAL},
    {ERROR_DIRECTORY, ENOTDIR},
    {ERROR_DIR_NOT_EMPTY, ENOTEMPTY},
    {ERROR_FILENAME_EXCED_RANGE, ENAMETOOLONG},
    {ERROR_OPERATION_ABORTED, EINTR},
    {ERROR_NOT_SUPPORTED, ENOSYS},
    {ERROR_INVALID_FUNCTION, ENOSYS},
    {ERROR_CALL_NOT_IMPLEMENTED, ENOSYS},
    {ERROR_BROKEN_PIPE, EPIPE},
    {ERROR_NO_DATA, EPIPE},
    {ERROR_TOO_MANY_OPEN_FILES, EMFILE},
};

}  // namespace

int ErrnoFromSystem(uint32_t dwError) {
    for (const ErrorPair& pair : g_rgErrors) {
        if (pair.dwError == dwError) return pair.nErrno;
    }
    return EIO;  // a device that failed (not ready, a CRC error, gone): an I/O error
}

bool FailFromLastError() {
    errno = ErrnoFromSystem(GetLastError());
    return false;
}

std::wstring WideOf(const std::string& strUtf8) {
    const std::u16string str = Utf8ToUtf16(strUtf8);
    return std::wstring(str.begin(), str.end());
}

std::string Utf8Of(const wchar_t* pszWide, size_t cch) { return Utf16ToUtf8(std::u16string(pszWide, pszWide + cch)); }

std::string Utf8Of(const std::wstring& strWide) { return Utf8Of(strWide.data(), strWide.size()); }

bool IsDevicePath(const std::wstring& strPath) {
    if (strPath.size() < 5 || strPath[0] != L'\\' || strPath[1] != L'\\' || strPath[3] != L'\\') return false;
    const std::wstring strRest = strPath.substr(4);
    if (strPath[2] == L'.') return !(strRest.size() > 2 && strRest[1] == L':' && strRest[2] == L'\\');
    if (strPath[2] != L'?') return false;
    return strRest.find(L'\\') == std::wstring::npos || strRest.rfind(L"GLOBALROOT\\", 0) == 0;
}

std::wstring EnvironmentValue(const wchar_t* pszName) {
    std::wstring strValue(256, L'\0');
    for (;;) {
        const DWORD cch = GetEnvironmentVariableW(pszName, strValue.data(), static_cast<DWORD>(strValue.size()));
        if (cch == 0) return L"";
        if (cch < strValue.size()) {
            strValue.resize(cch);
            return strValue;
        }
        strValue.resize(cch);
    }
}

bool FactsOfPath(const std::string& strPath, bool fFollowLinks, FileFacts* pFacts) {
    const std::wstring strWide = WideOf(strPath);
    HANDLE h = OpenForFacts(strWide, fFollowLinks);
    if (h == INVALID_HANDLE_VALUE) return FailFromLastError();
    const bool fFacts = IsDevicePath(strWide) ? DiskFacts(h, pFacts) : HandleFacts(h, fFollowLinks, pFacts);
    const int nErr = errno;
    CloseHandle(h);
    errno = nErr;
    return fFacts;
}

bool FactsOf(FileHandle h, FileFacts* pFacts) { return HandleFacts(static_cast<HANDLE>(h), true, pFacts); }

FileHandle OpenForReading(const std::string& strPath) {
    // Others may read it meanwhile; no other program writes an image or a
    // disk while it is read.
    HANDLE h = CreateFileW(WideOf(strPath).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) FailFromLastError();
    return KeptHandle(h);
}

FileHandle OpenForWriting(const std::string& strPath) {
    HANDLE h = CreateFileW(WideOf(strPath).c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) FailFromLastError();
    return KeptHandle(h);
}

FileHandle CreateNew(const std::string& strPath) {
    // CREATE_NEW refuses anything at the name, a link included, and never
    // creates through one.
    HANDLE h = CreateFileW(WideOf(strPath).c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) FailFromLastError();
    return KeptHandle(h);
}

FileHandle OpenForAppending(const std::string& strPath) {
    // Append access alone: the system puts every write at the end. The
    // reparse point itself is opened, never what it leads to, and refused.
    HANDLE h = CreateFileW(WideOf(strPath).c_str(), FILE_APPEND_DATA | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                           FILE_SHARE_READ, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT,
                           nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        FailFromLastError();
        return NO_FILE;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (GetFileInformationByHandle(h, &info) && (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        CloseHandle(h);
        errno = ELOOP;
        return NO_FILE;
    }
    return h;
}

FileHandle DuplicateFile(FileHandle h) {
    HANDLE hCopy = nullptr;
    if (!::DuplicateHandle(GetCurrentProcess(), static_cast<HANDLE>(h), GetCurrentProcess(), &hCopy, 0, FALSE,
                           DUPLICATE_SAME_ACCESS)) {
        FailFromLastError();
        return NO_FILE;
    }
    return hCopy;
}

bool CloseFile(FileHandle h) { return CloseHandle(static_cast<HANDLE>(h)) || FailFromLastError(); }

bool SetFileBytes(FileHandle h, uint64_t qwBytes) {
    // By the handle's information, not its position, which positioned
    // transfers on other threads move.
    FILE_END_OF_FILE_INFO info{};
    info.EndOfFile.QuadPart = static_cast<LONGLONG>(qwBytes);
    return SetFileInformationByHandle(static_cast<HANDLE>(h), FileEndOfFileInfo, &info, sizeof(info)) ||
           FailFromLastError();
}

bool SyncFileData(FileHandle h) { return FlushFileBuffers(static_cast<HANDLE>(h)) || FailFromLastError(); }

bool RenameOver(const std::string& strFrom, const std::string& strTo) {
    return MoveFileExW(WideOf(strFrom).c_str(), WideOf(strTo).c_str(),
                       MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) ||
           FailFromLastError();
}

bool RemoveFile(const std::string& strPath) { return DeleteFileW(WideOf(strPath).c_str()) || FailFromLastError(); }

bool MakeFolder(const std::string& strPath) {
    return CreateDirectoryW(WideOf(strPath).c_str(), nullptr) || FailFromLastError();
}

FileHandle StandardHandle(int nStream) {
    const DWORD dwWhich = nStream == 0 ? STD_INPUT_HANDLE : nStream == 1 ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE;
    return KeptHandle(GetStdHandle(dwWhich));
}

bool IsTerminal(FileHandle h) {
    DWORD dwMode = 0;
    return h != NO_FILE && GetConsoleMode(static_cast<HANDLE>(h), &dwMode) != 0;
}

bool IsPathSeparator(char ch) { return ch == '/' || ch == '\\'; }

std::string JoinPath(const std::string& strFolder, const std::string& strName) {
    if (strFolder.empty()) return strName;
    return IsPathSeparator(strFolder.back()) ? strFolder + strName : strFolder + "\\" + strName;
}

bool SetFileTimes(FileHandle h, int64_t llModified, int64_t llAccessed) {
    // FILETIME counts 100 ns from 1601-01-01 UTC.
    constexpr int64_t SECONDS_1601_TO_1970 = 11644473600LL;
    constexpr int64_t TICKS_PER_SECOND = 10000000LL;
    auto fileTime = [](int64_t llSeconds) {
        const uint64_t qw = static_cast<uint64_t>((llSeconds + SECONDS_1601_TO_1970) * TICKS_PER_SECOND);
        return FILETIME{static_cast<DWORD>(qw), static_cast<DWORD>(qw >> 32)};
    };
    if (llModified < -SECONDS_1601_TO_1970 || llAccessed < -SECONDS_1601_TO_1970) {
        errno = EINVAL;
        return false;
    }
    const FILETIME modified = fileTime(llModified);
    const FILETIME accessed = fileTime(llAccessed);
    return SetFileTime(static_cast<HANDLE>(h), nullptr, &accessed, &modified) || FailFromLastError();
}

// Windows says whether a folder takes a file only when one is made there.
bool MayWriteIn(const std::string&) { return true; }

bool IsPlainName(const std::string& strName) {
    if (strName.empty() || strName == "." || strName == "..") return false;
    for (char ch : strName) {
        if (static_cast<unsigned char>(ch) < 0x20 || strchr("<>:\"/\\|?*", ch) != nullptr) return false;
    }
    if (strName.back() == '.' || strName.back() == ' ') return false;
    // A device's name stands for the device in every folder, with any extension.
    std::string strBase = strName.substr(0, strName.find('.'));
    while (!strBase.empty() && strBase.back() == ' ') strBase.pop_back();
    for (char& ch : strBase) ch = static_cast<char>(toupper(static_cast<unsigned char>(ch)));
    static const char* const rgDevices[] = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
    for (const char* pszDevice : rgDevices) {
        if (strBase == pszDevice) return false;
    }
    const bool fNumbered = strBase.size() == 4 && (strBase.rfind("COM", 0) == 0 || strBase.rfind("LPT", 0) == 0) &&
                           strBase[3] >= '0' && strBase[3] <= '9';
    return !fNumbered;
}

Folder::~Folder() { Close(); }

void Folder::Close() {
    if (m_h != NO_FILE) CloseHandle(static_cast<HANDLE>(m_h));
    m_h = NO_FILE;
}

bool Folder::Open(const std::string& strPath) {
    Close();
    m_strPath = strPath;
    const std::wstring strWide = WideOf(strPath);
    // No delete sharing: the folder is not renamed or removed while it is
    // held; its times may be set through the handle where this account may.
    const DWORD dwShare = FILE_SHARE_READ | FILE_SHARE_WRITE;
    const DWORD dwFlags = FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT;
    HANDLE h = CreateFileW(strWide.c_str(), FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES, dwShare, nullptr,
                           OPEN_EXISTING, dwFlags, nullptr);
    if (h == INVALID_HANDLE_VALUE && GetLastError() == ERROR_ACCESS_DENIED) {
        h = CreateFileW(strWide.c_str(), FILE_READ_ATTRIBUTES, dwShare, nullptr, OPEN_EXISTING, dwFlags, nullptr);
    }
    if (h == INVALID_HANDLE_VALUE) return FailFromLastError();
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(h, &info)) {
        FailFromLastError();
        CloseHandle(h);
        return false;
    }
    if ((info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) !=
        FILE_ATTRIBUTE_DIRECTORY) {
        errno = (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ? ELOOP : ENOTDIR;
        CloseHandle(h);
        return false;
    }
    m_h = h;
    return true;
}

bool Folder::OpenIn(const Folder& parent, const std::string& strName, bool fMake) {
    const std::string strPath = JoinPath(parent.m_strPath, strName);
    if (fMake && !CreateDirectoryW(WideOf(strPath).c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
        Close();
        m_strPath = strPath;
        return FailFromLastError();
    }
    return Open(strPath);
}

bool Folder::CopyOf(const Folder& other) {
    Close();
    m_strPath = other.m_strPath;
    m_h = DuplicateFile(other.m_h);
    return m_h != NO_FILE;
}

bool Folder::FactsOfEntry(const std::string& strName, FileFacts* pFacts) const {
    return FactsOfPath(JoinPath(m_strPath, strName), false, pFacts);
}

FileHandle Folder::CreateEntry(const std::string& strName) const { return CreateNew(JoinPath(m_strPath, strName)); }

bool Folder::RenameEntry(const std::string& strFrom, const std::string& strTo) const {
    return RenameOver(JoinPath(m_strPath, strFrom), JoinPath(m_strPath, strTo));
}

bool Folder::RemoveEntry(const std::string& strName) const { return RemoveFile(JoinPath(m_strPath, strName)); }

bool Folder::Sync() const { return SyncFolder(JoinPath(m_strPath, ".")); }

}  // namespace ws
