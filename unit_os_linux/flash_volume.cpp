// "\Hard Disk\" on Linux: the flash volume's files (unit_os_common/
// flash_file.h) over DSK1:'s backing file, served while its store is
// mounted.

#include <unistd.h>

#include <cerrno>

#include "unit_os_common/flash_file.h"
#include "unit_os_linux/host_files.h"
#include "unit_os_linux/host_holds.h"
#include "unit_os_linux/host_test_controls.h"

namespace {

bool Fail(DWORD dwError) {
    SetLastError(dwError);
    return false;
}

// The backing descriptor behind the volume, and the hold on the disk it
// shares with the device's other users.
class FdBacking : public unit_os::VolumeBacking {
  public:
    FdBacking(int fd, bool fWritable, std::shared_ptr<host::DeviceHold> pHold)
        : m_fd(fd), m_fWritable(fWritable), m_pHold(std::move(pHold)) {}
    ~FdBacking() override { close(m_fd); }
    // The device's gathered writes to these bytes go first, and a write
    // here drops what the device read ahead of them.
    bool ReadAt(uint64_t qwOffset, void* pBuffer, size_t cb) override {
        return m_pHold->cache.BeforeOtherRead(qwOffset, cb) &&
               host::PreadFull(m_fd, pBuffer, cb, qwOffset) == static_cast<int64_t>(cb);
    }
    bool WriteAt(uint64_t qwOffset, const void* pBuffer, size_t cb) override {
        return m_pHold->cache.BeforeOtherWrite(qwOffset, cb) &&
               host::PwriteFull(m_fd, pBuffer, cb, qwOffset) == static_cast<int64_t>(cb);
    }
    bool Writable() const override { return m_fWritable; }
    // The data written, with what the device gathered, on stable storage.
    bool Flush() {
        if (!m_pHold->cache.IssueWrites() || fdatasync(m_fd) != 0) {
            return Fail(errno == ENOSPC ? ERROR_DISK_FULL : ERROR_WRITE_FAULT);
        }
        return true;
    }

  private:
    const int m_fd;
    const bool m_fWritable;
    const std::shared_ptr<host::DeviceHold> m_pHold;
};

// One open file of the flash volume; it works only while the store stays
// mounted.
class FlashVolumeFile : public host::FileObject {
  public:
    unit_os::FlashFile file;

    bool Read(void* pBuffer, DWORD cb, DWORD* pcbRead) override {
        *pcbRead = 0;
        return CheckMounted() && file.Read(pBuffer, cb, pcbRead);
    }
    bool Write(const void* pBuffer, DWORD cb, DWORD* pcbWritten) override {
        *pcbWritten = 0;
        return CheckMounted() && file.Write(pBuffer, cb, pcbWritten);
    }
    bool Seek(int64_t llDistance, DWORD dwMoveMethod, uint64_t* pullPosition) override {
        return file.Seek(llDistance, dwMoveMethod, pullPosition);
    }
    bool Size(uint64_t* pullSize) override {
        *pullSize = file.Size();
        return true;
    }
    DWORD Attributes() override { return CheckMounted() ? file.Attributes() : INVALID_FILE_ATTRIBUTES; }
    bool SetAttributes(DWORD dwAttributes) override { return CheckMounted() && file.SetAttributes(dwAttributes); }
    // Writes go straight to the backing file: its data on stable storage.
    bool Flush() override { return pBacking->Flush(); }

    FdBacking* pBacking = nullptr;  // owned by file

  private:
    static bool CheckMounted() { return host::IsStoreMounted(unit_os::FLASH_DEVICE) || Fail(ERROR_NOT_READY); }
};

}  // namespace

namespace host {

std::shared_ptr<FileObject> OpenFlashVolumeFile(const std::u16string& strName, DWORD dwAccess,
                                                DWORD dwCreationDisposition) {
    // Only existing files open; nothing is created or truncated here.
    if (!unit_os::FlashFile::OpensWith(dwCreationDisposition)) return Fail(ERROR_ACCESS_DENIED), nullptr;
    if (!host::IsStoreMounted(unit_os::FLASH_DEVICE)) return Fail(ERROR_PATH_NOT_FOUND), nullptr;
    DWORD dwSectorBytes = 0;
    bool fWritable = false;
    std::shared_ptr<host::DeviceHold> pHold;
    const int fd = host::OpenVolumeBacking(unit_os::FLASH_DEVICE, &dwSectorBytes, &fWritable, &pHold);
    if (fd < 0) return Fail(ERROR_PATH_NOT_FOUND), nullptr;
    auto pBacking = std::make_unique<FdBacking>(fd, fWritable, std::move(pHold));
    if (dwSectorBytes != FAT_VOLUME_SECTOR_BYTES) return Fail(ERROR_NOT_SUPPORTED), nullptr;
    auto pFile = std::make_shared<FlashVolumeFile>();
    pFile->pBacking = pBacking.get();
    if (!pFile->file.Open(std::move(pBacking), strName, dwAccess)) return nullptr;
    SetLastError(ERROR_SUCCESS);
    return pFile;
}

}  // namespace host
