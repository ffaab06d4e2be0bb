#include "imagetool/engine/host_disk.h"

#include <cerrno>
#include <cstring>

#include "imagetool/engine/target.h"
#include "ondisk/fat_layout.h"
#include "workstation/file_io.h"
#include "workstation/geometry.h"
#include "workstation/stop.h"

bool HostDisk::PlxceGeometry(const GeometryOptions& options, DiskGeometry* pGeometry, std::string* pstrError) const {
    ws::ReportedDisk reported;
    if (!m_disk.Reported(options, &reported)) {
        *pstrError = std::string("its size cannot be had: ") + strerror(errno);
        return false;
    }
    // The device layer reads sector 0 in the device's sectors: a disk of
    // other sectors than 512 bytes gives it no MBR to look at.
    uint8_t sector0[SECTOR_BYTES] = {};
    const bool fSector0 =
        reported.dwSectorBytes == SECTOR_BYTES && m_disk.Bytes() >= SECTOR_BYTES &&
        ws::PreadFull(m_disk.Handle(), sector0, SECTOR_BYTES, 0) == static_cast<int64_t>(SECTOR_BYTES);
    DeriveDiskGeometry(reported, fSector0 ? sector0 : nullptr, pGeometry);
    return true;
}

SectorDevice HostDisk::Sectors() { return SectorDevice{this, Read, Write, Flush, Size}; }

namespace {
constexpr uint32_t COPY_RUN_BYTES = 1024 * 1024;
}  // namespace

RestoreDisk HostDisk::AsRestoreDisk(const DiskGeometry& geometry) {
    RestoreDisk disk{Sectors(), geometry.dwSectorsPerTrack, geometry.dwHeads, geometry.dwBytesPerSector, nullptr};
    // The copy writes whole runs of the image (up to 1 MiB, aligned on the
    // disk after the first): the request cache hands them to the system
    // straight from the copy's buffer.
    disk.dwMaxChunkSectors = COPY_RUN_BYTES / geometry.dwBytesPerSector;
    return disk;
}

ByteStore HostDisk::ReadStore() { return ByteStore{this, ReadBytes, nullptr, ByteSize, nullptr}; }

int HostDisk::ReadBytes(void* pContext, uint64_t qwOffset, void* pBuffer, size_t cb) {
    const auto* pSelf = static_cast<const HostDisk*>(pContext);
    // A stop signal that arrives during the read fails it too.
    const bool fRead = !ws::StopRequested() &&
                       ws::PreadFull(pSelf->m_disk.Handle(), pBuffer, cb, qwOffset) == static_cast<int64_t>(cb) &&
                       !ws::StopRequested();
    return fRead ? IO_OK : IO_ERROR;
}

int HostDisk::ByteSize(void* pContext, uint64_t* pqwBytes) {
    *pqwBytes = static_cast<const HostDisk*>(pContext)->m_disk.Bytes();
    return IO_OK;
}

int HostDisk::Size(void* pContext, uint64_t* pqwSectors) {
    const auto* pSelf = static_cast<const HostDisk*>(pContext);
    *pqwSectors = pSelf->m_disk.Bytes() / pSelf->m_disk.SectorBytes();
    return IO_OK;
}

std::string HostDisk::LastFailure() const {
    const int nErr = m_nLastErrno.load();
    if (nErr == 0) return "";
    if (nErr == EINTR && ws::StopRequested()) return std::string("stopped by ") + ws::StopSignalName(ws::StopSignal());
    return strerror(nErr);
}

void HostDisk::Fail(int nErr) {
    int nExpected = 0;
    m_nLastErrno.compare_exchange_strong(nExpected, nErr);
}

bool HostDisk::InRange(uint32_t dwFirst, uint32_t dwCount, uint32_t cbBuffer) const {
    const uint64_t cb = static_cast<uint64_t>(dwCount) * m_disk.SectorBytes();
    return cbBuffer >= cb && (static_cast<uint64_t>(dwFirst) + dwCount) * m_disk.SectorBytes() <= m_disk.Bytes();
}

int HostDisk::Admits(uint32_t dwFirst, uint32_t dwCount, uint32_t cbBuffer) {
    if (ws::StopRequested()) {
        Fail(EINTR);
        return IO_ERROR;
    }
    if (!InRange(dwFirst, dwCount, cbBuffer)) {
        Fail(ERANGE);
        return IO_DAMAGED;  // records that name sectors the disk lacks
    }
    return IO_OK;
}

int HostDisk::Read(void* pContext, uint32_t dwFirst, uint32_t dwCount, void* pBuffer, uint32_t cbBuffer) {
    auto* pSelf = static_cast<HostDisk*>(pContext);
    const int nAdmitted = pSelf->Admits(dwFirst, dwCount, cbBuffer);
    if (IoFailed(nAdmitted)) return nAdmitted;
    const uint32_t dwSectorBytes = pSelf->m_disk.SectorBytes();
    if (!pSelf->m_disk.ReadAt(static_cast<uint64_t>(dwFirst) * dwSectorBytes, pBuffer,
                              static_cast<size_t>(dwCount) * dwSectorBytes)) {
        pSelf->Fail(errno);
        return IO_ERROR;
    }
    return IO_OK;
}

// Through the workstation's request cache (IoCache): writes that follow one
// another go to the system in runs of up to 1 MiB, as plxce's own do.
int HostDisk::Write(void* pContext, uint32_t dwFirst, uint32_t dwCount, const void* pBuffer, uint32_t cbBuffer) {
    auto* pSelf = static_cast<HostDisk*>(pContext);
    const int nAdmitted = pSelf->Admits(dwFirst, dwCount, cbBuffer);
    if (IoFailed(nAdmitted)) return nAdmitted;
    const uint32_t dwSectorBytes = pSelf->m_disk.SectorBytes();
    const size_t cb = static_cast<size_t>(dwCount) * dwSectorBytes;
    if (!pSelf->m_disk.WriteAt(static_cast<uint64_t>(dwFirst) * dwSectorBytes, pBuffer, cb)) {
        pSelf->Fail(errno);
        return IO_ERROR;
    }
    pSelf->m_qwWritten += cb;
    return IO_OK;
}

int HostDisk::Flush(void* pContext) {
    auto* pSelf = static_cast<HostDisk*>(pContext);
    if (ws::StopRequested()) {
        pSelf->Fail(EINTR);
        return IO_ERROR;
    }
    if (!pSelf->m_disk.Flush()) {
        pSelf->Fail(errno);
        return IO_ERROR;
    }
    return IO_OK;
}
