// An image file opened for binary reading through the platform's buffered
// file functions; closed when the object goes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "platform/ce.h"
#include "restore/image_source.h"

class ImageFile {
  public:
    ImageFile() = default;
    ~ImageFile() { Close(); }
    ImageFile(const ImageFile&) = delete;
    ImageFile& operator=(const ImageFile&) = delete;

    // Opens the file with mode "rb"; false when it cannot be opened.
    bool Open(LPCWSTR pszPath) {
        Close();
        m_pFile = _wfopen(pszPath, TEXT("rb"));
        return m_pFile != nullptr;
    }
    void Close() {
        if (m_pFile) fclose(m_pFile);
        m_pFile = nullptr;
    }
    // Seeks to the end and gives the position there (the length in bytes).
    bool Length(uint64_t* pqwLength) {
        if (fseek(m_pFile, 0, SEEK_END) != 0) return false;
        long lPos = ftell(m_pFile);
        if (lPos < 0) return false;
        *pqwLength = static_cast<uint64_t>(lPos);
        return true;
    }
    // Seeks to a byte offset from the start; false when it is out of reach.
    bool Seek(uint64_t qwOffset) {
        if (qwOffset > IMAGE_SEEK_LIMIT) return false;
        return fseek(m_pFile, static_cast<long>(qwOffset), SEEK_SET) == 0;
    }
    // Reads exactly cb bytes; false when fewer arrive.
    bool Read(void* pBuffer, size_t cb) { return fread(pBuffer, 1, cb, m_pFile) == cb; }

  private:
    FILE* m_pFile = nullptr;
};

inline ImageReadResult ReadImageFile(void* pContext, uint64_t qwOffset, void* pBuffer, size_t cb) {
    auto* pFile = static_cast<ImageFile*>(pContext);
    if (!pFile->Seek(qwOffset)) return IMAGE_READ_SEEK_FAILED;
    return pFile->Read(pBuffer, cb) ? IMAGE_READ_OK : IMAGE_READ_SHORT;
}

// The open file *pFile of qwLength bytes (from Length) as the source of the
// restore's checks; the file stays owned by the caller.
inline ImageSource FileImageSource(ImageFile* pFile, uint64_t qwLength) {
    return ImageSource{pFile, qwLength, ReadImageFile};
}
