// The request cache: small positioned requests served in large ones, the
// write gathering and read-ahead over one descriptor's bytes (a file) or
// one disk's (in the Linux port, the device handles, stores and "\Hard
// Disk" files that share a hold; in plxce-image, one disk it writes). The
// tool asks for a cylinder, 16 sectors or a cluster at a time; the system
// is asked for up to WINDOW_BYTES at a time. Portable: the system is
// reached through file_io.h.
//
// - Writes that follow one another are gathered into one run of at most
//   WINDOW_BYTES (ending at a multiple of it, so that later runs are
//   aligned) and written when the next write does not follow on, when the
//   run is full, before anything reads the same bytes, at a flush
//   (IssueWrites) and at close. A gathered write that fails fails the
//   request that issued it, or the flush; the bytes are then lost and
//   WriteLost() stays true, so that no later flush can succeed either.
// - Reads that follow one another (a read that starts where the last one
//   ended) are served from one read-ahead window of up to WINDOW_BYTES; a
//   write to any of its bytes drops the window. A window that cannot be read
//   is dropped, and the request is read on its own, so that a fault is
//   the request's own.
// - Requests of DIRECT_BYTES or more go straight to the system (after the
//   gathered writes they overlap or follow).
// - What goes to the system one run after the other is set going to the
//   device every 32 MiB (WriteBackStarter, file_io.h).
// - The first flush (Flush) puts what was written before it on stable
//   storage on a helper thread and returns at once, so that the copy goes
//   on meanwhile instead of waiting on everyone's pending data: that flush
//   orders the writes (a disk's cleared partition table first), it is not
//   the success. The writes that follow it go into the system's cache, but
//   none is set going to the device before it returns: the first
//   write-back hint waits for it, so the copy leads it by at most 32 MiB.
//   Every later flush, and the close of its descriptor, waits for it
//   first and fails when it failed.
//
// Every bound is checked: nothing is copied outside the caller's buffer or
// the cache's own buffers. Functions returning false leave errno set.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>

#include "workstation/file_io.h"

namespace ws {

class IoCache {
  public:
    static constexpr size_t WINDOW_BYTES = size_t{1} << 20;
    static constexpr size_t DIRECT_BYTES = size_t{256} << 10;

    IoCache() = default;
    ~IoCache();
    IoCache(const IoCache&) = delete;
    IoCache& operator=(const IoCache&) = delete;

    // Writes cb bytes at qwOffset through fd (gathered, or at once). False
    // when a gathered write issued now, or the direct write, fails.
    bool Write(FileHandle fd, uint64_t qwOffset, const void* pBuffer, size_t cb);
    // Reads up to cb bytes at qwOffset through fd into pBuffer, no byte at
    // or past qwLimit through the read-ahead; *pcbRead gets the count
    // (fewer than cb only at the end of the file or the limit). False when
    // the read fails, or a gathered write it needed issued first fails.
    bool Read(FileHandle fd, uint64_t qwOffset, void* pBuffer, size_t cb, uint64_t qwLimit, size_t* pcbRead);
    // Writes every gathered byte now. False when that fails.
    bool IssueWrites();
    // Writes the gathered bytes when fd is the descriptor they go through,
    // and waits for a flush still running on fd (a descriptor about to be
    // closed). False when the writes fail.
    bool IssueWritesOf(FileHandle fd);
    // Puts everything written so far through fd on stable storage (the
    // gathered writes issued, then fdatasync): the first time on the helper
    // thread, returning once it is under way; later, after waiting for that
    // one. False with errno when the writes or a flush (this one, or the
    // first, which then fails every later one) failed.
    bool Flush(FileHandle fd);
    // Waits for the first flush if it still runs. False with errno when it failed.
    bool FinishFlush();
    // For a read or write of [qwOffset, qwOffset + cb) that another path
    // makes on the same bytes: the gathered writes it overlaps are issued
    // first, and a write drops the read-ahead window it overlaps. False when
    // a gathered write fails.
    bool BeforeOtherRead(uint64_t qwOffset, size_t cb);
    bool BeforeOtherWrite(uint64_t qwOffset, size_t cb);
    // The end of the gathered bytes (0 when none): a file is at least that long.
    uint64_t GatheredEnd();
    // True once a gathered write has failed: its bytes are lost.
    bool WriteLost();

  private:
    // One buffer of WINDOW_BYTES, page aligned, obtained when first needed.
    struct Window {
        uint8_t* pb = nullptr;
        uint64_t qwOffset = 0;  // file offset of pb[0]
        size_t cb = 0;          // bytes held
        bool Reserve();
        bool Overlaps(uint64_t qwStart, size_t cbRange) const {
            return cb != 0 && qwStart < qwOffset + cb && qwOffset < qwStart + cbRange;
        }
    };

    // Writes cb bytes at qwOffset through fd to the system now, and hands
    // them to the write-back starter. False with errno (ENOSPC for a write
    // that moves nothing) when that fails.
    bool WriteThroughLocked(FileHandle fd, const void* pBuffer, size_t cb, uint64_t qwOffset);
    bool IssueLocked();
    bool IssueOverlappingLocked(uint64_t qwOffset, size_t cb);
    void DropAheadOverlappingLocked(uint64_t qwOffset, size_t cb);
    bool FillAheadLocked(FileHandle fd, uint64_t qwOffset, uint64_t qwLimit);
    bool FinishFlushLocked();
    static void BeforeHint(void* pContext);

    std::mutex m_mutex;
    Window m_gather;                        // the run of gathered writes
    FileHandle m_fdGather = NO_FILE;        // the descriptor it goes through
    uint64_t m_qwGatherEnd = 0;             // where the run must end (its window's end)
    Window m_ahead;                         // the read-ahead window
    uint64_t m_qwLastReadEnd = UINT64_MAX;  // where the last read ended
    bool m_fLost = false;
    WriteBackStarter m_writeBack;
    // The first flush, on its helper thread: its descriptor, whether one
    // was started, and its result (0, or the errno of its failure).
    std::thread m_flusher;
    FileHandle m_fdFlush = NO_FILE;
    bool m_fFlushStarted = false;
    int m_nFlushErrno = 0;
};

}  // namespace ws
