#include "imagetool/engine/image_stream.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "imagetool/engine/sha256.h"
#include "workstation/file_io.h"

namespace {

bool PreadAll(ws::FileHandle fd, uint8_t* pb, size_t cb, uint64_t qwOffset) {
    return ws::PreadFull(fd, pb, cb, qwOffset) == static_cast<int64_t>(cb);
}

}  // namespace

ImageStream::ImageStream(ws::FileHandle fd, uint64_t qwStart, uint64_t qwEnd, size_t cRingBlocks)
    : m_fd(fd),
      m_cRingBlocks(cRingBlocks < 2 ? 2 : cRingBlocks),
      m_qwStart(qwStart),
      m_qwEnd(qwEnd > qwStart ? qwEnd : qwStart),
      m_qwNext(qwStart) {}

size_t ImageStream::RingBlocksFor(size_t cDisks, size_t cStreams) {
    if (cStreams == 0) cStreams = 1;
    const size_t cGivenUp = cDisks > 1 ? 2 * (cDisks - 1) : 0;
    const size_t cAll = cGivenUp < RING_BLOCKS ? RING_BLOCKS - cGivenUp : 0;
    return std::max<size_t>(2, cAll / cStreams);
}

ImageStream::~ImageStream() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_fStop = true;
    }
    m_changed.notify_all();
    if (m_reader.joinable()) m_reader.join();
    if (m_hasher.joinable()) m_hasher.join();
}

int ImageStream::AddConsumer(uint64_t qwFirst) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_consumers.push_back(Consumer{std::max(qwFirst, m_qwStart), true});
    return static_cast<int>(m_consumers.size() - 1);
}

void ImageStream::Start() {
    m_reader = std::thread([this] { ReaderLoop(); });
    if (m_pHash) m_hasher = std::thread([this] { HashLoop(); });
}

bool ImageStream::Floor(uint64_t* pqwFloor) const {
    bool fAny = false;
    for (const Consumer& c : m_consumers) {
        if (!c.fActive) continue;
        *pqwFloor = fAny ? std::min(*pqwFloor, c.qwPosition) : c.qwPosition;
        fAny = true;
    }
    return fAny;
}

void ImageStream::HashAll() {
    m_pHash = std::make_unique<Sha256>();
    // The hash reads the blocks as a consumer from byte 0, so that nothing
    // is skipped and no block goes before it is hashed.
    std::lock_guard<std::mutex> lock(m_mutex);
    m_consumers.push_back(Consumer{m_qwStart, true});
    m_nHashConsumer = static_cast<int>(m_consumers.size() - 1);
}

void ImageStream::StopWhen(std::function<bool()> fnStopped) { m_fnStopped = std::move(fnStopped); }

void ImageStream::FinishHash() {
    // A digest of part of the file proves nothing: only a stream from byte 0.
    m_strDigest = m_qwStart == 0 ? m_pHash->FinalHex() : std::string();
    if (m_strDigest.empty()) {
        m_strHashError =
            m_qwStart != 0 ? "was not hashed from its first byte" : "cannot be hashed: " + m_pHash->Error();
    }
    m_pHash.reset();
    m_fHashed = true;
    m_changed.notify_all();
}

void ImageStream::ReaderLoop() {
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        uint64_t qwFloor = 0;
        if (m_fStop || !Floor(&qwFloor)) {
            // Nobody reads through the ring any more (the hash included): a
            // late read is its own.
            m_fReaderGone = true;
            m_changed.notify_all();
            break;
        }
        // What every consumer has read past goes (and is used again when no
        // cursor holds it any more).
        while (!m_blocks.empty() && m_blocks.front().End() <= qwFloor) {
            if (m_blocks.front().pData.use_count() == 1) m_spare.push_back(std::move(m_blocks.front().pData));
            m_blocks.pop_front();
        }
        // Nothing below the slowest consumer is read (it skipped it); the
        // hash, a consumer from byte 0, skips nothing.
        const uint64_t qwNext = std::max(m_qwNext, qwFloor - qwFloor % BLOCK_BYTES);
        if (qwNext >= m_qwEnd || m_blocks.size() >= m_cRingBlocks) {
            m_changed.wait(lock);
            continue;
        }
        if (m_fnStopped && m_fnStopped()) {
            m_strHashError = "the reading was stopped";
            m_fFailed = true;
            m_changed.notify_all();
            break;
        }
        if (!ReadBlock(lock, qwNext)) break;
    }
}

