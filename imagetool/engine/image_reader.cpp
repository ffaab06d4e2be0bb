/*
 * Serves byte ranges of a file, a block device or a virtual store, and adapts them to the byte
 * store and the FAT sector callback that other code reads through. Both adapters end in ReadAt,
 * which checks the range against the length and may answer from a read-ahead buffer before going
 * to the source. The buffer's state changes inside const reads without a lock, so a streaming
 * reader belongs to one thread. MaskFileData builds a mask from a volume's tree; once a
 * VolumeStore points to it, ReadStoreSectors gives zeros for file data.
 */
#include "imagetool/engine/image_reader.h"

#include <cerrno>
#include <cstring>

#include "imagetool/engine/tree.h"
#include "ondisk/fat_layout.h"
#include "restore/image_source.h"
#include "workstation/file_io.h"
#include "workstation/files.h"

namespace {

// Large requests, small enough to stay in the processor's cache until the
// caller has taken the bytes.
constexpr size_t READ_AHEAD_BYTES = 128 * 1024;

}  // namespace

ImageReader::~ImageReader() {
    if (m_fd != ws::NO_FILE) ws::CloseFile(m_fd);
}

bool ImageReader::Open(const std::string& strPath, std::string* pstrError) {
    // Without waiting: a FIFO named as an image is refused below, not waited on.
    const ws::FileHandle fd = ws::OpenForReading(strPath);
    if (fd == ws::NO_FILE) {
        // Kept even on failure, so that Path() can name the file in a message.
        m_strPath = strPath;
        *pstrError = strerror(errno);
        return false;
    }
    return OpenDescriptor(fd, strPath, pstrError);
}

// No handle is involved: a read callback in m_virtual is what makes ReadFromFile bypass the file.
void ImageReader::OpenVirtual(const std::string& strName, uint64_t qwLength, const ByteStore& source) {
    m_strPath = strName;
    m_qwLength = qwLength;
    m_virtual = source;
}

// Takes ownership of fd at once, even if it is then refused: the destructor or the next
// OpenDescriptor closes it.
bool ImageReader::OpenDescriptor(ws::FileHandle fd, const std::string& strName, std::string* pstrError) {
    if (m_fd != ws::NO_FILE) ws::CloseFile(m_fd);
    m_strPath = strName;
    m_fd = fd;
    ws::FileFacts facts;
    if (!ws::FactsOf(m_fd, &facts)) {
        *pstrError = strerror(errno);
        return false;
    }
    m_key = facts.key;
    if (facts.kind == ws::KIND_REGULAR || facts.kind == ws::KIND_DISK) {
        m_fBlockDevice = facts.kind == ws::KIND_DISK;
        // The length is taken once, here. ReadAt keeps to it, and a file that shrinks later shows
        // up as a short read.
        m_qwLength = facts.qwBytes;
        return true;
    }
    *pstrError = "not a regular file or block device";
    return false;
}

void ImageReader::StreamSequentialReads() {
    // Without the room, every read is its own.
    if (m_ahead.Empty()) (void)m_ahead.Allocate(READ_AHEAD_BYTES);
}

int ImageReader::ReadAt(uint64_t qwOffset, void* pBuffer, size_t cb) const {
    // The subtraction comes after the offset check, so it cannot wrap, and no sum is formed that
    // could overflow: with length 1000, 200 bytes at 900 are refused because only 100 are left.
    if (qwOffset > m_qwLength || cb > m_qwLength - qwOffset) {
        m_nLastErrno = ERANGE;
        return IO_DAMAGED;
    }
    // m_qwLastEnd starts at UINT64_MAX, so a first read at 0 is not sequential. With streaming on,
    // reads of 512 bytes at 0, 512 and 1024 go to the file, fill the buffer from 512, and are
    // copied from it.
    const bool fSequential = qwOffset == m_qwLastEnd;
    m_qwLastEnd = qwOffset + cb;
    // A request as large as the buffer gains nothing from passing through it.
    if (m_ahead.Empty() || cb >= m_ahead.Size()) return ReadFromFile(qwOffset, pBuffer, cb);
    if (qwOffset >= m_qwAheadStart && qwOffset + cb <= m_qwAheadStart + m_cbAhead) {
        memcpy(pBuffer, m_ahead.Data() + (qwOffset - m_qwAheadStart), cb);
        return IO_OK;
    }
    // A read out of sequence leaves the buffer as it is, so a run it interrupts can still find its
    // bytes there.
    if (!fSequential) return ReadFromFile(qwOffset, pBuffer, cb);
    const uint64_t qwLeft = m_qwLength - qwOffset;
    // Cut at the end of the file. The fill still covers the request, since cb is below the
    // buffer's size and within the bytes left.
    const size_t cbFill = static_cast<size_t>(qwLeft < m_ahead.Size() ? qwLeft : m_ahead.Size());
    // Emptied before the read overwrites the buffer: after a failure, the old range must not match
    // bytes that are no longer there.
    m_cbAhead = 0;
    const int nRead = ReadFromFile(qwOffset, m_ahead.Data(), cbFill);
    if (IoFailed(nRead)) return nRead;
    m_qwAheadStart = qwOffset;
    m_cbAhead = cbFill;
    memcpy(pBuffer, m_ahead.Data(), cb);
    return IO_OK;
}

int ImageReader::ReadFromFile(uint64_t qwOffset, void* pBuffer, size_t cb) const {
    // Cleared so that a short read, which sets no errno, is not blamed on an earlier call's cause.
    errno = 0;
    const int nRead = m_virtual.pfnReadAt ? StoreReadAt(m_virtual, qwOffset, pBuffer, cb)
                      : ws::PreadFull(m_fd, pBuffer, cb, qwOffset) == static_cast<int64_t>(cb) ? IO_OK
                                                                                               : IO_ERROR;
    // A read that came short without a cause met the file's end early.
    if (IoFailed(nRead)) m_nLastErrno = errno != 0 ? errno : EIO;
    return nRead;
}

