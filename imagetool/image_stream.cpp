/*
 * Lets several consumers read one file while a single thread reads it ahead, so that bytes they
 * share come from the file once. The thread fills a ring of blocks and drops a block when the
 * slowest active consumer has passed it; Read copies from the ring, waits for the next block, or
 * reads the file itself for bytes the ring won't bring. One mutex guards the ring, positions and
 * counters, and one condition variable carries every change. Consumers are added before Start,
 * because the thread ends when it finds none active.
 */
#include "imagetool/image_stream.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

// pread takes its own offset, so the thread and the consumers can share the descriptor without
// moving each other's position. End of file before cb bytes is a failure.
bool PreadAll(int fd, uint8_t* pb, size_t cb, uint64_t qwOffset) {
    while (cb != 0) {
        const ssize_t n = pread(fd, pb, cb, static_cast<off_t>(qwOffset));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        pb += n;
        cb -= static_cast<size_t>(n);
        qwOffset += static_cast<uint64_t>(n);
    }
    return true;
}

}  // namespace

// An end below the start is raised to it, which gives an empty stream.
ImageStream::ImageStream(int fd, uint64_t qwStart, uint64_t qwEnd)
    : m_fd(fd), m_qwStart(qwStart), m_qwEnd(qwEnd > qwStart ? qwEnd : qwStart), m_qwNext(qwStart) {}

ImageStream::~ImageStream() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Set under the mutex, so that the reader cannot test the flag and then sleep through the
        // notify. The lock is released before the join, since the reader needs it to leave its
        // loop.
        m_fStop = true;
    }
    m_changed.notify_all();
    if (m_reader.joinable()) m_reader.join();
}

int ImageStream::AddConsumer(uint64_t qwFirst) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_consumers.push_back(Consumer{std::max(qwFirst, m_qwStart), true});
    // The index is the n that Read and Done take.
    return static_cast<int>(m_consumers.size() - 1);
}

void ImageStream::Start() {
    m_reader = std::thread([this] { ReaderLoop(); });
}

// The lowest position among active consumers; call it with the mutex held. Consumers at 100 and
// 300 give 100, and 300 once the first is done. With none active it returns false and leaves
// *pqwFloor alone.
bool ImageStream::Floor(uint64_t* pqwFloor) const {
    bool fAny = false;
    for (const Consumer& c : m_consumers) {
        if (!c.fActive) continue;
        *pqwFloor = fAny ? std::min(*pqwFloor, c.qwPosition) : c.qwPosition;
        fAny = true;
    }
    return fAny;
}

void ImageStream::ReaderLoop() {
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        uint64_t qwFloor = 0;
        if (m_fStop || !Floor(&qwFloor)) break;
        // What every consumer has read past goes.
        while (!m_blocks.empty() && m_blocks.front().qwStart + m_blocks.front().data.size() <= qwFloor) {
            // The buffer is kept for a later block, which saves allocating it again.
            m_spare.push_back(std::move(m_blocks.front().data));
            m_blocks.pop_front();
        }
        // Nothing below the slowest consumer is read (it skipped it).
        const uint64_t qwNext = std::max(m_qwNext, qwFloor - qwFloor % BLOCK_BYTES);
        // A full ring holds the reader back to the slowest consumer's pace. At the end of the
        // stream it waits too, until a stop or the last Done.
        if (qwNext >= m_qwEnd || m_blocks.size() >= RING_BLOCKS) {
            m_changed.wait(lock);
            continue;
        }
        // Blocks end on multiples of BLOCK_BYTES, whatever the start. If BLOCK_BYTES exceeds 512,
        // a stream from 512 has a first block 512 bytes short, and the next ones are aligned.
        const uint64_t qwBlockEnd = std::min(qwNext - qwNext % BLOCK_BYTES + BLOCK_BYTES, m_qwEnd);
        std::vector<uint8_t> data;
        if (!m_spare.empty()) {
            data = std::move(m_spare.back());
            m_spare.pop_back();
        }
        data.resize(static_cast<size_t>(qwBlockEnd - qwNext));
        // Consumers can copy from the ring during the file read. Only this thread changes m_blocks
        // and m_qwNext, so qwNext still holds afterwards.
        lock.unlock();
        const bool fRead = PreadAll(m_fd, data.data(), data.size(), qwNext);
        lock.lock();
        if (!fRead) {
            m_fFailed = true;
            m_changed.notify_all();
            break;
        }
        m_qwStreamed += data.size();
        m_blocks.push_back(Block{qwNext, std::move(data)});
        m_qwNext = qwBlockEnd;
        m_changed.notify_all();
    }
}

// The pointer is good only while the mutex is held, as the reader may drop the block once it is
// free.
const ImageStream::Block* ImageStream::BlockAt(uint64_t qwOffset) const {
    for (const Block& b : m_blocks) {
        if (qwOffset >= b.qwStart && qwOffset < b.qwStart + b.data.size()) return &b;
    }
    return nullptr;
}

bool ImageStream::ReadDirect(uint64_t qwOffset, void* pBuffer, size_t cb) {
    return PreadAll(m_fd, static_cast<uint8_t*>(pBuffer), cb, qwOffset);
}

bool ImageStream::Read(int n, uint64_t qwOffset, void* pBuffer, size_t cb) {
    auto* pb = static_cast<uint8_t*>(pBuffer);
    const uint64_t qwEnd = qwOffset + cb;
    std::unique_lock<std::mutex> lock(m_mutex);
    Consumer& c = m_consumers[static_cast<size_t>(n)];
    const uint64_t qwOld = c.qwPosition;
    // The position is the start of this request and stays there while it runs, so the blocks it
    // still needs are not dropped under it.
    c.qwPosition = qwOffset;
    // The reader looks again only when the floor may have left a block.
    if (qwOld / BLOCK_BYTES != qwOffset / BLOCK_BYTES) m_changed.notify_all();
    for (uint64_t qw = qwOffset; qw < qwEnd;) {
        if (const Block* pBlock = BlockAt(qw)) {
            const uint64_t qwUntil = std::min(qwEnd, pBlock->qwStart + pBlock->data.size());
            memcpy(pb + (qw - qwOffset), pBlock->data.data() + (qw - pBlock->qwStart), qwUntil - qw);
            qw = qwUntil;
            continue;
        }
        if (qw < m_qwStart || qw >= m_qwEnd || qw < m_qwNext) {
            // Outside the stream, or behind what the ring holds: a read of
            // its own, up to where the ring has bytes again.
            uint64_t qwUntil = qwEnd;
            for (const Block& b : m_blocks) {
                if (b.qwStart > qw && b.qwStart < qwUntil) qwUntil = b.qwStart;
            }
            // Stops at the stream's start, so that the rest can come from the ring: with a start
            // of 512, 1024 bytes at 0 are 512 read directly and 512 streamed.
            if (qw < m_qwStart) qwUntil = std::min(qwUntil, m_qwStart);
            lock.unlock();
            const bool fRead = ReadDirect(qw, pb + (qw - qwOffset), static_cast<size_t>(qwUntil - qw));
            lock.lock();
            if (!fRead) return false;
            m_qwReadAgain += qwUntil - qw;
            qw = qwUntil;
            continue;
        }
        // Tested after the ring and the direct read, so blocks read before a failure are still
        // served.
        if (m_fFailed || m_fStop) return false;
        m_changed.wait(lock);
    }
    return true;
}

void ImageStream::Done(int n) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // The consumer no longer holds the floor down, so this must be its last call; otherwise a
        // reader with a full ring would wait for it.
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
