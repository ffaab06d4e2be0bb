/*
 * Lets an open platform file handle serve as a byte store: Store passes the object itself as
 * context, and the plain functions cast it back and call the matching method. Reads and writes
 * first go through MoveTo, which seeks through SetPointer only when the remembered position
 * differs from the wanted offset or is in doubt. Attach has to come first, and the FileStore must
 * outlive the ByteStore made from it.
 */
#include "image/file_store.h"

namespace {

// ReadFile and WriteFile take a DWORD count: larger transfers go in parts.
constexpr DWORD MAX_TRANSFER_BYTES = 0x40000000u;

// A transfer of 0x50000000 bytes goes as 0x40000000, then 0x10000000.
DWORD PartOf(size_t cb) { return cb > MAX_TRANSFER_BYTES ? MAX_TRANSFER_BYTES : static_cast<DWORD>(cb); }

int ReadAtOf(void* pContext, uint64_t qwOffset, void* pBuffer, size_t cb) {
    return static_cast<FileStore*>(pContext)->ReadAt(qwOffset, pBuffer, cb);
}

int WriteAtOf(void* pContext, uint64_t qwOffset, const void* pBuffer, size_t cb) {
    return static_cast<FileStore*>(pContext)->WriteAt(qwOffset, pBuffer, cb);
}

int SizeOf(void* pContext, uint64_t* pqwBytes) { return static_cast<FileStore*>(pContext)->Size(pqwBytes); }

int SyncOf(void* pContext) { return static_cast<FileStore*>(pContext)->Sync(); }

}  // namespace

void FileStore::Attach(HANDLE hFile, uint64_t qwReach, bool fAtStart) {
    m_hFile = hFile;
    m_qwReach = qwReach;
    m_qwPosition = 0;
    m_fPositionKnown = fAtStart;
}

ByteStore FileStore::Store() { return ByteStore{this, ReadAtOf, WriteAtOf, SizeOf, SyncOf}; }

bool FileStore::SetPointer(int64_t llDistance, DWORD dwMethod, uint64_t* pqwPosition) {
    // Forgotten before the seek, so that after a failure MoveTo cannot trust a stale position.
    m_fPositionKnown = false;
    LONG lHigh = static_cast<LONG>(static_cast<uint64_t>(llDistance) >> 32);
    // 0xFFFFFFFF is also a valid low half, as in position 0x1FFFFFFFF; only the last error tells
    // it from a failure, so an older error must not linger.
    SetLastError(ERROR_SUCCESS);
    const DWORD dwLow =
        SetFilePointer(m_hFile, static_cast<LONG>(static_cast<uint64_t>(llDistance) & 0xFFFFFFFFu), &lHigh, dwMethod);
    if (dwLow == INVALID_SET_FILE_POINTER && GetLastError() != ERROR_SUCCESS) return false;
    *pqwPosition = (static_cast<uint64_t>(static_cast<DWORD>(lHigh)) << 32) | dwLow;
    m_qwPosition = *pqwPosition;
    m_fPositionKnown = true;
    return true;
}

int FileStore::MoveTo(uint64_t qwOffset) {
    if (qwOffset > m_qwReach) return IO_ERROR;
    if (m_fPositionKnown && m_qwPosition == qwOffset) return IO_OK;
    uint64_t qwPosition = 0;
    return SetPointer(static_cast<int64_t>(qwOffset), FILE_BEGIN, &qwPosition) ? IO_OK : IO_ERROR;
}

int FileStore::ReadAt(uint64_t qwOffset, void* pBuffer, size_t cb) {
    if (IoFailed(MoveTo(qwOffset))) return IO_ERROR;
    auto* pb = static_cast<uint8_t*>(pBuffer);
    while (cb > 0) {
        DWORD cbRead = 0;
        if (!ReadFile(m_hFile, pb, PartOf(cb), &cbRead, nullptr)) {
            m_fPositionKnown = false;
            return IO_ERROR;
        }
        // Nothing more: the file ends before the bytes asked for.
        if (cbRead == 0) return IO_DAMAGED;
        // A short read is no failure: the loop asks for the rest from here.
        m_qwPosition += cbRead;
        pb += cbRead;
        cb -= cbRead;
    }
    return IO_OK;
}

int FileStore::WriteAt(uint64_t qwOffset, const void* pBuffer, size_t cb) {
    if (IoFailed(MoveTo(qwOffset))) return IO_ERROR;
    const auto* pb = static_cast<const uint8_t*>(pBuffer);
    while (cb > 0) {
        const DWORD cbPart = PartOf(cb);
        DWORD cbWritten = 0;
        const BOOL fWritten = WriteFile(m_hFile, pb, cbPart, &cbWritten, nullptr);
        m_qwPosition += cbWritten;
        // A short write fails even when WriteFile reports success, and the next transfer then
        // seeks afresh.
        if (!fWritten || cbWritten != cbPart) {
            m_fPositionKnown = false;
            return IO_ERROR;
        }
        pb += cbPart;
        cb -= cbPart;
    }
    return IO_OK;
}

int FileStore::Size(uint64_t* pqwBytes) {
    uint64_t qwEnd = 0;
    // This moves the file pointer, but SetPointer records the end as the position, so a later
    // transfer elsewhere seeks back and an append there needs no seek.
    if (!SetPointer(0, FILE_END, &qwEnd) || qwEnd > m_qwReach) return IO_ERROR;
    *pqwBytes = qwEnd;
    return IO_OK;
}

int FileStore::Sync() { return FlushFileBuffers(m_hFile) ? IO_OK : IO_ERROR; }