namespace {

int ReadStore(void* pContext, uint64_t qwOffset, void* pBuffer, size_t cb) {
    // As the restore's file functions: an offset past a long cannot be
    // reached, and a read of nothing reaches every other offset.
    if (qwOffset > IMAGE_SEEK_LIMIT) return IO_ERROR;
    // Answered before ReadAt, which would refuse an offset past the length even for no bytes.
    if (cb == 0) return IO_OK;
    return static_cast<const ImageReader*>(pContext)->ReadAt(qwOffset, pBuffer, cb);
}

int StoreLength(void* pContext, uint64_t* pqwBytes) {
    *pqwBytes = static_cast<const ImageReader*>(pContext)->Length();
    return IO_OK;
}

}  // namespace

ByteStore ImageReader::Store() const {
    // The context is this reader, which must outlive the store. The const_cast only suits the
    // context's type: both callbacks turn it back to const.
    return ByteStore{const_cast<ImageReader*>(this), ReadStore, nullptr, StoreLength, nullptr};
}

uint64_t VolumeStore::Sectors() const {
    const uint64_t qwLength = pReader->Length();
    // Only whole sectors count: 1300 bytes behind the base make 2. A file that ends before the
    // base holds none.
    return qwLength > qwBase ? (qwLength - qwBase) / SECTOR_BYTES : 0;
}

// Sectors before the data area are read in every case. With data at 100 and 4 sectors per cluster,
// sector 109 lies in cluster 4 and is read if that bit is set; a cluster beyond the bitmap reads
// as zeros.
bool DataMask::Reads(uint32_t dwSector) const {
    if (dwSector < dwDataStart) return true;
    const uint64_t qwCluster = (dwSector - dwDataStart) / dwSectorsPerCluster + FAT_FIRST_CLUSTER;
    return qwCluster < folders.Size() && folders.Test(static_cast<uint32_t>(qwCluster));
}

// Walks the tree and sets the bit of each cluster in a folder's chain; files are passed over and
// so stay masked. The store should not use this mask until the walk is done, because a folder not
// yet marked would read as zeros.
bool MaskFileData(FatVolume* pVolume, DataMask* pMask) {
    class Marker : public TreeVisitor {
      public:
        Marker(const FatVolume* pVolume, DataMask* pMask) : m_pVolume(pVolume), m_pMask(pMask) {}
        TreeStep Item(const TreeEntry& e) override {
            if (!e.fFolder) return TREE_CONTINUE;
            const int32_t n = CountChain(m_pVolume, e.FirstCluster());
            // A folder whose chain cannot be counted fails the whole mask, as its entries would
            // otherwise be zeroed unnoticed.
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
    // Sized by dwClusterEnd, so for a compact volume the chains must be laid first.
    if (!pMask->folders.Allocate(pVolume->dwClusterEnd)) return false;
    return WalkTree(pVolume, nullptr, true, marker) >= 0;
}

int ReadStoreSectors(FatVolume* pVolume, uint32_t dwFirst, uint32_t dwCount, void* pBuffer, uint32_t cbBuffer) {
    const auto* pStore = static_cast<const VolumeStore*>(pVolume->pDevice);
    // Computed in 64 bits, as a large sector count times 512 would wrap in 32.
    const uint64_t cb = static_cast<uint64_t>(dwCount) * SECTOR_BYTES;
    if (cbBuffer < cb) return IO_ERROR;
    // Sectors the store does not have are no read fault: the volume names them.
    const uint64_t qwStore = pStore->Sectors();
    if (static_cast<uint64_t>(dwFirst) + dwCount > qwStore) {
        // Zero filling needs a request that starts inside the store; one that starts at its end or
        // beyond is refused even with the flag set.
        if (!pStore->fZeroPastEnd || dwFirst >= qwStore) return IO_DAMAGED;
        // With 100 sectors in the store, a request for 4 from sector 98 has 2: the last 2 are
        // zeroed here, and the loop below handles only the first 2.
        const uint32_t dwHave = static_cast<uint32_t>(qwStore - dwFirst);
        memset(static_cast<uint8_t*>(pBuffer) + static_cast<size_t>(dwHave) * SECTOR_BYTES, 0,
               static_cast<size_t>(dwCount - dwHave) * SECTOR_BYTES);
        dwCount = dwHave;
    }
    auto* pb = static_cast<uint8_t*>(pBuffer);
    // Runs of sectors that are read, and of sectors that are zeroed.
    for (uint32_t i = 0; i < dwCount;) {
        const bool fRead = pStore->pMask == nullptr || pStore->pMask->Reads(dwFirst + i);
        // Neighbours with the same answer are joined, so 4 folder sectors followed by 4 of file
        // data cost one read and one memset. Without a mask the whole request is a single read.
        uint32_t n = 1;
        while (i + n < dwCount && (pStore->pMask == nullptr || pStore->pMask->Reads(dwFirst + i + n) == fRead)) ++n;
        uint8_t* pRun = pb + static_cast<size_t>(i) * SECTOR_BYTES;
        const size_t cbRun = static_cast<size_t>(n) * SECTOR_BYTES;
        if (!fRead) {
            memset(pRun, 0, cbRun);
        } else {
            const int nRead = pStore->pReader->ReadAt(
                pStore->qwBase + static_cast<uint64_t>(dwFirst + i) * SECTOR_BYTES, pRun, cbRun);
            if (IoFailed(nRead)) return nRead;
        }
        i += n;
    }
    return 0;
}