void ImageStream::HashLoop() {
    // The hash thread alone uses m_pHash until it hands over the digest.
    Sha256* pHash = m_pHash.get();
    uint64_t qw = m_qwStart;
    bool fWhole = true;
    while (qw < m_qwEnd) {
        std::shared_ptr<const ws::PageBuffer> pBlock;
        uint64_t qwBlockStart = 0;
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            bool fFailed = false;
            const Block* p = WaitForBlock(lock, m_nHashConsumer, qw, &fFailed);
            if (p == nullptr) {
                // The reading failed or stopped: the reason is the reader's.
                fWhole = false;
                break;
            }
            pBlock = p->pData;
            qwBlockStart = p->qwStart;
        }
        // The block is held (no one writes into a block in the ring), so the
        // hash reads it without the lock while the writers read it too.
        const size_t cbSkip = static_cast<size_t>(qw - qwBlockStart);
        pHash->Update(pBlock->Data() + cbSkip, pBlock->Size() - cbSkip);
        qw = qwBlockStart + pBlock->Size();
    }
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_consumers[static_cast<size_t>(m_nHashConsumer)].fActive = false;
        if (fWhole) {
            FinishHash();
        } else if (m_strHashError.empty()) {
            m_strHashError = m_fStop ? "the reading was stopped" : "was not read to its end";
        }
        m_fHashDone = true;
    }
    m_changed.notify_all();
}

bool ImageStream::ReadBlock(std::unique_lock<std::mutex>& lock, uint64_t qwNext) {
    const uint64_t qwBlockEnd = std::min(qwNext - qwNext % BLOCK_BYTES + BLOCK_BYTES, m_qwEnd);
    std::shared_ptr<ws::PageBuffer> pData;
    if (!m_spare.empty()) {
        pData = std::move(m_spare.back());
        m_spare.pop_back();
    } else {
        pData = std::make_shared<ws::PageBuffer>();
    }
    lock.unlock();
    // The block is the reader's alone until it joins the ring.
    const size_t cb = static_cast<size_t>(qwBlockEnd - qwNext);
    const bool fRoom = pData->Allocate(BLOCK_BYTES);
    if (fRoom) pData->Resize(cb);
    const bool fRead = fRoom && PreadAll(m_fd, pData->Data(), cb, qwNext);
    lock.lock();
    if (!fRead) {
        m_strHashError = fRoom ? "cannot be read at byte " + std::to_string(qwNext) : "cannot be read: out of memory";
        m_fFailed = true;
        m_changed.notify_all();
        return false;
    }
    m_qwStreamed += cb;
    m_blocks.push_back(Block{qwNext, std::move(pData)});
    m_qwNext = qwBlockEnd;
    m_changed.notify_all();
    return true;
}

bool ImageStream::WaitForDigest(std::string* pstrHex, std::string* pstrError) {
    std::unique_lock<std::mutex> lock(m_mutex);
    // The hash thread ends whatever happens to the reading (a failure, a
    // stop, the reader gone): its end is what is waited for.
    m_changed.wait(lock, [this] { return m_fHashDone || m_nHashConsumer < 0; });
    if (m_fHashed && !m_strDigest.empty()) {
        *pstrHex = m_strDigest;
        return true;
    }
    *pstrError = !m_strHashError.empty() ? m_strHashError : "was not read to its end";
    return false;
}

const ImageStream::Block* ImageStream::BlockAt(uint64_t qwOffset) const {
    for (const Block& b : m_blocks) {
        if (qwOffset >= b.qwStart && qwOffset < b.End()) return &b;
    }
    return nullptr;
}

bool ImageStream::ReadDirect(uint64_t qwOffset, void* pBuffer, size_t cb) {
    return PreadAll(m_fd, static_cast<uint8_t*>(pBuffer), cb, qwOffset);
}

