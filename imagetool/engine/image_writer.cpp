#include "imagetool/engine/image_writer.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "image/image_header.h"
#include "imagetool/engine/new_file.h"
#include "imagetool/engine/progress.h"
#include "imagetool/engine/sha256.h"
#include "io/io_result.h"
#include "ondisk/le.h"
#include "workstation/file_io.h"
#include "workstation/files.h"
#include "workstation/stop.h"

namespace {

constexpr size_t WRITE_BYTES = 1024 * 1024;  // data goes to the file in requests of up to this
constexpr size_t HASH_BYTES = 1024 * 1024;
constexpr size_t HASH_QUEUE_BLOCKS = 8;  // written blocks waiting for the hash

constexpr size_t PLACEHOLDER_MARK = 41;  // a reserved header byte of the writer's choosing

bool ReadAllAt(ws::FileHandle fd, uint8_t* pb, size_t cb, uint64_t qwOffset) {
    return ws::PreadFull(fd, pb, cb, qwOffset) == static_cast<int64_t>(cb);
}

bool IsZero(const uint8_t* pb, size_t cb) { return cb == 0 || (pb[0] == 0 && memcmp(pb, pb + 1, cb - 1) == 0); }

// The first sector of an image while it is made: a header with the
// signature (so that a reader takes it for a header) whose bytes do not
// sum to 0 (so that every reader refuses it); for an image without a
// header, zeros, which no restore takes for an MBR.
void BuildPlaceholder(bool fNoHeader, uint8_t* pSector) {
    memset(pSector, 0, IMAGE_HEADER_BYTES);
    if (fNoHeader) return;
    LePut16(pSector, IH_HeaderSize, static_cast<uint16_t>(IMAGE_HEADER_BYTES));
    memcpy(pSector + IH_Signature, IMAGE_SIGNATURE, IMAGE_SIGNATURE_BYTES);
    if (ImageHeaderSum(pSector) == 0) pSector[PLACEHOLDER_MARK] = 1;
}

}  // namespace

ImageWriter::~ImageWriter() { StopHash(); }

bool ImageWriter::Create(const std::string& strPath, bool fNoHeader, std::string* pstrError) {
    m_fNoHeader = fNoHeader;
    // The sum goes beside the image by the same rule: refused now, not after the work.
    const std::string strSum = SumFilePath(strPath);
    const std::string strSumRefusal = DestinationRefusal(strSum, "a sum file");
    if (!strSumRefusal.empty()) {
        *pstrError = "its sum file " + strSum + " " + strSumRefusal;
        return false;
    }
    if (!m_file.Create(strPath, "an image", pstrError)) return false;
    m_fd = m_file.Handle();
    uint8_t placeholder[IMAGE_HEADER_BYTES];
    BuildPlaceholder(fNoHeader, placeholder);
    if (!WriteAt(placeholder, sizeof(placeholder), 0)) {
        *pstrError = std::string("the destination cannot be written: ") + strerror(m_nWriteErrno);
        return false;
    }
    m_qwLength = IMAGE_HEADER_BYTES;
    return true;
}

bool ImageWriter::WriteAt(const uint8_t* pb, size_t cb, uint64_t qwOffset) {
    if (m_nWriteErrno != 0) return false;
    // After a stop signal nothing more is written: the run ends at its next write.
    if (ws::StopRequested()) {
        m_nWriteErrno = EINTR;
        return false;
    }
    if (ws::PwriteFull(m_fd, pb, cb, qwOffset) == static_cast<int64_t>(cb)) return true;
    // A short write without a cause is a full file system.
    m_nWriteErrno = errno != 0 ? errno : ENOSPC;
    return false;
}

// The file's final bytes: what it holds, with the first sector the copy gave.
bool ImageWriter::ReadFinalAt(uint8_t* pb, size_t cb, uint64_t qwOffset) const {
    if (!ReadAllAt(m_fd, pb, cb, qwOffset)) return false;
    OverlayFirstSector(qwOffset, pb, cb);
    return true;
}

void ImageWriter::OverlayFirstSector(uint64_t qwOffset, uint8_t* pb, size_t cb) const {
    if (qwOffset >= IMAGE_HEADER_BYTES) return;
    const size_t cbFirst = std::min<uint64_t>(cb, IMAGE_HEADER_BYTES - qwOffset);
    memcpy(pb, m_first + qwOffset, cbFirst);
}

