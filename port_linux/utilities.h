// Utilities of the Linux port for Linux programs built beside the product
// (plxce-image, tests): text conversions, the geometry the port reports for
// a disk file, full positioned transfers and folder syncs. Product code
// never includes this header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace port_linux {
// The heads and sectors per track the host reports for a regular disk file
// of dwSectors sectors opened with heads= and spt= as given (f...Given:
// the option is there at all): what a tool run on that file sees from
// IOCTL_DISK_GETINFO. For programs that predict such a run (plxce-image).
struct FileGeometry {
    uint32_t dwHeads;
    uint32_t dwSectorsPerTrack;
};
FileGeometry ReportedFileGeometry(uint32_t dwSectors, bool fHeadsGiven, uint32_t dwHeads, bool fSectorsPerTrackGiven,
                                  uint32_t dwSectorsPerTrack);

// What the port reports (IOCTL_DISK_GETINFO) for the disk behind fd, a
// regular file or a block device, named by PLXCE_DSKn with heads= and spt=
// as given: its logical sector size, its size in those sectors (at most
// 2^32 - 1) and the geometry the port chooses for it (a block device's own
// unless an option is given). False with errno set when the size or the
// sector size cannot be had.
struct ReportedDisk {
    uint32_t dwSectorBytes;
    uint32_t dwSectors;
    FileGeometry geometry;
};
bool ReportedDiskOf(int fd, bool fHeadsGiven, uint32_t dwHeads, bool fSectorsPerTrackGiven, uint32_t dwSectorsPerTrack,
                    ReportedDisk* pDisk);

// UTF-8 <-> UTF-16 conversions used by the host layer and by tests.
std::u16string Utf8ToUtf16(const std::string& s);
std::string Utf16ToUtf8(const std::u16string& s);

// Full positioned transfers: loop on partial transfers and EINTR. Return the
// bytes moved (fewer than cb only at the end of the file), or -1 with errno.
int64_t PreadFull(int fd, void* pBuffer, size_t cb, uint64_t offset);
int64_t PwriteFull(int fd, const void* pBuffer, size_t cb, uint64_t offset);
// Sets the system writing what a program writes one run after the other:
// once WRITEBACK_BYTES written in a row through one descriptor have gone
// to the system, it is asked to start writing them to the device
// (sync_file_range without waiting), so that the device works while the
// program goes on and the flush before a success finds little left to do.
// A hint only: its result is not looked at (errno is kept), and a write
// error still shows at the flush.
class WriteBackStarter {
  public:
    static constexpr uint64_t WRITEBACK_BYTES = uint64_t{32} << 20;
    // cb bytes at qwOffset have been written through fd.
    void Written(int fd, uint64_t qwOffset, size_t cb);

  private:
    int m_fd = -1;           // the descriptor of the bytes not yet handed to the device's writer
    uint64_t m_qwStart = 0;  // those bytes: [m_qwStart, m_qwEnd)
    uint64_t m_qwEnd = 0;
};

// Writes all cb bytes at the descriptor's position (a file, a pipe),
// looping on partial writes and EINTR. False with errno when a write fails
// or writes nothing.
bool WriteFull(int fd, const void* pBuffer, size_t cb);
// Puts the folder that holds strPath (its entries: a file created or
// renamed there) on stable storage. False with errno set.
bool SyncFolder(const std::string& strPath);

}  // namespace port_linux
