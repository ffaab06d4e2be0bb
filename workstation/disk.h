// A disk of the workstation opened for a program's own requests (plxce-
// image's write, capture and verify of disks): a disk file or a whole disk
// (a block device; on Windows \\.\PhysicalDriveN), held as plxce's port
// holds a disk (holds.h: by its identity, refused while another program
// holds it or, on Linux, while it or a loop device over it is mounted,
// swapped on or built on; on Windows its volumes are locked and dismounted
// first), described for the technician, and read and written through the
// request cache (io_cache.h). The system's side is disk_linux.cpp and
// disk_win32.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "workstation/geometry.h"
#include "workstation/holds.h"
#include "workstation/identity.h"
#include "workstation/io_cache.h"
#include "workstation/system_disks.h"

namespace ws {

// What the technician is shown of a disk before it is written.
struct DiskDescription {
    bool fBlockDevice = false;  // a whole disk, not a disk file
    std::string strModel;       // vendor and model as the system has them ("" when it has none)
    std::string strSerial;      // "" when the system has none
    std::string strTransport;   // "usb", "sata", "nvme", "sd"... ("" when not known)
    uint64_t qwBytes = 0;
    bool fRemovable = false;  // removable media, as the system says (whole disks)
    bool fLoop = false;       // a loop device
};

// Who describes a whole disk ("sysfs" on Linux, "Windows"), for a line
// that says why a disk is taken for what it is.
const char* DescriptionSource();

class Disk {
  public:
    Disk() = default;
    ~Disk();
    Disk(const Disk&) = delete;
    Disk& operator=(const Disk&) = delete;

    // Opens strPath, a regular file or a whole disk, for writing (fWrite)
    // or reading only, and takes the hold. False with the reason: no such
    // disk, a partition (naming its whole disk), read-only, in use (and by
    // what or whom), one of systemDisks (FindSystemDisks: holding the
    // running system, or the image).
    bool Open(const std::string& strPath, bool fWrite, const SystemDisks& systemDisks, std::string* pstrError);
    const std::string& Path() const { return m_strPath; }
    // The handle, for reading the disk as an image (full reads of
    // file_io.h); NO_FILE until opened.
    FileHandle Handle() const { return m_fd; }
    bool IsBlockDevice() const { return m_fBlock; }
    uint64_t Bytes() const { return m_qwBytes; }
    // Its logical sector size (512 for a disk file).
    uint32_t SectorBytes() const { return m_dwSectorBytes; }
    // Every identity of the disk (its device number and whole disk, a loop
    // device's backing file; a file's device and inode; on Windows its disk
    // number or its file's identity).
    const std::vector<ObjectKey>& Keys() const { return m_keys; }
    bool SharesIdentityWith(const Disk& other) const;
    // True when the file of that identity (IdentityOfPath) is this disk (or
    // a loop device's backing file).
    bool IsFile(const ObjectKey& file) const;

    DiskDescription Describe() const;
    // What the disk reports to the unit's tool with those options (the
    // geometry rule, geometry.h). False with errno set.
    bool Reported(const GeometryOptions& options, ReportedDisk* pDisk) const;

    // Reads cb bytes at qwOffset (through the cache): false with errno set
    // when that fails, EIO when the disk ends before them.
    bool ReadAt(uint64_t qwOffset, void* pBuffer, size_t cb);
    // Writes cb bytes at qwOffset (gathered by the cache): false with errno
    // set when that, or a gathered write it issued, fails.
    bool WriteAt(uint64_t qwOffset, const void* pBuffer, size_t cb);
    // Issues the gathered writes and puts the disk on stable storage: false
    // with errno set when that fails, EIO when a gathered write failed
    // before (its bytes are lost).
    bool Flush();
    // After a flush: a block device's cached pages are dropped, so that a
    // verify reads what the disk holds, not what the cache kept.
    void DropCache() const;

  private:
    std::string m_strPath;
    // Linux: the disk's own descriptor; Windows: the hold's handle.
    FileHandle m_fd = NO_FILE;
    bool m_fBlock = false;
    uint64_t m_qwWhole = 0;  // a whole disk's number (Linux: its device number)
    uint64_t m_qwBytes = 0;
    uint32_t m_dwSectorBytes = DEFAULT_SECTOR_BYTES;
    std::shared_ptr<DiskHold> m_pHold;
    // The disk's gathered writes and read-ahead (a program opens each disk once).
    IoCache m_cache;
    std::vector<ObjectKey> m_keys;
};

}  // namespace ws