// The part of a write that falls in the first sector is kept in memory (the
// file keeps its placeholder there); the rest, if any, is left in the
// arguments. True when bytes are left.
bool ImageWriter::KeepFirstSector(uint64_t* pqwOffset, const uint8_t** ppb, uint32_t* pcb) {
    if (*pqwOffset >= IMAGE_HEADER_BYTES) return *pcb != 0;
    const uint32_t cbFirst = static_cast<uint32_t>(std::min<uint64_t>(*pcb, IMAGE_HEADER_BYTES - *pqwOffset));
    if (m_pass == PASS_LAYOUT) {
        memcpy(m_first + *pqwOffset, *ppb, cbFirst);
    } else if (memcmp(m_first + *pqwOffset, *ppb, cbFirst) != 0) {
        // The hash may have read the layout's bytes: the data pass's are
        // taken when it has ended, and the hash worked out afresh.
        memcpy(m_firstData + *pqwOffset, *ppb, cbFirst);
        m_fSameAsLayout = false;
    }
    *pqwOffset += cbFirst;
    *ppb += cbFirst;
    *pcb -= cbFirst;
    return *pcb != 0;
}

int ImageWriter::Write(void* pContext, uint64_t qwOffset, const void* pBuffer, size_t cbBuffer) {
    auto* pSelf = static_cast<ImageWriter*>(pContext);
    // The passes take a write of at most 4 GiB (the copy's are a chunk).
    if (cbBuffer > UINT32_MAX || IoFailed(OffsetInSinkFile(pSelf->m_fNoHeader, &qwOffset))) return IO_ERROR;
    uint32_t cb = static_cast<uint32_t>(cbBuffer);
    if (ws::StopRequested()) {
        if (pSelf->m_nWriteErrno == 0) pSelf->m_nWriteErrno = EINTR;
        return IO_ERROR;
    }
    const uint8_t* pb = static_cast<const uint8_t*>(pBuffer);
    if (!pSelf->KeepFirstSector(&qwOffset, &pb, &cb)) return IO_OK;
    return pSelf->m_pass == PASS_LAYOUT ? pSelf->WriteLayout(qwOffset, pb, cb) : pSelf->WriteData(qwOffset, pb, cb);
}

int ImageWriter::FileLength(void* pContext, uint64_t* pqwLength) {
    auto* pSelf = static_cast<ImageWriter*>(pContext);
    *pqwLength = pSelf->m_qwLength + (pSelf->m_fNoHeader ? IMAGE_HEADER_BYTES : 0);
    return IO_OK;
}

int ImageWriter::WriteLayout(uint64_t qwOffset, const uint8_t* pb, uint32_t cb) {
    const uint64_t qwEnd = qwOffset + cb;
    m_qwLength = std::max(m_qwLength, qwEnd);
    // Zeros over nothing written yet are the hole the file holds already.
    auto it = m_written.lower_bound(qwOffset);
    if (it != m_written.begin() && std::prev(it)->second >= qwOffset) --it;
    const bool fOverlaps = it != m_written.end() && it->first <= qwEnd;
    if (!fOverlaps && IsZero(pb, cb)) return IO_OK;
    if (!WriteAt(pb, cb, qwOffset)) return IO_ERROR;
    // Kept disjoint: the extents this one meets or touches merge into it.
    uint64_t qwStart = qwOffset, qwStop = qwEnd;
    while (it != m_written.end() && it->first <= qwEnd) {
        qwStart = std::min(qwStart, it->first);
        qwStop = std::max(qwStop, it->second);
        it = m_written.erase(it);
    }
    m_written[qwStart] = qwStop;
    return IO_OK;
}

bool ImageWriter::BeginDataPass(Progress* pProgress, std::string* pstrError) {
    // The first sector is final from now on: it is in memory.
    uint64_t qwFirstEnd = IMAGE_HEADER_BYTES;
    for (auto it = m_written.begin(); it != m_written.end() && it->first <= qwFirstEnd;) {
        qwFirstEnd = std::max(qwFirstEnd, it->second);
        it = m_written.erase(it);
    }
    m_written[0] = qwFirstEnd;
    memcpy(m_firstData, m_first, sizeof(m_first));
    m_layout.clear();
    for (const auto& [qwStart, qwEnd] : m_written) m_layout.push_back(Extent{qwStart, qwEnd});
    m_written.clear();
    if (ws::StopRequested() || !ws::SetFileBytes(m_fd, m_qwLength)) {
        if (m_nWriteErrno == 0) m_nWriteErrno = ws::StopRequested() ? EINTR : errno;
        *pstrError = std::string("the destination cannot be written: ") + strerror(m_nWriteErrno);
        return false;
    }
    m_pass = PASS_DATA;
    m_pProgress = pProgress;
    if (m_pProgress) m_pProgress->Start(m_qwLength);
    m_hasher = std::thread([this] { HashLoop(); });
    return true;
}

