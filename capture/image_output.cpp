#include "capture/image_output.h"

#include <cstring>

#include "report/report.h"

ImageOutput::ImageOutput(LPCWSTR pszPath) : m_pszPath(pszPath) {}

ImageOutput::~ImageOutput() {
    Close();
    // m_szPartial names a file only once this capture created it.
    if (m_szPartial[0] != 0 && !m_fCommitted && m_fDeleteOnFailure) DeleteFileW(m_szPartial);
}

namespace {

// The file's offsets beyond which the platform's file pointer cannot be set.
constexpr uint64_t FILE_REACH = 0x7FFFFFFFFFFFFFFFull;

// True when what lies at pszPath may be replaced by the capture's image:
// nothing, or a regular file this capture could write itself. The OS opens
// only a regular file, refuses a read-only one and one it or another
// program holds (the captured disk's own file is held by this capture),
// and says why it refuses; what is not a file (a folder, a device, a link)
// is known by its attributes.
bool MayReplace(LPCWSTR pszPath) {
    HANDLE h =
        CreateFileW(pszPath, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD dwError = GetLastError();
        if (dwError != ERROR_FILE_NOT_FOUND && dwError != ERROR_PATH_NOT_FOUND) return false;
        // Not found as a file: nothing is there, or something that is no file.
        return GetFileAttributesW(pszPath) == INVALID_FILE_ATTRIBUTES;
    }
    CloseHandle(h);
    const DWORD dwAttributes = GetFileAttributesW(pszPath);
    constexpr DWORD NOT_A_FILE = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE | FILE_ATTRIBUTE_REPARSE_POINT;
    return dwAttributes != INVALID_FILE_ATTRIBUTES && (dwAttributes & NOT_A_FILE) == 0;
}

}  // namespace

bool ImageOutput::DestinationWritable() const { return MayReplace(m_pszPath); }

bool ImageOutput::Create(DWORD dwShareMode) {
    const size_t cchPath = wcslen(m_pszPath);
    const size_t cchSuffix = sizeof(szPartialSuffix) / sizeof(szPartialSuffix[0]) - 1;
    if (cchPath + cchSuffix >= PARTIAL_PATH_CHARS) return false;
    memcpy(m_szPartial, m_pszPath, cchPath * sizeof(WCHAR));
    memcpy(m_szPartial + cchPath, szPartialSuffix, (cchSuffix + 1) * sizeof(WCHAR));
    if (!DestinationWritable()) {
        DebugTrace(1, TEXT("***ERROR*** The image cannot be written at \"%s\" (%08X)!\n"), m_pszPath, GetLastError());
        m_szPartial[0] = 0;
        return false;
    }
    m_hFile = CreatePartial(dwShareMode);
    if (m_hFile == INVALID_HANDLE_VALUE) {
        DebugTrace(1, TEXT("***ERROR*** Failed to create \"%s\" (%08X)!\n"), m_szPartial, GetLastError());
        m_szPartial[0] = 0;
        return false;
    }
    m_file.Attach(m_hFile, FILE_REACH, true);
    return true;
}

int ImageOutput::WriteAtOf(void* pContext, uint64_t qwOffset, const void* pBuffer, size_t cb) {
    return static_cast<ImageOutput*>(pContext)->m_file.WriteAt(qwOffset, pBuffer, cb);
}

int ImageOutput::SizeOf(void* pContext, uint64_t* pqwBytes) {
    return static_cast<ImageOutput*>(pContext)->m_file.Size(pqwBytes);
}

// The output's own flush, which traces its failure.
int ImageOutput::SyncOf(void* pContext) { return static_cast<ImageOutput*>(pContext)->Flush() ? IO_OK : IO_ERROR; }

ByteStore ImageOutput::Store() { return ByteStore{this, nullptr, WriteAtOf, SizeOf, SyncOf}; }

HANDLE ImageOutput::CreatePartial(DWORD dwShareMode) const {
    auto create = [&] {
        return CreateFileW(m_szPartial, GENERIC_READ | GENERIC_WRITE, dwShareMode, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    };
    // Made new, never opened over something that is there.
    HANDLE h = create();
    if (h != INVALID_HANDLE_VALUE) return h;
    const DWORD dwError = GetLastError();
    if (dwError != ERROR_FILE_EXISTS && dwError != ERROR_ALREADY_EXISTS) return INVALID_HANDLE_VALUE;
    // What an earlier capture left there goes, when it is a file this
    // capture could write itself (not a link, a folder, a device, a file
    // another run writes); anything else stays, and the capture is refused.
    if (!MayReplace(m_szPartial) || !DeleteFileW(m_szPartial)) return INVALID_HANDLE_VALUE;
    return create();
}

bool ImageOutput::Flush() {
    if (m_hFile != INVALID_HANDLE_VALUE && FlushFileBuffers(m_hFile)) return true;
    DebugTrace(1, TEXT("***ERROR*** Failed to flush \"%s\" (%08X)!\n"), m_szPartial, GetLastError());
    return false;
}

bool ImageOutput::Close() {
    if (m_hFile == INVALID_HANDLE_VALUE) return true;
    const BOOL fClosed = CloseHandle(m_hFile);
    // Cleared even when closing failed, so the destructor never closes the handle twice.
    m_hFile = INVALID_HANDLE_VALUE;
    return fClosed != FALSE;
}

bool ImageOutput::Commit() {
    // The handle must go first: without delete sharing, an open file cannot be renamed.
    if (m_hFile == INVALID_HANDLE_VALUE || !Close()) return false;
    if (!MoveFileExW(m_szPartial, m_pszPath, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        DebugTrace(1, TEXT("***ERROR*** Failed to rename \"%s\" to \"%s\" (%08X)!\n"), m_szPartial, m_pszPath,
                   GetLastError());
        return false;
    }
    m_fCommitted = true;
    return true;
}
