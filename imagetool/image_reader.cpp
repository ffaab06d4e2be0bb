/*
 * Reads an image file or block device by byte offset through one read-only descriptor. Open
 * records the length, and Read checks every request against it. Two adapters sit on top:
 * ReadForPlan turns the results into the restore's codes, and ReadStoreSectors turns sector
 * numbers into byte offsets for the FAT engine.
 */
#include "imagetool/image_reader.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "ondisk/fat_layout.h"

ImageReader::~ImageReader() {
    if (m_fd >= 0) close(m_fd);
}

// Call it once per reader. When a later step fails the descriptor stays in m_fd, and the
// destructor closes it.
bool ImageReader::Open(const std::string& strPath, std::string* pstrError) {
    m_strPath = strPath;
    m_fd = open(strPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (m_fd < 0) {
        *pstrError = strerror(errno);
        return false;
    }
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
        // A block device's st_size does not give its capacity, so the kernel is asked for it.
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

bool ImageReader::Read(uint64_t qwOffset, void* pBuffer, size_t cb) const {
    // Subtracting keeps the test from overflowing, as qwOffset + cb could wrap. With length 1000
    // and offset 900, a cb of 200 is compared with 100 and refused.
    if (qwOffset > m_qwLength || cb > m_qwLength - qwOffset) return false;
    uint8_t* pb = static_cast<uint8_t*>(pBuffer);
    while (cb != 0) {
        const ssize_t n = pread(m_fd, pb, cb, static_cast<off_t>(qwOffset));
        if (n < 0 && errno == EINTR) continue;
        // Zero means the file ended early, for example because it shrank after Open fixed the
        // length.
        if (n <= 0) return false;
        pb += n;
        cb -= static_cast<size_t>(n);
        qwOffset += static_cast<uint64_t>(n);
    }
    return true;
}

namespace {

ImageReadResult ReadForPlan(void* pContext, uint64_t qwOffset, void* pBuffer, size_t cb) {
    const auto* pReader = static_cast<const ImageReader*>(pContext);
    // As the restore's buffered file functions: an offset past a long
    // cannot be reached, and a read past the end is short.
    if (qwOffset > IMAGE_SEEK_LIMIT) return IMAGE_READ_SEEK_FAILED;
    // An empty read succeeds even past the end, where Read would refuse the offset.
    if (cb == 0) return IMAGE_READ_OK;
    return pReader->Read(qwOffset, pBuffer, cb) ? IMAGE_READ_OK : IMAGE_READ_SHORT;
}

}  // namespace

ImageSource ReaderImageSource(const ImageReader* pReader) {
    // The length is copied here, so the reader must be open already, and it must outlive the
    // source. ReadForPlan turns the pointer back to const.
    return ImageSource{const_cast<ImageReader*>(pReader), pReader->Length(), ReadForPlan};
}

uint64_t VolumeStore::Sectors() const {
    const uint64_t qwLength = pReader->Length();
    // Only whole sectors count: 1500 bytes with a base of 512 leave 988, which is one sector.
    return qwLength > qwBase ? (qwLength - qwBase) / SECTOR_BYTES : 0;
}

int ReadStoreSectors(FatVolume* pVolume, uint32_t dwFirst, uint32_t dwCount, void* pBuffer, uint32_t cbBuffer) {
    const auto* pStore = static_cast<const VolumeStore*>(pVolume->pDevice);
    // Widened before multiplying: 0x800000 sectors are 4 GiB, which would wrap to 0 in 32 bits and
    // pass the buffer check.
    const uint64_t cb = static_cast<uint64_t>(dwCount) * SECTOR_BYTES;
    if (cbBuffer < cb) return -1;
    const uint64_t qwOffset = pStore->qwBase + static_cast<uint64_t>(dwFirst) * SECTOR_BYTES;
    return pStore->pReader->Read(qwOffset, pBuffer, static_cast<size_t>(cb)) ? 0 : -1;
}