bool ImageWriter::RewritesLayout(uint64_t qwOffset, uint32_t cb) const {
    const uint64_t qwEnd = qwOffset + cb;
    auto it = std::upper_bound(m_layout.begin(), m_layout.end(), qwOffset,
                               [](uint64_t qw, const Extent& e) { return qw < e.qwStart; });
    if (it != m_layout.begin() && std::prev(it)->qwEnd > qwOffset) return true;
    return it != m_layout.end() && it->qwStart < qwEnd;
}

int ImageWriter::WriteData(uint64_t qwOffset, const uint8_t* pb, uint32_t cb) {
    const uint64_t qwEnd = qwOffset + cb;
    if (qwEnd > m_qwLength) {
        // The data pass makes a longer file than the layout pass did.
        m_qwLength = qwEnd;
        m_fSameAsLayout = false;
    }
    if (RewritesLayout(qwOffset, cb)) {
        // A folder or a fixed structure again: it must be what the layout
        // pass wrote, which the hash may have read already.
        std::unique_ptr<uint8_t[]> pOld(new (std::nothrow) uint8_t[cb]);
        if (!pOld || !ReadAllAt(m_fd, pOld.get(), cb, qwOffset) || memcmp(pOld.get(), pb, cb) != 0) {
            m_fSameAsLayout = false;
        }
        return WriteAt(pb, cb, qwOffset) ? IO_OK : IO_ERROR;
    }
    if (qwOffset < m_qwDataEnd) m_fAscending = false;
    m_qwDataEnd = std::max(m_qwDataEnd, qwEnd);
    if (m_pProgress) m_pProgress->Add(cb);
    const bool fFollows = m_gather.Size() != 0 && qwOffset == m_qwGatherStart + m_gather.Size();
    if (!fFollows || m_gather.Size() + cb > WRITE_BYTES) {
        if (!FlushGathered()) return IO_ERROR;
        m_qwGatherStart = qwOffset;
    }
    if (cb >= WRITE_BYTES) {
        if (!WriteAt(pb, cb, qwOffset)) return IO_ERROR;
        m_writeBack.Written(m_fd, qwOffset, cb);
        Publish(qwEnd, false);
        return IO_OK;
    }
    return Gather(pb, cb) ? IO_OK : IO_ERROR;
}

// Appends cb bytes (which fit: at most WRITE_BYTES in all) to the gathered data.
bool ImageWriter::Gather(const uint8_t* pb, uint32_t cb) {
    const size_t cbHeld = m_gather.Size();
    if (m_gather.Capacity() < WRITE_BYTES) {
        if (cbHeld != 0 || !m_gather.Allocate(WRITE_BYTES)) {
            m_nWriteErrno = ENOMEM;
            return false;
        }
    }
    m_gather.Resize(cbHeld + cb);
    memcpy(m_gather.Data() + cbHeld, pb, cb);
    return true;
}

bool ImageWriter::FlushGathered() {
    if (m_gather.Size() == 0) return true;
    if (!WriteAt(m_gather.Data(), m_gather.Size(), m_qwGatherStart)) return false;
    m_writeBack.Written(m_fd, m_qwGatherStart, m_gather.Size());
    const uint64_t qwEnd = m_qwGatherStart + m_gather.Size();
    {
        // The block goes to the hash (waiting while it has enough), and a
        // spare one takes its place.
        std::unique_lock<std::mutex> lock(m_mutex);
        if (m_hasher.joinable() && m_fAscending) {
            m_changed.wait(lock, [&] { return m_blocks.size() < HASH_QUEUE_BLOCKS || m_fHashFailed; });
            if (!m_fHashFailed) {
                m_blocks.push_back(Block{m_qwGatherStart, std::move(m_gather)});
                if (!m_spare.empty()) {
                    m_gather = std::move(m_spare.back());
                    m_spare.pop_back();
                }
            }
        }
    }
    m_gather.Resize(0);  // its room is taken again at the next write
    Publish(qwEnd, false);
    return true;
}

