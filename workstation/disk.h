// A disk of the workstation opened for a program's own requests (plxce-
// image's write, capture and verify of disks): a disk file or a whole block
// device, held as plxce's port holds a disk (by its identity: refused while
// it, or a loop device over it, is mounted, swapped on, built on or held by
// another program, plxce among them), described for the technician, and
// read and written through the request cache (io_cache.h). The system's
// side is disk_linux.cpp.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "workstation/geometry.h"
#include "workstation/holds.h"
#include "workstation/identity.h"
#include "workstation/io_cache.h"

namespace ws {

// What the technician is shown of a disk before it is written.
struct DiskDescription {
    bool fBlockDevice = false;
    std::string strModel;   // vendor and model from sysfs ("" when it has none)
    std::string strSerial;  // "" when sysfs has none
    uint64_t qwBytes = 0;
    bool fRemovable = false;  // /sys/block/*/removable (block devices)
    bool fLoop = false;       // a loop device
};

class Disk {
  public:
    Disk() = default;
    ~Disk();
    Disk(const Disk&) = delete;
    Disk& operator=(const Disk&) = delete;

    // Opens strPath, a regular file or a whole block device, for writing
    // (fWrite) or reading only, and takes the hold. False with the reason:
    // no such disk, a partition (naming its whole disk), read-only, in use
    // (and by what or whom), holding the running system (one of
    // systemDisks, FindSystemDisks of mounts.h).
    bool Open(const std::string& strPath, bool fWrite, const std::map<dev_t, std::string>& systemDisks,
              std::string* pstrError);
    const std::string& Path() const { return m_strPath; }
    // The descriptor, for reading the disk as an image (full reads of
    // file_io.h); -1 until opened.
    int Fd() const { return m_fd; }
    bool IsBlockDevice() const { return m_fBlock; }
    uint64_t Bytes() const { return m_qwBytes; }
    // Its logical sector size (512 for a disk file).
    uint32_t SectorBytes() const { return m_dwSectorBytes; }
    // Every identity of the disk (its device number and whole disk, a loop
    // device's backing file; a file's device and inode).
    const std::vector<ObjectKey>& Keys() const { return m_keys; }
    bool SharesIdentityWith(const Disk& other) const;
    // True when the file of that device and inode is this disk (or a loop
    // device's backing file).
    bool IsFile(uint64_t qwDevice, uint64_t qwInode) const;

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
    int m_fd = -1;
    bool m_fBlock = false;
    dev_t m_whole = 0;  // a block device's whole disk (itself)
    uint64_t m_qwBytes = 0;
    uint32_t m_dwSectorBytes = DEFAULT_SECTOR_BYTES;
    std::shared_ptr<DiskHold> m_pHold;
    // The disk's gathered writes and read-ahead (a program opens each disk once).
    IoCache m_cache;
    std::vector<ObjectKey> m_keys;
};

}  // namespace ws
