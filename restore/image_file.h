// An image file opened for reading through the platform's file handle
// functions, as a byte store (image/file_store.h); closed when the object
// goes. Reads go to the OS as the caller makes them, with no stream buffer
// of its own in between: the OS serves them (the system's own caching and
// read-ahead), and each byte is copied once into the caller's buffer.
#pragma once

#include <cstdint>

#include "image/file_store.h"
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
        m_store.Attach(m_hFile, IMAGE_SEEK_LIMIT, true);
        return m_hFile != INVALID_HANDLE_VALUE;
    }
    void Close() {
        if (m_hFile != INVALID_HANDLE_VALUE) CloseHandle(m_hFile);
        m_hFile = INVALID_HANDLE_VALUE;
    }
    // Seeks to the end and gives the position there (the length in bytes);
    // false past IMAGE_SEEK_LIMIT.
    bool Length(uint64_t* pqwLength) { return !IoFailed(m_store.Size(pqwLength)); }
    // The open file as a byte store that is only read (its reads reach no
    // further than IMAGE_SEEK_LIMIT); valid while the file is open.
    ByteStore Store() {
        ByteStore store = m_store.Store();
        store.pfnWriteAt = nullptr;
        store.pfnSync = nullptr;
        return store;
    }

  private:
    HANDLE m_hFile = INVALID_HANDLE_VALUE;
    FileStore m_store;
};