void ImageWriter::Publish(uint64_t qwWatermark, bool fFinal) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Data below the furthest data written is final only while the data
        // comes in ascending order.
        if (m_fAscending) m_qwWatermark = std::max(m_qwWatermark, qwWatermark);
        m_fFinal = m_fFinal || fFinal;
    }
    m_changed.notify_all();
}

// Called with m_mutex held: how far from qwPosition the file is final.
bool ImageWriter::HashedAsFinal(uint64_t qwPosition, uint64_t* pqwUntil) {
    if (m_fFinal) {
        *pqwUntil = m_qwLength;
        return qwPosition < m_qwLength;
    }
    uint64_t qwUntil = qwPosition;
    for (;;) {
        if (qwUntil < m_qwWatermark) {
            qwUntil = m_qwWatermark;
            continue;
        }
        auto it = std::upper_bound(m_layout.begin(), m_layout.end(), qwUntil,
                                   [](uint64_t qw, const Extent& e) { return qw < e.qwStart; });
        if (it == m_layout.begin() || std::prev(it)->qwEnd <= qwUntil) break;
        qwUntil = std::prev(it)->qwEnd;
    }
    *pqwUntil = qwUntil;
    return qwUntil > qwPosition;
}

// Hashes the file from *pqwPosition up to qwUntil (bytes that are final):
// from the blocks handed over where they start, else read from the file.
bool ImageWriter::HashFrom(uint64_t* pqwPosition, uint64_t qwUntil, uint8_t* pBuffer, Sha256& sha) {
    while (*pqwPosition < qwUntil) {
        Block block{0, {}};
        uint64_t qwRead = qwUntil;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            // Blocks wholly behind the position were hashed from the file.
            while (!m_blocks.empty() && m_blocks.front().qwStart + m_blocks.front().data.Size() <= *pqwPosition) {
                m_spare.push_back(std::move(m_blocks.front().data));
                m_blocks.pop_front();
            }
            if (!m_blocks.empty() && m_blocks.front().qwStart <= *pqwPosition) {
                block = std::move(m_blocks.front());
                m_blocks.pop_front();
            } else if (!m_blocks.empty()) {
                qwRead = std::min(qwRead, m_blocks.front().qwStart);
            }
        }
        if (!block.data.Empty()) {
            const size_t cbSkip = static_cast<size_t>(*pqwPosition - block.qwStart);
            sha.Update(block.data.Data() + cbSkip, block.data.Size() - cbSkip);
            *pqwPosition = block.qwStart + block.data.Size();
            std::lock_guard<std::mutex> lock(m_mutex);
            m_spare.push_back(std::move(block.data));
            m_changed.notify_all();
            continue;
        }
        const size_t cb = static_cast<size_t>(std::min<uint64_t>(qwRead - *pqwPosition, HASH_BYTES));
        if (!ReadFinalAt(pBuffer, cb, *pqwPosition)) return false;
        sha.Update(pBuffer, cb);
        *pqwPosition += cb;
    }
    return true;
}

uint64_t ImageWriter::Hashed() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_qwHashed;
}

void ImageWriter::HashLoop() {
    ws::PageBuffer buffer;
    const bool fBuffer = buffer.Allocate(HASH_BYTES);
    Sha256 sha;
    uint64_t qwPosition = 0;
    for (;;) {
        uint64_t qwUntil = 0;
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            m_changed.wait(lock, [&] { return m_fStop || HashedAsFinal(qwPosition, &qwUntil) || m_fFinal; });
            if (m_fStop || !fBuffer) {
                m_fHashFailed = true;
                m_changed.notify_all();
                return;
            }
            if (m_fFinal && qwPosition >= m_qwLength) break;
        }
        const bool fHashed = HashFrom(&qwPosition, qwUntil, buffer.Data(), sha);
        std::lock_guard<std::mutex> lock(m_mutex);
        m_qwHashed = qwPosition;
        if (!fHashed) {
            m_fHashFailed = true;
            m_changed.notify_all();
            return;
        }
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    m_strHex = sha.FinalHex();
}

void ImageWriter::StopHash() {
    if (!m_hasher.joinable()) return;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_fStop = true;
    }
    m_changed.notify_all();
    m_hasher.join();
}

