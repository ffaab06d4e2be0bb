// The request cache's write gathering and read-ahead (io_cache.h):
// portable, over the full transfers of file_io.h.

#include "workstation/io_cache.h"

#include <cerrno>
#include <cstring>
#include <system_error>

#include "workstation/file_io.h"
#include "workstation/files.h"
#include "workstation/page_buffer.h"

namespace ws {

namespace {

// The first multiple of IoCache::WINDOW_BYTES after qwOffset: gathered runs
// and read-ahead windows end there, so that all but the first are aligned.
uint64_t NextWindowBoundary(uint64_t qwOffset) {
    return (qwOffset / IoCache::WINDOW_BYTES + 1) * IoCache::WINDOW_BYTES;
}

}  // namespace

bool IoCache::Window::Reserve() {
    if (pb != nullptr) return true;
    pb = static_cast<uint8_t*>(AllocatePages(WINDOW_BYTES));
    if (pb == nullptr) errno = ENOMEM;
    return pb != nullptr;
}

IoCache::~IoCache() {
    // Every owner issues its writes and waits for the flush before its
    // descriptor goes; what is left here has no descriptor any more.
    if (m_flusher.joinable()) m_flusher.join();
    FreePages(m_gather.pb);
    FreePages(m_ahead.pb);
}

bool IoCache::WriteThroughLocked(FileHandle fd, const void* pBuffer, size_t cb, uint64_t qwOffset) {
    const int64_t llDone = PwriteFull(fd, pBuffer, cb, qwOffset);
    if (llDone == static_cast<int64_t>(cb)) {
        m_writeBack.Written(fd, qwOffset, cb);
        return true;
    }
    // A write of a regular file that moves nothing: its file system is full.
    if (llDone >= 0) errno = ENOSPC;
    return false;
}

bool IoCache::IssueLocked() {
    if (m_gather.cb == 0) return true;
    const size_t cb = m_gather.cb;
    m_gather.cb = 0;
    if (WriteThroughLocked(m_fdGather, m_gather.pb, cb, m_gather.qwOffset)) return true;
    m_fLost = true;
    return false;
}

bool IoCache::IssueOverlappingLocked(uint64_t qwOffset, size_t cb) {
    return !m_gather.Overlaps(qwOffset, cb) || IssueLocked();
}

void IoCache::DropAheadOverlappingLocked(uint64_t qwOffset, size_t cb) {
    if (m_ahead.Overlaps(qwOffset, cb)) m_ahead.cb = 0;
}

bool IoCache::Write(FileHandle fd, uint64_t qwOffset, const void* pBuffer, size_t cb) {
    std::lock_guard<std::mutex> lock(m_mutex);
    DropAheadOverlappingLocked(qwOffset, cb);
    const bool fFollows = m_gather.cb != 0 && fd == m_fdGather && qwOffset == m_gather.qwOffset + m_gather.cb;
    if (m_gather.cb != 0 && (!fFollows || cb >= DIRECT_BYTES) && !IssueLocked()) return false;
    if (cb >= DIRECT_BYTES || !m_gather.Reserve()) return WriteThroughLocked(fd, pBuffer, cb, qwOffset);
    const uint8_t* pb = static_cast<const uint8_t*>(pBuffer);
    while (cb > 0) {
        if (m_gather.cb == 0) {
            m_gather.qwOffset = qwOffset;
            m_fdGather = fd;
            m_qwGatherEnd = NextWindowBoundary(qwOffset);
        }
        const uint64_t qwRunEnd = m_gather.qwOffset + m_gather.cb;
        const size_t cbRoom = static_cast<size_t>(m_qwGatherEnd - qwRunEnd);
        const size_t cbPiece = cb < cbRoom ? cb : cbRoom;
        memcpy(m_gather.pb + m_gather.cb, pb, cbPiece);
        m_gather.cb += cbPiece;
        pb += cbPiece;
        qwOffset += cbPiece;
        cb -= cbPiece;
        // A full run goes at once; the rest of the request starts the next.
        if (m_gather.qwOffset + m_gather.cb == m_qwGatherEnd && !IssueLocked()) return false;
    }
    return true;
}

bool IoCache::FillAheadLocked(FileHandle fd, uint64_t qwOffset, uint64_t qwLimit) {
    m_ahead.cb = 0;
    if (!m_ahead.Reserve()) return false;
    uint64_t qwEnd = NextWindowBoundary(qwOffset);
    if (qwEnd > qwLimit) qwEnd = qwLimit;
    if (qwEnd <= qwOffset) return false;
    const size_t cbWindow = static_cast<size_t>(qwEnd - qwOffset);
    // The whole window must hold no gathered byte that is not yet written.
    if (!IssueOverlappingLocked(qwOffset, cbWindow)) return false;
    const int64_t llRead = PreadFull(fd, m_ahead.pb, cbWindow, qwOffset);
    if (llRead <= 0) return false;
    m_ahead.qwOffset = qwOffset;
    m_ahead.cb = static_cast<size_t>(llRead);
    return true;
}

bool IoCache::Read(FileHandle fd, uint64_t qwOffset, void* pBuffer, size_t cb, uint64_t qwLimit, size_t* pcbRead) {
    std::lock_guard<std::mutex> lock(m_mutex);
    *pcbRead = 0;
    if (!IssueOverlappingLocked(qwOffset, cb)) return false;
    uint8_t* pb = static_cast<uint8_t*>(pBuffer);
    // A read that starts where the last one ended streams through the bytes.
    bool fStreaming = qwOffset == m_qwLastReadEnd;
    size_t cbDone = 0;
    while (cbDone < cb) {
        const uint64_t qwPos = qwOffset + cbDone;
        const size_t cbLeft = cb - cbDone;
        if (m_ahead.cb != 0 && qwPos >= m_ahead.qwOffset && qwPos < m_ahead.qwOffset + m_ahead.cb) {
            const size_t cbAt = static_cast<size_t>(qwPos - m_ahead.qwOffset);
            const size_t cbHeld = m_ahead.cb - cbAt;
            const size_t cbPiece = cbLeft < cbHeld ? cbLeft : cbHeld;
            memcpy(pb + cbDone, m_ahead.pb + cbAt, cbPiece);
            cbDone += cbPiece;
            fStreaming = true;
            continue;
        }
        if (fStreaming && cbLeft < DIRECT_BYTES && qwPos < qwLimit && FillAheadLocked(fd, qwPos, qwLimit)) {
            continue;
        }
        // Read on its own: a read that does not stream, a large one, one the
        // window could not serve (its fault, if any, is the request's own).
        const int64_t llRead = PreadFull(fd, pb + cbDone, cbLeft, qwPos);
        if (llRead < 0) return false;
        cbDone += static_cast<size_t>(llRead);
        break;
    }
    m_qwLastReadEnd = qwOffset + cbDone;
    *pcbRead = cbDone;
    return true;
}

bool IoCache::IssueWrites() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return IssueLocked();
}

