#include "imagetool/engine/image_reader.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "imagetool/engine/tree.h"
#include "ondisk/fat_layout.h"
#include "workstation/file_io.h"

namespace {

// Large requests, small enough to stay in the processor's cache until the
// caller has taken the bytes.
constexpr size_t READ_AHEAD_BYTES = 128 * 1024;

}  // namespace

ImageReader::~ImageReader() {
    if (m_fd >= 0) close(m_fd);
}

bool ImageReader::Open(const std::string& strPath, std::string* pstrError) {
    // Without waiting: a FIFO named as an image is refused below, not waited on.
    const int fd = open(strPath.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        m_strPath = strPath;
        *pstrError = strerror(errno);
        return false;
    }
    return OpenDescriptor(fd, strPath, pstrError);
}

void ImageReader::OpenVirtual(const std::string& strName, uint64_t qwLength, ReadFunction fnRead) {
    m_strPath = strName;
    m_qwLength = qwLength;
    m_fnVirtual = std::move(fnRead);
}

bool ImageReader::OpenDescriptor(int fd, const std::string& strName, std::string* pstrError) {
    if (m_fd >= 0) close(m_fd);
    m_strPath = strName;
    m_fd = fd;
    struct stat st;
    if (fstat(m_fd, &st) != 0) {
        *pstrError = strerror(errno);
        return false;
    }
    m_qwDevice = static_cast<uint64_t>(st.st_dev);
    m_qwInode = static_cast<uint64_t>(st.st_ino);
    if (S_ISREG(st.st_mode)) {
        m_qwLength = static_cast<uint64_t>(st.st_size);
        return true;
    }
    if (S_ISBLK(st.st_mode)) {
        uint64_t qwBytes = 0;
        if (ioctl(m_fd, BLKGETSIZE64, &qwBytes) != 0) {
            *pstrError = strerror(errno);
            return false;
        }
        m_fBlockDevice = true;
        m_qwLength = qwBytes;
        return true;
    }
    *pstrError = "not a regular file or block device";
    return false;
}

void ImageReader::StreamSequentialReads() {
    // Without the room, every read is its own.
    if (m_ahead.Empty()) (void)m_ahead.Allocate(READ_AHEAD_BYTES);
}

bool ImageReader::Read(uint64_t qwOffset, void* pBuffer, size_t cb) const {
    if (qwOffset > m_qwLength || cb > m_qwLength - qwOffset) {
        m_nLastErrno = ERANGE;
        return false;
    }
    const bool fSequential = qwOffset == m_qwLastEnd;
    m_qwLastEnd = qwOffset + cb;
    if (m_ahead.Empty() || cb >= m_ahead.Size()) return ReadAt(qwOffset, pBuffer, cb);
    if (qwOffset >= m_qwAheadStart && qwOffset + cb <= m_qwAheadStart + m_cbAhead) {
        memcpy(pBuffer, m_ahead.Data() + (qwOffset - m_qwAheadStart), cb);
        return true;
    }
    if (!fSequential) return ReadAt(qwOffset, pBuffer, cb);
    const uint64_t qwLeft = m_qwLength - qwOffset;
    const size_t cbFill = static_cast<size_t>(qwLeft < m_ahead.Size() ? qwLeft : m_ahead.Size());
    m_cbAhead = 0;
    if (!ReadAt(qwOffset, m_ahead.Data(), cbFill)) return false;
    m_qwAheadStart = qwOffset;
    m_cbAhead = cbFill;
    memcpy(pBuffer, m_ahead.Data(), cb);
    return true;
}

bool ImageReader::ReadAt(uint64_t qwOffset, void* pBuffer, size_t cb) const {
    errno = 0;
    const bool fRead = m_fnVirtual ? m_fnVirtual(qwOffset, pBuffer, cb)
                                   : ws::PreadFull(m_fd, pBuffer, cb, qwOffset) == static_cast<int64_t>(cb);
    // A read that came short without a cause met the file's end early.
    if (!fRead) m_nLastErrno = errno != 0 ? errno : EIO;
    return fRead;
}

namespace {

int ReadForPlan(void* pContext, uint64_t qwOffset, void* pBuffer, size_t cb) {
    const auto* pReader = static_cast<const ImageReader*>(pContext);
    // As the restore's buffered file functions: an offset past a long
    // cannot be reached, and a read past the end is short.
    if (qwOffset > IMAGE_SEEK_LIMIT) return IO_ERROR;
    if (cb == 0) return IO_OK;
    return pReader->Read(qwOffset, pBuffer, cb) ? IO_OK : IO_DAMAGED;
}

}  // namespace

