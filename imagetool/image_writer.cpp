/*
 * Writes a new image into a temporary file and puts it in place with a rename. Create makes the
 * file, the copy core writes and asks the length through the sink's callbacks, and Commit finishes
 * it. Without a Commit that succeeds, the destructor removes the temporary file.
 */
#include "imagetool/image_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "image/image_header.h"

ImageWriter::~ImageWriter() {
    if (m_fd >= 0) close(m_fd);
    if (!m_strTemp.empty()) unlink(m_strTemp.c_str());
}

bool ImageWriter::Create(const std::string& strPath, bool fNoHeader, std::string* pstrError) {
    m_strPath = strPath;
    m_fNoHeader = fNoHeader;
    // mkostemp replaces the X's in place, so it needs a writable copy ending in a NUL. Keeping the
    // destination's directory keeps both names on one file system, as rename requires.
    std::vector<char> name(strPath.begin(), strPath.end());
    for (char c : std::string(".tmp-XXXXXX")) name.push_back(c);
    name.push_back(0);
    m_fd = mkostemp(name.data(), O_CLOEXEC);
    if (m_fd < 0) {
        *pstrError = strerror(errno);
        return false;
    }
    m_strTemp = name.data();
    // The permissions a new file gets (mkostemp makes it private).
    const mode_t uMask = umask(0);
    // The mask can be read only by setting it, so it is put back at once. A mask of 022 gives
    // 0644.
    umask(uMask);
    (void)fchmod(m_fd, 0666 & ~uMask);
    return true;
}

int ImageWriter::Write(void* pContext, uint64_t qwOffset, const void* pBuffer, uint32_t cb) {
    auto* pSelf = static_cast<ImageWriter*>(pContext);
    if (pSelf->m_fNoHeader) {
        // The header's own bytes have no place in a headerless file. Offset 512 becomes 0.
        if (qwOffset < IMAGE_HEADER_BYTES) return -1;
        qwOffset -= IMAGE_HEADER_BYTES;
    }
    const uint8_t* pb = static_cast<const uint8_t*>(pBuffer);
    while (cb != 0) {
        const ssize_t n = pwrite(pSelf->m_fd, pb, cb, static_cast<off_t>(qwOffset));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return -1;
        pb += n;
        cb -= static_cast<uint32_t>(n);
        qwOffset += static_cast<uint64_t>(n);
    }
    return 0;
}

int ImageWriter::Length(void* pContext, uint64_t* pqwLength) {
    auto* pSelf = static_cast<ImageWriter*>(pContext);
    struct stat st;
    // The length is given in the copy core's offsets: 4096 bytes on disk without a header are
    // reported as 4608.
    if (fstat(pSelf->m_fd, &st) != 0) return -1;
    *pqwLength = static_cast<uint64_t>(st.st_size) + (pSelf->m_fNoHeader ? IMAGE_HEADER_BYTES : 0);
    return 0;
}

bool ImageWriter::Commit(std::string* pstrError) {
    // The data is flushed before the rename, so that the destination's name never stands for bytes
    // not yet on disk.
    if (fsync(m_fd) != 0 || close(m_fd) != 0) {
        *pstrError = strerror(errno);
        m_fd = -1;
        return false;
    }
    m_fd = -1;
    if (rename(m_strTemp.c_str(), m_strPath.c_str()) != 0) {
        *pstrError = strerror(errno);
        return false;
    }
    // The name now belongs to the finished image; an empty string keeps the destructor from
    // unlinking. After a failed rename it stays set.
    m_strTemp.clear();
    return true;
}

bool SameFile(const std::string& strA, const std::string& strB) {
    struct stat a, b;
    // stat follows symbolic links, so a link and its target count as one file; a missing path
    // gives false.
    return stat(strA.c_str(), &a) == 0 && stat(strB.c_str(), &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}
