// A disk named on plxce-image's command line for write or capture: a
// regular file (a disk file) or a block device, opened, held, described
// and transferred through the workstation disk library (ws::Disk, as
// plxce's port holds a disk), seen with the geometry plxce on this host
// sees, written through the restore's phases as a sector device
// (RestoreDisk) and read by a capture as a byte store.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "disk/disk_geometry.h"
#include "io/byte_store.h"
#include "io/sector_device.h"
#include "restore/restore_writer.h"
#include "workstation/disk.h"
#include "workstation/geometry.h"
#include "workstation/system_disks.h"

// The heads= and spt= device options of PLXCE_DSKn, for a disk whose
// driver reports another geometry than the unit's.
using ws::GeometryOptions;

// What the technician is shown of a disk before it is written.
using ws::DiskDescription;

// The whole disks that hold the running system (workstation/system_disks.h).
using ws::FindSystemDisks;
using ws::SystemDisks;

// Once a stop signal has come (the workstation's stop flag, stop.h), every
// request of every HostDisk fails, so that a write stops at its next
// request and says so.

class HostDisk {
  public:
    HostDisk() = default;
    HostDisk(const HostDisk&) = delete;
    HostDisk& operator=(const HostDisk&) = delete;

    // Opens and holds the disk (ws::Disk::Open). False with the reason.
    bool Open(const std::string& strPath, bool fWrite, const SystemDisks& systemDisks, std::string* pstrError) {
        return m_disk.Open(strPath, fWrite, systemDisks, pstrError);
    }
    const std::string& Path() const { return m_disk.Path(); }
    ws::FileHandle Handle() const { return m_disk.Handle(); }
    bool IsBlockDevice() const { return m_disk.IsBlockDevice(); }
    uint64_t Bytes() const { return m_disk.Bytes(); }
    // Every identity of the disk (its device number and whole disk, a loop
    // device's backing file; a file's device and inode).
    const std::vector<ws::ObjectKey>& Keys() const { return m_disk.Keys(); }
    bool SharesIdentityWith(const HostDisk& other) const { return m_disk.SharesIdentityWith(other.m_disk); }
    // True when the file of that identity is this disk (or a loop device's
    // backing file).
    bool IsFile(const ws::ObjectKey& file) const { return m_disk.IsFile(file); }

    DiskDescription Describe() const { return m_disk.Describe(); }

    // The geometry plxce on this host sees for the disk (PLXCE_DSKn naming
    // it, with options): what the workstation's geometry rule reports for
    // it, through the device layer's own rule, with the disk's sector 0 as
    // it is now. False with the reason.
    bool PlxceGeometry(const GeometryOptions& options, DiskGeometry* pGeometry, std::string* pstrError) const;

    // The disk as a sector device of its own sectors: requests refused past
    // the disk's end (IO_DAMAGED) and after a stop signal, writes through
    // the request cache, flushes (fdatasync).
    SectorDevice Sectors();
    // The restore's view of the disk with that geometry: its sector device,
    // no dismount.
    RestoreDisk AsRestoreDisk(const DiskGeometry& geometry);
    // The disk as a byte store that is only read, straight from the
    // system (a capture's reading): a read fails (IO_ERROR, errno saying
    // why) when a stop signal came before it or during it.
    ByteStore ReadStore();
    // Bytes moved to and from the disk so far (for progress).
    uint64_t BytesWritten() const { return m_qwWritten.load(); }
    // The cause of the last failed request ("" when none).
    std::string LastFailure() const;
    // After a flush: a block device's cached pages are dropped, so that a
    // verify reads what the disk holds, not what the cache kept.
    void DropCache() const { m_disk.DropCache(); }

  private:
    static int Read(void* pContext, uint32_t dwFirst, uint32_t dwCount, void* pBuffer, uint32_t cbBuffer);
    static int Write(void* pContext, uint32_t dwFirst, uint32_t dwCount, const void* pBuffer, uint32_t cbBuffer);
    static int Flush(void* pContext);
    static int Size(void* pContext, uint64_t* pqwSectors);
    static int ReadBytes(void* pContext, uint64_t qwOffset, void* pBuffer, size_t cb);
    static int ByteSize(void* pContext, uint64_t* pqwBytes);
    bool InRange(uint32_t dwFirst, uint32_t dwCount, uint32_t cbBuffer) const;
    // Whether a request may go to the disk: 0 when no stop signal has come
    // (else IO_ERROR, the failure EINTR) and it lies in the disk and its
    // buffer (else IO_DAMAGED, the failure ERANGE).
    int Admits(uint32_t dwFirst, uint32_t dwCount, uint32_t cbBuffer);
    void Fail(int nErr);

    ws::Disk m_disk;
    std::atomic<uint64_t> m_qwWritten{0};
    std::atomic<int> m_nLastErrno{0};
};
