// "\Hard Disk\" on Linux: the flash volume's files (port_common/
// flash_file.h) over DSK1:'s backing file, served while its store is
// mounted.

#include <unistd.h>

#include <cerrno>
#include <memory>

#include "port_common/flash_file.h"
#include "port_linux/files.h"
#include "port_linux/holds.h"
#include "workstation/file_io.h"

namespace {

bool Fail(DWORD dwError) {
    SetLastError(dwError);
    return false;
}

// The backing descriptor behind the volume, and the hold on the disk it
// shares with the device's other users.
class FdBacking : public port_common::VolumeBacking {
  public:
    // While it is open the disk's device handles do not write the disk.
    FdBacking(int fd, bool fWritable, std::shared_ptr<port_linux::DeviceHold> pHold)
        : m_fd(fd), m_fWritable(fWritable), m_pHold(std::move(pHold)) {
        ++m_pHold->nVolumeFiles;
    }
    ~FdBacking() override {
        --m_pHold->nVolumeFiles;
        close(m_fd);
    }
    // The device's gathered writes to these bytes go first, and a write
    // here drops what the device read ahead of them.
    bool ReadAt(uint64_t qwOffset, void* pBuffer, size_t cb) override {
        return m_pHold->cache.BeforeOtherRead(qwOffset, cb) &&
               ws::PreadFull(m_fd, pBuffer, cb, qwOffset) == static_cast<int64_t>(cb);
    }
    bool WriteAt(uint64_t qwOffset, const void* pBuffer, size_t cb) override {
        return m_pHold->cache.BeforeOtherWrite(qwOffset, cb) &&
               ws::PwriteFull(m_fd, pBuffer, cb, qwOffset) == static_cast<int64_t>(cb);
    }
    bool Writable() const override { return m_fWritable; }
    // Writes go straight to the backing file: its data, with what the device
    // gathered, on stable storage.
    bool Flush() override {
        if (!m_pHold->cache.IssueWrites() || fdatasync(m_fd) != 0) {
            return Fail(errno == ENOSPC ? ERROR_DISK_FULL : ERROR_WRITE_FAULT);
        }
        return true;
    }

  private:
    const int m_fd;
    const bool m_fWritable;
    const std::shared_ptr<port_linux::DeviceHold> m_pHold;
};

// DSK1:'s backing for the flash volume (port_common::FlashBackingOpener).
std::unique_ptr<port_common::VolumeBacking> OpenFlashBacking(DWORD* pdwSectorBytes) {
    bool fWritable = false;
    std::shared_ptr<port_linux::DeviceHold> pHold;
    const int fd = port_linux::OpenVolumeBacking(port_common::FLASH_DEVICE, pdwSectorBytes, &fWritable, &pHold);
    if (fd < 0) return nullptr;
    return std::make_unique<FdBacking>(fd, fWritable, std::move(pHold));
}

// One open file of the flash volume, behind a file handle or a stream.
class FlashVolumeFile : public port_linux::FileObject {
  public:
    port_common::FlashFile file;

    bool Read(void* pBuffer, DWORD cb, DWORD* pcbRead) override { return file.Read(pBuffer, cb, pcbRead); }
    bool Write(const void* pBuffer, DWORD cb, DWORD* pcbWritten) override {
        return file.Write(pBuffer, cb, pcbWritten);
    }
    bool Seek(int64_t llDistance, DWORD dwMoveMethod, uint64_t* pullPosition) override {
        return file.Seek(llDistance, dwMoveMethod, pullPosition);
    }
    bool Size(uint64_t* pullSize) override {
        *pullSize = file.Size();
        return true;
    }
    DWORD Attributes() override { return file.Attributes(); }
    bool SetAttributes(DWORD dwAttributes) override { return file.SetAttributes(dwAttributes); }
    bool Flush() override { return file.Flush(); }
};

}  // namespace

namespace port_linux {

std::shared_ptr<FileObject> OpenFlashVolumeFile(const std::u16string& strName, DWORD dwAccess,
                                                DWORD dwCreationDisposition) {
    auto pFile = std::make_shared<FlashVolumeFile>();
    if (!pFile->file.OpenOnFlashDevice(OpenFlashBacking, strName, dwAccess, dwCreationDisposition)) return nullptr;
    return pFile;
}

}  // namespace port_linux
