// Where a restore's checks read the image from: an image file, or the same
// bytes in memory (a fuzz target, a companion tool). Both answer alike.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>

#include "io/io_result.h"

// An image of qwLength bytes. pfnRead reads exactly cb bytes at qwOffset into
// pBuffer; it never reads or writes outside pBuffer[0..cb). It returns 0,
// IO_DAMAGED when fewer than the bytes asked for can be read (the records
// name bytes the image lacks), or IO_ERROR when the offset cannot be
// reached.
struct ImageSource {
    void* pContext;
    uint64_t qwLength;
    int (*pfnRead)(void* pContext, uint64_t qwOffset, void* pBuffer, size_t cb);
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

inline int ReadMemoryImage(void* pContext, uint64_t qwOffset, void* pBuffer, size_t cb) {
    const auto* pImage = static_cast<const MemoryImage*>(pContext);
    if (qwOffset > IMAGE_SEEK_LIMIT) return IO_ERROR;
    if (qwOffset > pImage->cbImage || cb > pImage->cbImage - qwOffset) return IO_DAMAGED;
    memcpy(pBuffer, pImage->pbImage + qwOffset, cb);
    return IO_OK;
}

// The source over *pImage.
inline ImageSource MemoryImageSource(MemoryImage* pImage) {
    return ImageSource{pImage, pImage->cbImage, ReadMemoryImage};
}