ImageSource ReaderImageSource(const ImageReader* pReader) {
    return ImageSource{const_cast<ImageReader*>(pReader), pReader->Length(), ReadForPlan};
}

uint64_t VolumeStore::Sectors() const {
    const uint64_t qwLength = pReader->Length();
    return qwLength > qwBase ? (qwLength - qwBase) / SECTOR_BYTES : 0;
}

bool DataMask::Reads(uint32_t dwSector) const {
    if (dwSector < dwDataStart) return true;
    const uint64_t qwCluster = (dwSector - dwDataStart) / dwSectorsPerCluster + FAT_FIRST_CLUSTER;
    return qwCluster < folders.Size() && folders.Test(static_cast<uint32_t>(qwCluster));
}

bool MaskFileData(FatVolume* pVolume, DataMask* pMask) {
    class Marker : public TreeVisitor {
      public:
        Marker(const FatVolume* pVolume, DataMask* pMask) : m_pVolume(pVolume), m_pMask(pMask) {}
        TreeStep Item(const TreeEntry& e) override {
            if (!e.fFolder) return TREE_CONTINUE;
            const int32_t n = CountChain(m_pVolume, e.FirstCluster());
            if (n < 0) return TREE_FAILED;
            return ForEachRun(m_pVolume, e.FirstCluster(), static_cast<uint64_t>(n),
                              [&](uint32_t dwFirst, uint32_t dwCount) {
                                  for (uint32_t c = dwFirst; c < dwFirst + dwCount; ++c) m_pMask->folders.Set(c);
                                  return true;
                              })
                       ? TREE_CONTINUE
                       : TREE_FAILED;
        }

      private:
        const FatVolume* m_pVolume;
        DataMask* m_pMask;
    } marker(pVolume, pMask);
    pMask->dwDataStart = pVolume->wDataStart;
    pMask->dwSectorsPerCluster = pVolume->wSectorsPerCluster;
    if (!pMask->folders.Allocate(pVolume->dwClusterEnd)) return false;
    return WalkTree(pVolume, nullptr, true, marker) >= 0;
}

int ReadStoreSectors(FatVolume* pVolume, uint32_t dwFirst, uint32_t dwCount, void* pBuffer, uint32_t cbBuffer) {
    const auto* pStore = static_cast<const VolumeStore*>(pVolume->pDevice);
    const uint64_t cb = static_cast<uint64_t>(dwCount) * SECTOR_BYTES;
    if (cbBuffer < cb) return IO_ERROR;
    // Sectors the store does not have are no read fault: the volume names them.
    const uint64_t qwStore = pStore->Sectors();
    if (static_cast<uint64_t>(dwFirst) + dwCount > qwStore) {
        if (!pStore->fZeroPastEnd || dwFirst >= qwStore) return IO_DAMAGED;
        const uint32_t dwHave = static_cast<uint32_t>(qwStore - dwFirst);
        memset(static_cast<uint8_t*>(pBuffer) + static_cast<size_t>(dwHave) * SECTOR_BYTES, 0,
               static_cast<size_t>(dwCount - dwHave) * SECTOR_BYTES);
        dwCount = dwHave;
    }
    auto* pb = static_cast<uint8_t*>(pBuffer);
    // Runs of sectors that are read, and of sectors that are zeroed.
    for (uint32_t i = 0; i < dwCount;) {
        const bool fRead = pStore->pMask == nullptr || pStore->pMask->Reads(dwFirst + i);
        uint32_t n = 1;
        while (i + n < dwCount && (pStore->pMask == nullptr || pStore->pMask->Reads(dwFirst + i + n) == fRead)) ++n;
        uint8_t* pRun = pb + static_cast<size_t>(i) * SECTOR_BYTES;
        const size_t cbRun = static_cast<size_t>(n) * SECTOR_BYTES;
        if (!fRead) {
            memset(pRun, 0, cbRun);
        } else if (!pStore->pReader->Read(pStore->qwBase + static_cast<uint64_t>(dwFirst + i) * SECTOR_BYTES, pRun,
                                          cbRun)) {
            return IO_ERROR;
        }
        i += n;
    }
    return 0;
}
