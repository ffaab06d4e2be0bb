// One open file of the unit (a handle of the platform's file functions) as
// a byte store (io/byte_store.h): the one adapter of the unit's image
// files, read by the restore and the flat write and written by the
// captures. It keeps the file pointer's position, so that transfers that
// follow one another go to the OS as plain reads or writes that follow on,
// and the pointer is set only where a transfer starts elsewhere.
#pragma once

#include <cstddef>
#include <cstdint>

#include "io/byte_store.h"
#include "platform/ce.h"

class FileStore {
  public:
    // The store of hFile, kept open by its owner while the store is used.
    // qwReach is the furthest offset it may be positioned at (the file
    // functions of the reader it stands for may take no more). Where the
    // file pointer stands is not known until the first positioning, unless
    // fAtStart (a file just opened or created).
    void Attach(HANDLE hFile, uint64_t qwReach, bool fAtStart);
    ByteStore Store();

    // The byte store's methods (io/byte_store.h). ReadAt fails with
    // IO_DAMAGED when the file ends before the bytes asked for, IO_ERROR
    // when the pointer cannot be set there or ReadFile fails; WriteAt with
    // IO_ERROR when the pointer cannot be set or fewer bytes are written.
    // Size sets the pointer to the end (IO_ERROR past qwReach); Sync is
    // FlushFileBuffers.
    int ReadAt(uint64_t qwOffset, void* pBuffer, size_t cb);
    int WriteAt(uint64_t qwOffset, const void* pBuffer, size_t cb);
    int Size(uint64_t* pqwBytes);
    int Sync();

  private:
    // Sets the file pointer to qwOffset unless it stands there already.
    int MoveTo(uint64_t qwOffset);
    bool SetPointer(int64_t llDistance, DWORD dwMethod, uint64_t* pqwPosition);

    HANDLE m_hFile = INVALID_HANDLE_VALUE;
    uint64_t m_qwReach = 0;
    uint64_t m_qwPosition = 0;
    bool m_fPositionKnown = false;
};