const ImageStream::Block* ImageStream::WaitForBlock(std::unique_lock<std::mutex>& lock, int n, uint64_t qwOffset,
                                                    bool* pfFailed) {
    Consumer& c = m_consumers[static_cast<size_t>(n)];
    const uint64_t qwOld = c.qwPosition;
    c.qwPosition = qwOffset;
    // The reader looks again only when the floor may have left a block.
    if (qwOld / BLOCK_BYTES != qwOffset / BLOCK_BYTES) m_changed.notify_all();
    for (;;) {
        if (const Block* pBlock = BlockAt(qwOffset)) return pBlock;
        // Outside the stream, or behind what the ring holds: the caller
        // reads it itself.
        if (qwOffset < m_qwStart || qwOffset >= m_qwEnd || qwOffset < m_qwNext || m_fReaderGone) return nullptr;
        if (m_fFailed || m_fStop) {
            *pfFailed = true;
            return nullptr;
        }
        m_changed.wait(lock);
    }
}

// Reads [qw, qwEnd) as far as the next block the ring holds, from the file.
bool ImageStream::ReadAround(std::unique_lock<std::mutex>& lock, uint64_t qw, uint64_t qwEnd, uint8_t* pb,
                             uint64_t* pqwUntil) {
    uint64_t qwUntil = qwEnd;
    for (const Block& b : m_blocks) {
        if (b.qwStart > qw && b.qwStart < qwUntil) qwUntil = b.qwStart;
    }
    if (qw < m_qwStart) qwUntil = std::min(qwUntil, m_qwStart);
    lock.unlock();
    const bool fRead = ReadDirect(qw, pb, static_cast<size_t>(qwUntil - qw));
    lock.lock();
    if (fRead) m_qwReadAgain += qwUntil - qw;
    *pqwUntil = qwUntil;
    return fRead;
}

bool ImageStream::Read(int n, uint64_t qwOffset, void* pBuffer, size_t cb) {
    auto* pb = static_cast<uint8_t*>(pBuffer);
    const uint64_t qwEnd = qwOffset + cb;
    std::unique_lock<std::mutex> lock(m_mutex);
    for (uint64_t qw = qwOffset; qw < qwEnd;) {
        bool fFailed = false;
        if (const Block* pBlock = WaitForBlock(lock, n, qw, &fFailed)) {
            const uint64_t qwUntil = std::min(qwEnd, pBlock->End());
            memcpy(pb + (qw - qwOffset), pBlock->pData->Data() + (qw - pBlock->qwStart), qwUntil - qw);
            qw = qwUntil;
        } else if (fFailed || !ReadAround(lock, qw, qwEnd, pb + (qw - qwOffset), &qw)) {
            return false;
        }
    }
    return true;
}

int ImageStream::Cursor::ReadAt(uint64_t qwOffset, void* pBuffer, size_t cb) {
    auto* pb = static_cast<uint8_t*>(pBuffer);
    const uint64_t qwEnd = qwOffset + cb;
    for (uint64_t qw = qwOffset; qw < qwEnd;) {
        if (m_pBlock && qw >= m_qwBlockStart && qw < m_qwBlockStart + m_pBlock->Size()) {
            const uint64_t qwUntil = std::min(qwEnd, m_qwBlockStart + m_pBlock->Size());
            memcpy(pb + (qw - qwOffset), m_pBlock->Data() + (qw - m_qwBlockStart), qwUntil - qw);
            qw = qwUntil;
            continue;
        }
        m_pBlock.reset();
        std::unique_lock<std::mutex> lock(m_pStream->m_mutex);
        bool fFailed = false;
        if (const Block* pBlock = m_pStream->WaitForBlock(lock, m_nConsumer, qw, &fFailed)) {
            m_pBlock = pBlock->pData;
            m_qwBlockStart = pBlock->qwStart;
        } else if (fFailed || !m_pStream->ReadAround(lock, qw, qwEnd, pb + (qw - qwOffset), &qw)) {
            return IO_ERROR;
        }
    }
    return IO_OK;
}

namespace {

int ReadCursor(void* pContext, uint64_t qwOffset, void* pBuffer, size_t cb) {
    return static_cast<ImageStream::Cursor*>(pContext)->ReadAt(qwOffset, pBuffer, cb);
}

}  // namespace

ByteStore ImageStream::Cursor::Store() { return ByteStore{this, ReadCursor, nullptr, nullptr, nullptr}; }

void ImageStream::Done(int n) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_consumers[static_cast<size_t>(n)].fActive = false;
    }
    m_changed.notify_all();
}

uint64_t ImageStream::BytesStreamed() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_qwStreamed;
}

uint64_t ImageStream::BytesReadAgain() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_qwReadAgain;
}
