#include "capture/image_output.h"

#include <cstring>

#include "report/report.h"

ImageOutput::ImageOutput(LPCWSTR pszPath) : m_pszPath(pszPath) {}

ImageOutput::~ImageOutput() {
    Close();
    // m_szPartial names a file only once this capture created it.
    if (m_szPartial[0] != 0 && !m_fCommitted && m_fDeleteOnFailure) DeleteFileW(m_szPartial);
}

bool ImageOutput::DestinationWritable() const {
    const DWORD dwAttributes = GetFileAttributesW(m_pszPath);
    if (dwAttributes == INVALID_FILE_ATTRIBUTES) {
        const DWORD dwError = GetLastError();
        return dwError == ERROR_FILE_NOT_FOUND || dwError == ERROR_PATH_NOT_FOUND;
    }
    if (dwAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) return false;
    // An existing file is replaced only when this capture could write it
    // itself: not read-only, not held by anyone (the captured disk's own
    // file is held by this capture).
    HANDLE h =
        CreateFileW(m_pszPath, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    CloseHandle(h);
    return true;
}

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
    const DWORD dwAttributes = GetFileAttributesW(m_szPartial);
    if (dwAttributes != INVALID_FILE_ATTRIBUTES &&
        (dwAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE))) {
        m_szPartial[0] = 0;
        return false;
    }
    m_hFile = CreateFileW(m_szPartial, GENERIC_READ | GENERIC_WRITE, dwShareMode, nullptr, CREATE_ALWAYS,
                          FILE_ATTRIBUTE_NORMAL, nullptr);
    if (m_hFile == INVALID_HANDLE_VALUE) {
        DebugTrace(1, TEXT("***ERROR*** Failed to create \"%s\" (%08X)!\n"), m_szPartial, GetLastError());
        m_szPartial[0] = 0;
        return false;
    }
    return true;
}

bool ImageOutput::Flush() {
    if (m_hFile != INVALID_HANDLE_VALUE && FlushFileBuffers(m_hFile)) return true;
    DebugTrace(1, TEXT("***ERROR*** Failed to flush \"%s\" (%08X)!\n"), m_szPartial, GetLastError());
    return false;
}

bool ImageOutput::Close() {
    if (m_hFile == INVALID_HANDLE_VALUE) return true;
    const BOOL fClosed = CloseHandle(m_hFile);
    m_hFile = INVALID_HANDLE_VALUE;
    return fClosed != FALSE;
}

bool ImageOutput::Commit() {
    if (m_hFile == INVALID_HANDLE_VALUE || !Close()) return false;
    if (!MoveFileExW(m_szPartial, m_pszPath, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        DebugTrace(1, TEXT("***ERROR*** Failed to rename \"%s\" to \"%s\" (%08X)!\n"), m_szPartial, m_pszPath,
                   GetLastError());
        return false;
    }
    m_fCommitted = true;
    return true;
}
