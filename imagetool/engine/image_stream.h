// One reading of an image for several writers at once: a reader thread
// reads the file in ascending order, in blocks of 1 MiB, into a ring of a
// few blocks, and every writer (a consumer) takes its bytes from there.
// A block goes once every consumer has read past it, so memory stays
// bounded whatever the image's size, and the file is read once while the
// consumers read in ascending order (as a restore's copy does). A consumer
// that reads behind what the ring still holds is served by a read of its
// own from the file (counted); one that runs ahead waits for the reader,
// and the reader waits for the slowest consumer. With HashAll, a thread of
// its own hashes every byte the reader reads, in order, from the same
// blocks while the writers take them (a consumer like them, so that no
// block goes before it is hashed), so that what the writers were given can
// be proven against the image's sum without the writers waiting for the
// hash. The blocks start on a page (ws::PageBuffer): the system copies into
// them at full speed.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "io/byte_store.h"
#include "workstation/file_io.h"
#include "workstation/page_buffer.h"

class Sha256;

class ImageStream {
  public:
    // The stream of the file open on fd (kept open by the caller), from
    // qwStart to qwEnd, through a ring of cRingBlocks blocks (at least 2).
    ImageStream(ws::FileHandle fd, uint64_t qwStart, uint64_t qwEnd, size_t cRingBlocks = RING_BLOCKS);
    ~ImageStream();  // stops the reader
    ImageStream(const ImageStream&) = delete;
    ImageStream& operator=(const ImageStream&) = delete;

    // A consumer that will read from qwFirst on; before Start.
    int AddConsumer(uint64_t qwFirst);
    // Before Start: the stream (which must then start at byte 0) is hashed
    // as it is read, on a thread of its own, skipping nothing; the reader
    // reads on to its end even once no other consumer reads any more.
    void HashAll();
    // Before Start: the reader stops, and the stream fails, once fnStopped
    // says so (asked before each block).
    void StopWhen(std::function<bool()> fnStopped);
    void Start();
    // With HashAll: waits until the whole stream is hashed and gives the
    // SHA-256 in lower-case hex. False with the reason when it cannot (the
    // file cannot be read, the stream stopped, libcrypto fails).
    bool WaitForDigest(std::string* pstrHex, std::string* pstrError);
    // Reads cb bytes at qwOffset for consumer n. False when the file cannot
    // be read there.
    bool Read(int n, uint64_t qwOffset, void* pBuffer, size_t cb);
    // The same through the block last used, as a byte store of consumer n
    // (read-at only): a run of reads inside one block takes the stream's
    // lock once. ReadAt gives 0, or IO_ERROR when the file cannot be read
    // there or the stream has stopped.
    class Cursor {
      public:
        Cursor(ImageStream* pStream, int nConsumer) : m_pStream(pStream), m_nConsumer(nConsumer) {}
        int ReadAt(uint64_t qwOffset, void* pBuffer, size_t cb);
        ByteStore Store();

      private:
        ImageStream* m_pStream;
        int m_nConsumer;
        std::shared_ptr<const ws::PageBuffer> m_pBlock;  // the block last used
        uint64_t m_qwBlockStart = 0;
    };
    // Consumer n reads no more: the ring no longer waits for it.
    void Done(int n);

    uint64_t BytesStreamed() const;   // read by the reader thread
    uint64_t BytesReadAgain() const;  // read by consumers themselves, behind the ring

    static constexpr size_t BLOCK_BYTES = 1024 * 1024;
    static constexpr size_t RING_BLOCKS = 16;
    // The ring of each of cStreams streams when cDisks disks are written at
    // once: the rings give up two blocks for each disk past the first (its
    // request cache, copy and verify buffers take about that), so that the
    // program stays within 32 MiB, and each keeps 2 blocks at least (one
    // read while the other is taken).
    static size_t RingBlocksFor(size_t cDisks, size_t cStreams);

  private:
    struct Block {
        uint64_t qwStart;
        std::shared_ptr<ws::PageBuffer> pData;  // shared with the cursors reading it
        uint64_t End() const { return qwStart + pData->Size(); }
    };
    struct Consumer {
        uint64_t qwPosition;
        bool fActive;
    };
    void ReaderLoop();
    void HashLoop();
    bool Floor(uint64_t* pqwFloor) const;  // with m_mutex held
    void FinishHash();                     // with m_mutex held, once the whole stream was read
    // Reads the block from qwNext into the ring (and the hash), with
    // m_mutex held but for the read itself. False when the file fails.
    bool ReadBlock(std::unique_lock<std::mutex>& lock, uint64_t qwNext);
    const Block* BlockAt(uint64_t qwOffset) const;
    // With m_mutex held: the block of qwOffset for consumer n (waiting for
    // the reader while it is ahead), or none when the stream cannot give it.
    const Block* WaitForBlock(std::unique_lock<std::mutex>& lock, int n, uint64_t qwOffset, bool* pfFailed);
    bool ReadDirect(uint64_t qwOffset, void* pBuffer, size_t cb);
    bool ReadAround(std::unique_lock<std::mutex>& lock, uint64_t qw, uint64_t qwEnd, uint8_t* pb, uint64_t* pqwUntil);

    const ws::FileHandle m_fd;
    const size_t m_cRingBlocks;
    const uint64_t m_qwStart;
    const uint64_t m_qwEnd;
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<Block> m_blocks;                                  // ascending, apart
    std::vector<std::shared_ptr<ws::PageBuffer>> m_spare;  // blocks no cursor holds any more
    std::vector<Consumer> m_consumers;
    uint64_t m_qwNext = 0;  // where the reader reads next; everything below was read (or skipped)
    bool m_fFailed = false;
    bool m_fStop = false;
    bool m_fReaderGone = false;       // the reader has ended (every consumer done)
    std::unique_ptr<Sha256> m_pHash;  // with HashAll: the hash thread's, until the digest is taken
    int m_nHashConsumer = -1;         // with HashAll: the hash thread's place among the consumers
    bool m_fHashed = false;           // m_strDigest (or m_strHashError) is final
    bool m_fHashDone = false;         // the hash thread has ended
    std::string m_strDigest;
    std::string m_strHashError;
    std::function<bool()> m_fnStopped;
    uint64_t m_qwStreamed = 0;
    uint64_t m_qwReadAgain = 0;
    std::thread m_reader;
    std::thread m_hasher;
};
