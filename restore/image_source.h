// How far a restore's checks and copy read an image: the reach of the
// unit's file functions, and the same bytes in memory (a fuzz target, a
// companion tool) as a byte store that answers as the file does.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>

#include "io/byte_store.h"

// The furthest offset an image file can be positioned at: the file
// functions take a long.
constexpr uint64_t IMAGE_SEEK_LIMIT = static_cast<uint64_t>(std::numeric_limits<long>::max());

// An image held in memory: cbImage bytes at pbImage, owned by the caller and
// kept alive while the store is used.
struct MemoryImage {
    const uint8_t* pbImage;
    size_t cbImage;
};

inline int ReadMemoryImage(void* pContext, uint64_t qwOffset, void* pBuffer, size_t cb) {
    const auto* pImage = static_cast<const MemoryImage*>(pContext);
    if (qwOffset > IMAGE_SEEK_LIMIT) return IO_ERROR;
    if (cb == 0) return IO_OK;
    if (qwOffset > pImage->cbImage || cb > pImage->cbImage - qwOffset) return IO_DAMAGED;
    memcpy(pBuffer, pImage->pbImage + qwOffset, cb);
    return IO_OK;
}

inline int MemoryImageSize(void* pContext, uint64_t* pqwBytes) {
    *pqwBytes = static_cast<const MemoryImage*>(pContext)->cbImage;
    return IO_OK;
}

// The store over *pImage, only read.
inline ByteStore MemoryImageStore(MemoryImage* pImage) {
    return ByteStore{pImage, ReadMemoryImage, nullptr, MemoryImageSize, nullptr};
}