bool ImageWriter::Finish(std::string* pstrHex, std::string* pstrError) {
    if (!FlushGathered()) {
        *pstrError = std::string("the destination cannot be written: ") + strerror(m_nWriteErrno);
        StopHash();
        return false;
    }
    Publish(m_qwLength, true);
    // Everything but the first sector on stable storage before the first
    // sector that makes the file an image, both while the hash finishes:
    // the hash reads the first sector from memory, never from the file.
    if (!ws::SyncFileData(m_fd)) {
        *pstrError = std::string("the destination cannot be flushed: ") + strerror(errno);
        StopHash();
        return false;
    }
    if (!WriteAt(m_firstData, sizeof(m_firstData), 0) || !ws::SyncFileData(m_fd)) {
        *pstrError = m_nWriteErrno != 0
                         ? std::string("the destination cannot be written: ") + strerror(m_nWriteErrno)
                         : std::string("the destination cannot be flushed: ") + strerror(errno);
        StopHash();
        return false;
    }
    // The success waits for the hash.
    if (!WaitForHash(pstrError)) return false;
    if (m_pProgress) m_pProgress->Finish();
    *pstrHex = m_strHex;
    m_fd = ws::NO_FILE;
    return m_file.FlushAndClose(pstrError);
}

// The hash thread's digest, or where it read bytes that changed after it
// (or failed), the file's hash worked out afresh from what it now holds.
bool ImageWriter::WaitForHash(std::string* pstrError) {
    if (m_hasher.joinable()) m_hasher.join();
    memcpy(m_first, m_firstData, sizeof(m_first));
    if (!m_fHashFailed && m_fSameAsLayout && m_fAscending && !m_strHex.empty()) return true;
    Sha256 sha;
    ws::PageBuffer buffer;
    if (!buffer.Allocate(HASH_BYTES)) {
        *pstrError = "cannot hash the image: out of memory";
        return false;
    }
    for (uint64_t qw = 0; qw < m_qwLength;) {
        const size_t cb = static_cast<size_t>(std::min<uint64_t>(m_qwLength - qw, HASH_BYTES));
        if (!ReadFinalAt(buffer.Data(), cb, qw)) {
            *pstrError = "cannot read the image back: " + std::string(strerror(errno));
            return false;
        }
        sha.Update(buffer.Data(), cb);
        qw += cb;
    }
    m_strHex = sha.FinalHex();
    if (m_strHex.empty()) {
        *pstrError = "cannot hash the image: " + sha.Error();
        return false;
    }
    return true;
}

bool ImageWriter::Commit(const std::string& strHex, std::string* pstrError) {
    const std::string& strPath = m_file.Path();
    const std::string strSum = SumFilePath(strPath);
    std::string strWhy;
    SumFileWriter sum;
    if (!sum.Prepare(strPath, strHex, &strWhy)) {
        *pstrError = "its sum cannot be written (" + strWhy + "); nothing was replaced";
        return false;
    }
    // A stop that came while the image was finished still stops it here;
    // from the old sum's removal on, the image goes into place.
    if (ws::StopRequested()) {
        m_nWriteErrno = EINTR;
        *pstrError = "stopped";
        return false;
    }
    // No moment at which the new image lies beside the old image's sum:
    // the old sum goes first, the new one comes after the image.
    bool fOldSumRemoved = false;
    if (!RemoveAndSync(strSum, &fOldSumRemoved, &strWhy)) {
        *pstrError = strWhy + "; the image was not replaced";
        return false;
    }
    if (!m_file.PutInPlace(&strWhy)) {
        *pstrError = strWhy + "; nothing was replaced" +
                     (fOldSumRemoved ? ", but the old image's sum " + strSum + " was removed" : std::string());
        return false;
    }
    if (!m_file.SyncFolder(&strWhy)) {
        *pstrError = "the new image is in place, but " + strWhy +
                     ": the replacement may not survive a power cut, and no sum was put beside it";
        return false;
    }
    if (!sum.PutInPlace(&strWhy)) {
        *pstrError = "the new image is in place, but not its sum: " + strWhy + " (plxce-image sum writes one)";
        return false;
    }
    if (!sum.SyncFolder(&strWhy)) {
        *pstrError = "the new image is in place, and " + strWhy + ": the sum may not survive a power cut";
        return false;
    }
    return true;
}
