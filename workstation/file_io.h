// Full reads and writes of the workstation's files and disks, by the
// system's handle of an open file (FileHandle: a descriptor on Linux, a
// HANDLE on Windows): positioned transfers that go on after a partial
// transfer or an interruption, writes at the current position, the size of
// a file or a whole disk, folder syncs, and the hint that sets the device
// writing what a program writes in a row. Functions returning false or -1
// leave errno set: on Windows the system's error is given as the errno
// value of the same cause (ErrnoFromSystem, files.h), so that every caller
// has one set of causes (file_io_linux.cpp, file_io_win32.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace ws {

// The system's handle of an open file, disk or stream, and the value no
// open file has.
#if defined(_WIN32)
using FileHandle = void*;
constexpr FileHandle NO_FILE = nullptr;
#else
using FileHandle = int;
constexpr FileHandle NO_FILE = -1;
#endif

// Full positioned transfers: loop on partial transfers and EINTR. Return the
// bytes moved (fewer than cb only at the end of the file), or -1 with errno.
int64_t PreadFull(FileHandle fd, void* pBuffer, size_t cb, uint64_t offset);
int64_t PwriteFull(FileHandle fd, const void* pBuffer, size_t cb, uint64_t offset);

// Writes all cb bytes at the descriptor's position (a file, a pipe),
// looping on partial writes and EINTR. False with errno when a write fails
// or writes nothing.
bool WriteFull(FileHandle fd, const void* pBuffer, size_t cb);

// Reads the first cb bytes of the regular file (or block device) at
// strPath into pBuffer; false when it cannot be opened, is something else
// (a FIFO is not waited for) or holds fewer.
bool ReadFileStart(const std::string& strPath, void* pBuffer, size_t cb);

// Size in bytes of an open regular file or whole disk; false with errno.
bool FileBytes(FileHandle fd, uint64_t* pcbSize);

// The folder that holds a path ("." for a bare name, "/" for a name in the
// root; on Windows either slash separates, and a drive's root "C:\\" or a
// drive alone "C:" is kept).
std::string FolderOf(const std::string& strPath);
// Puts the folder that holds strPath (its entries: a file created or
// renamed there) on stable storage. False with errno set.
bool SyncFolder(const std::string& strPath);

// Sets the system writing what a program writes one run after the other:
// once WRITEBACK_BYTES written in a row through one descriptor have gone
// to the system, it is asked to start writing them to the device
// (without waiting), so that the device works while the program goes on
// and the flush before a success finds little left to do. A hint only:
// its result is not looked at (errno is kept), and a write error still
// shows at the flush.
class WriteBackStarter {
  public:
    static constexpr uint64_t WRITEBACK_BYTES = uint64_t{32} << 20;
    // cb bytes at qwOffset have been written through fd.
    void Written(FileHandle fd, uint64_t qwOffset, size_t cb);
    // The next hint first calls pfnWait(pContext) (a flush it must not
    // overtake); null: none. The call is made once, then forgotten.
    void HoldHints(void (*pfnWait)(void*), void* pContext) {
        m_pfnWait = pfnWait;
        m_pWaitContext = pContext;
    }

  private:
    void (*m_pfnWait)(void*) = nullptr;
    void* m_pWaitContext = nullptr;
    FileHandle m_fd = NO_FILE;  // the descriptor of the bytes not yet handed to the device's writer
    uint64_t m_qwStart = 0;     // those bytes: [m_qwStart, m_qwEnd)
    uint64_t m_qwEnd = 0;
};

}  // namespace ws
