// A store of bytes at offsets, the one shape of every image file the
// operations and plxce-image read and write (the model: Go's io.ReaderAt
// and io.WriterAt with a size and a sync): an object and its four
// methods. Each concrete file (the unit's image files, a workstation's
// image file, an image in memory, a repacked image, a shared stream) is
// adapted to it once. Every method returns 0 or a negative code of
// io/io_result.h.
#pragma once

#include <cstddef>
#include <cstdint>

#include "io/io_result.h"

struct ByteStore {
    void* pContext;
    // Reads exactly cb bytes at qwOffset into pBuffer, never outside
    // pBuffer[0..cb). IO_DAMAGED when the store ends before them (the
    // records that led here name bytes it lacks); IO_ERROR when it cannot
    // be reached at qwOffset or the read fails. A read of no bytes fails
    // only where the store cannot be reached (never for an offset past its
    // end): a caller that words "cannot be reached" apart from "cannot be
    // read" asks that first. Null on a store that is only written.
    int (*pfnReadAt)(void* pContext, uint64_t qwOffset, void* pBuffer, size_t cb);
    // Writes all cb bytes at qwOffset, or fails (IO_ERROR); a write of no
    // bytes fails only where the store cannot be reached. Null on a store
    // that is only read.
    int (*pfnWriteAt)(void* pContext, uint64_t qwOffset, const void* pBuffer, size_t cb);
    // The store's length in bytes now.
    int (*pfnSize)(void* pContext, uint64_t* pqwBytes);
    // Puts what was written so far on stable storage. Null: nothing to
    // do, or the owner makes the store durable itself.
    int (*pfnSync)(void* pContext);
};

// The methods, with a missing one answered as the store would: no read,
// write or size is a failure, no sync has nothing to do.
inline int StoreReadAt(const ByteStore& store, uint64_t qwOffset, void* pBuffer, size_t cb) {
    return store.pfnReadAt ? store.pfnReadAt(store.pContext, qwOffset, pBuffer, cb) : IO_ERROR;
}
inline int StoreWriteAt(const ByteStore& store, uint64_t qwOffset, const void* pBuffer, size_t cb) {
    return store.pfnWriteAt ? store.pfnWriteAt(store.pContext, qwOffset, pBuffer, cb) : IO_ERROR;
}
inline int StoreSize(const ByteStore& store, uint64_t* pqwBytes) {
    return store.pfnSize ? store.pfnSize(store.pContext, pqwBytes) : IO_ERROR;
}
inline int StoreSync(const ByteStore& store) { return store.pfnSync ? store.pfnSync(store.pContext) : IO_OK; }