bool IoCache::IssueWritesOf(FileHandle fd) {
    std::lock_guard<std::mutex> lock(m_mutex);
    const bool fIssued = m_fdGather != fd || IssueLocked();
    const int nErr = errno;
    if (m_fdFlush == fd) (void)FinishFlushLocked();
    errno = nErr;
    return fIssued;
}

bool IoCache::Flush(FileHandle fd) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!IssueLocked()) return false;
    if (m_fFlushStarted) return FinishFlushLocked() && SyncFileData(fd);
    // The first: under way on its own thread; the first write-back hint
    // waits for it (BeforeHint), every later flush too.
    m_fFlushStarted = true;
    m_fdFlush = fd;
    m_writeBack.HoldHints(BeforeHint, this);
    try {
        m_flusher = std::thread([this, fd] { m_nFlushErrno = SyncFileData(fd) ? 0 : errno; });
    } catch (const std::system_error&) {
        // No thread to be had: the flush is made here.
        m_writeBack.HoldHints(nullptr, nullptr);
        m_fdFlush = NO_FILE;
        return SyncFileData(fd) || (m_nFlushErrno = errno, false);
    }
    return true;
}

bool IoCache::FinishFlush() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return FinishFlushLocked();
}

bool IoCache::FinishFlushLocked() {
    if (m_flusher.joinable()) m_flusher.join();
    m_fdFlush = NO_FILE;
    if (m_nFlushErrno == 0) return true;
    errno = m_nFlushErrno;
    return false;
}

// Called with m_mutex held, when the first write-back hint is due.
void IoCache::BeforeHint(void* pContext) {
    // Its result stays for the next flush to report.
    (void)static_cast<IoCache*>(pContext)->FinishFlushLocked();
}

bool IoCache::BeforeOtherRead(uint64_t qwOffset, size_t cb) {
    std::lock_guard<std::mutex> lock(m_mutex);
    return IssueOverlappingLocked(qwOffset, cb);
}

bool IoCache::BeforeOtherWrite(uint64_t qwOffset, size_t cb) {
    std::lock_guard<std::mutex> lock(m_mutex);
    DropAheadOverlappingLocked(qwOffset, cb);
    return IssueOverlappingLocked(qwOffset, cb);
}

uint64_t IoCache::GatheredEnd() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_gather.cb == 0 ? 0 : m_gather.qwOffset + m_gather.cb;
}

bool IoCache::WriteLost() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_fLost;
}

}  // namespace ws
