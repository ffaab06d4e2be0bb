// An image file opened for reading through the platform's file handle
// functions; closed when the object goes. Reads go to the OS as the caller
// makes them, with no stream buffer of its own in between: the OS serves
// them (the system's own caching and read-ahead), and each byte is copied
// once into the caller's buffer.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/ce.h"
#include "restore/image_source.h"

class ImageFile {
  public:
    ImageFile() = default;
    ~ImageFile() { Close(); }
    ImageFile(const ImageFile&) = delete;
    ImageFile& operator=(const ImageFile&) = delete;

    // Opens the file for reading (shared for reading, existing only);
    // false when it cannot be opened.
    bool Open(LPCWSTR pszPath) {
        Close();
        m_hFile =
            CreateFileW(pszPath, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        return m_hFile != INVALID_HANDLE_VALUE;
    }
    void Close() {
        if (m_hFile != INVALID_HANDLE_VALUE) CloseHandle(m_hFile);
        m_hFile = INVALID_HANDLE_VALUE;
    }
    // Seeks to the end and gives the position there (the length in bytes).
    bool Length(uint64_t* pqwLength) {
        uint64_t qwPosition = 0;
        if (!MoveTo(0, FILE_END, &qwPosition) || qwPosition > IMAGE_SEEK_LIMIT) return false;
        *pqwLength = qwPosition;
        return true;
    }
    // Seeks to a byte offset from the start; false when it is out of reach.
    bool Seek(uint64_t qwOffset) {
        if (qwOffset > IMAGE_SEEK_LIMIT) return false;
        uint64_t qwPosition = 0;
        return MoveTo(static_cast<int64_t>(qwOffset), FILE_BEGIN, &qwPosition);
    }
    // Reads exactly cb bytes; false when fewer arrive.
    bool Read(void* pBuffer, size_t cb) {
        auto* pb = static_cast<uint8_t*>(pBuffer);
        while (cb > 0) {
            const DWORD cbAsk = cb > MAX_READ_BYTES ? MAX_READ_BYTES : static_cast<DWORD>(cb);
            DWORD cbRead = 0;
            if (!ReadFile(m_hFile, pb, cbAsk, &cbRead, nullptr) || cbRead == 0) return false;
            pb += cbRead;
            cb -= cbRead;
        }
        return true;
    }

  private:
    static constexpr DWORD MAX_READ_BYTES = 0x40000000u;

    bool MoveTo(int64_t llDistance, DWORD dwMethod, uint64_t* pqwPosition) {
        LONG lHigh = static_cast<LONG>(static_cast<uint64_t>(llDistance) >> 32);
        SetLastError(ERROR_SUCCESS);
        const DWORD dwLow = SetFilePointer(m_hFile, static_cast<LONG>(static_cast<uint64_t>(llDistance) & 0xFFFFFFFFu),
                                           &lHigh, dwMethod);
        if (dwLow == INVALID_SET_FILE_POINTER && GetLastError() != ERROR_SUCCESS) return false;
        *pqwPosition = (static_cast<uint64_t>(static_cast<DWORD>(lHigh)) << 32) | dwLow;
        return true;
    }

    HANDLE m_hFile = INVALID_HANDLE_VALUE;
};

inline int ReadImageFile(void* pContext, uint64_t qwOffset, void* pBuffer, size_t cb) {
    auto* pFile = static_cast<ImageFile*>(pContext);
    if (!pFile->Seek(qwOffset)) return IO_ERROR;
    return pFile->Read(pBuffer, cb) ? IO_OK : IO_DAMAGED;
}

// The open file *pFile of qwLength bytes (from Length) as the source of the
// restore's checks; the file stays owned by the caller.
inline ImageSource FileImageSource(ImageFile* pFile, uint64_t qwLength) {
    return ImageSource{pFile, qwLength, ReadImageFile};
}
