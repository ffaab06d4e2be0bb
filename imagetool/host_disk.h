// A disk named on plxce-image's command line for write or capture: a
// regular file (a disk file) or a block device, opened and held through the
// workstation disk library, as plxce's port holds a disk (by its identity:
// refused while it, or a loop device over it, is mounted, swapped on, built
// on or held by another program, plxce among them), seen with the geometry
// plxce on this host sees, described from sysfs for the technician, and
// written through the restore's phases (RestoreDisk).
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "disk/disk_device.h"
#include "restore/restore_writer.h"
#include "unit_os_linux/io_cache.h"
#include "workstation/holds.h"
#include "workstation/mounts.h"

// The heads= and spt= device options of PLXCE_DSKn, for a disk whose
// driver reports another geometry than the unit's.
struct GeometryOptions {
    bool fHeads = false;
    uint32_t dwHeads = 0;
    bool fSectorsPerTrack = false;
    uint32_t dwSectorsPerTrack = 0;
};

// What the technician is shown of a disk before it is written.
struct DiskDescription {
    bool fBlockDevice = false;
    std::string strModel;   // vendor and model from sysfs ("" when it has none)
    std::string strSerial;  // "" when sysfs has none
    uint64_t qwBytes = 0;
    bool fRemovable = false;  // /sys/block/*/removable (block devices)
    bool fLoop = false;       // a loop device
};

// The whole disks that hold the running system (workstation/mounts.h).
using ws::FindSystemDisks;

// Once a stop signal has come (the port's handler, host_stop.h), every
// request of every HostDisk fails, so that a write stops at its next
// request and says so.

class HostDisk {
  public:
    HostDisk() = default;
    ~HostDisk();
    HostDisk(const HostDisk&) = delete;
    HostDisk& operator=(const HostDisk&) = delete;

    // Opens strPath, a regular file or a whole block device, for writing
    // (fWrite) or reading only, and takes the hold. False with the reason:
    // no such disk, a partition (naming its whole disk), read-only, in use
    // (and by what or whom), holding the running system (with systemDisks).
    bool Open(const std::string& strPath, bool fWrite, const std::map<dev_t, std::string>& systemDisks,
              std::string* pstrError);
    const std::string& Path() const { return m_strPath; }
    int Fd() const { return m_fd; }
    bool IsBlockDevice() const { return m_fBlock; }
    uint64_t Bytes() const { return m_qwBytes; }
    // Every identity of the disk (its device number and whole disk, a loop
    // device's backing file; a file's device and inode).
    const std::vector<ws::ObjectKey>& Keys() const { return m_keys; }
    bool SharesIdentityWith(const HostDisk& other) const;
    // True when the file of that device and inode is this disk (or a loop
    // device's backing file).
    bool IsFile(uint64_t qwDevice, uint64_t qwInode) const;

    DiskDescription Describe() const;

    // The geometry plxce on this host sees for the disk (PLXCE_DSKn naming
    // it, with options): the port's report through the device layer's own
    // rule, with the disk's sector 0 as it is now. False with the reason.
    bool PlxceGeometry(const GeometryOptions& options, DiskGeometry* pGeometry, std::string* pstrError) const;

    // The restore's view of the disk with that geometry: sector requests
    // (refused past the disk's end), flushes (fdatasync), no dismount.
    RestoreDisk AsRestoreDisk(const DiskGeometry& geometry);
    // Bytes moved to and from the disk so far (for progress).
    uint64_t BytesWritten() const { return m_qwWritten.load(); }
    // The cause of the last failed request ("" when none).
    std::string LastFailure() const;
    // After a flush: a block device's cached pages are dropped, so that a
    // verify reads what the disk holds, not what the cache kept.
    void DropCache() const;

  private:
    static int Read(void* pContext, uint32_t dwFirst, uint32_t dwCount, void* pBuffer, uint32_t cbBuffer);
    static int Write(void* pContext, uint32_t dwFirst, uint32_t dwCount, const void* pBuffer, uint32_t cbBuffer);
    static int Flush(void* pContext);
    bool InRange(uint32_t dwFirst, uint32_t dwCount, uint32_t cbBuffer) const;
    // Whether a request may go to the disk: 0 when no stop signal has come
    // (else IO_ERROR, the failure EINTR) and it lies in the disk and its
    // buffer (else IO_DAMAGED, the failure ERANGE).
    int Admits(uint32_t dwFirst, uint32_t dwCount, uint32_t cbBuffer);
    void Fail(int nErr);

    std::string m_strPath;
    int m_fd = -1;
    bool m_fBlock = false;
    dev_t m_whole = 0;  // a block device's whole disk (itself)
    uint64_t m_qwBytes = 0;
    uint32_t m_dwSectorBytes = 512;
    std::shared_ptr<ws::DiskHold> m_pHold;
    // The disk's gathered writes and read-ahead (plxce-image opens each disk once).
    host::IoCache m_cache;
    std::vector<ws::ObjectKey> m_keys;
    std::atomic<uint64_t> m_qwWritten{0};
    std::atomic<int> m_nLastErrno{0};
};
