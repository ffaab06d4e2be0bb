// A FAT volume over a disk file for the engine's tests: sectors come from
// the file with pread/pwrite, and every read is counted by its first sector.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "fat/fat_volume.h"
#include "ondisk/fat_layout.h"

namespace testsupport {

class FileVolume {
  public:
    explicit FileVolume(const std::string& strPath, bool fWritable = false) {
        m_fd = open(strPath.c_str(), fWritable ? O_RDWR : O_RDONLY);
        memset(&volume, 0, sizeof(volume));
        volume.pDevice = this;
        volume.pfnReadSectors = Read;
        volume.pfnWriteSectors = fWritable ? Write : nullptr;
    }
    ~FileVolume() {
        ReleaseVolume(&volume);
        if (m_fd >= 0) close(m_fd);
    }
    FileVolume(const FileVolume&) = delete;
    FileVolume& operator=(const FileVolume&) = delete;

    int Open() { return OpenVolume(&volume, mbr, bootSector); }

    FatVolume volume;
    uint8_t mbr[SECTOR_BYTES] = {};
    uint8_t bootSector[SECTOR_BYTES] = {};
    std::map<uint32_t, int> reads;  // reads by first sector
    int nReadCalls = 0;
    std::vector<std::pair<uint32_t, uint32_t>> writes;  // (first sector, count) of every write, in order
    int nFailWrite = 0;                                 // the n-th write fails (0: none)
    int nFailRead = 0;                                  // the n-th read after this is set fails (0: none)

  private:
    static int Read(FatVolume* pVolume, uint32_t dwFirst, uint32_t dwCount, void* pBuffer, uint32_t cbBuffer) {
        auto* pSelf = static_cast<FileVolume*>(pVolume->pDevice);
        const uint64_t cb = static_cast<uint64_t>(dwCount) * SECTOR_BYTES;
        if (cbBuffer < cb) return -1;
        ++pSelf->reads[dwFirst];
        ++pSelf->nReadCalls;
        if (pSelf->nFailRead > 0 && --pSelf->nFailRead == 0) return IO_ERROR;
        // As a disk does: sectors past its end are not there to be read.
        return pread(pSelf->m_fd, pBuffer, cb, static_cast<off_t>(dwFirst) * SECTOR_BYTES) == static_cast<ssize_t>(cb)
                   ? IO_OK
                   : IO_DAMAGED;
    }
    static int Write(FatVolume* pVolume, uint32_t dwFirst, uint32_t dwCount, void* pBuffer, uint32_t cbBuffer) {
        auto* pSelf = static_cast<FileVolume*>(pVolume->pDevice);
        const uint64_t cb = static_cast<uint64_t>(dwCount) * SECTOR_BYTES;
        if (cbBuffer < cb) return -1;
        pSelf->writes.emplace_back(dwFirst, dwCount);
        if (pSelf->nFailWrite > 0 && static_cast<int>(pSelf->writes.size()) == pSelf->nFailWrite) return -1;
        return pwrite(pSelf->m_fd, pBuffer, cb, static_cast<off_t>(dwFirst) * SECTOR_BYTES) == static_cast<ssize_t>(cb)
                   ? 0
                   : -1;
    }

    int m_fd = -1;
};

}  // namespace testsupport
