// Where a restore's checks read the image from: an image file, or the same
// bytes in memory (a fuzz target, a companion tool). Both answer alike.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>

enum ImageReadResult {
    IMAGE_READ_OK,
    IMAGE_READ_SHORT,        // fewer than the bytes asked for are there
    IMAGE_READ_SEEK_FAILED,  // the offset cannot be reached
};

// An image of qwLength bytes. pfnRead reads exactly cb bytes at qwOffset into
// pBuffer; it never reads or writes outside pBuffer[0..cb).
struct ImageSource {
    void* pContext;
    uint64_t qwLength;
    ImageReadResult (*pfnRead)(void* pContext, uint64_t qwOffset, void* pBuffer, size_t cb);
};

// The furthest offset an image file can be positioned at: the file
// functions take a long.
constexpr uint64_t IMAGE_SEEK_LIMIT = static_cast<uint64_t>(std::numeric_limits<long>::max());

// An image held in memory: cbImage bytes at pbImage, owned by the caller and
// kept alive while the source is used.
struct MemoryImage {
    const uint8_t* pbImage;
    size_t cbImage;
};

inline ImageReadResult ReadMemoryImage(void* pContext, uint64_t qwOffset, void* pBuffer, size_t cb) {
    const auto* pImage = static_cast<const MemoryImage*>(pContext);
    if (qwOffset > IMAGE_SEEK_LIMIT) return IMAGE_READ_SEEK_FAILED;
    if (qwOffset > pImage->cbImage || cb > pImage->cbImage - qwOffset) return IMAGE_READ_SHORT;
    memcpy(pBuffer, pImage->pbImage + qwOffset, cb);
    return IMAGE_READ_OK;
}

// The source over *pImage.
inline ImageSource MemoryImageSource(MemoryImage* pImage) {
    return ImageSource{pImage, pImage->cbImage, ReadMemoryImage};
}
