// A new image file written by plxce-image: made as a temporary file beside
// the destination (new_file.h) and renamed over it only when complete and
// flushed, so that a failed run leaves the destination as it was and never a
// partial image; with its SHA-256 worked out while it is written, for
// IMAGE.sha256.
//
// Until the image is complete its first sector is a placeholder that every
// reader refuses (a header with the signature whose bytes do not sum to 0;
// for an image without a header, zeros where its MBR goes), so that what a
// kill or a power cut leaves is never taken for an image: the data is
// written and flushed, then the first sector, flushed, then the rename and
// the folder's flush. The bytes the copy gives for the first sector are
// kept in memory until then.
//
// The copy core writes the image's data in ascending order but its
// folders and fixed structures (header, MBR, boot record, FATs, root
// directory) late and in front of that data, while a SHA-256 must take the
// file from its first byte. So the image is written in two passes of the
// same copy: a layout pass, whose source reads give zeros for file data,
// writes everything but the data (all-zero writes are left as holes); the
// data pass then writes the data, in requests of up to 1 MiB, while a
// second thread hashes the file in order behind it. The data pass writes
// the folders and fixed structures again; where they differ from the
// layout pass's (they never should), the hash is worked out afresh from the
// finished file, so the sum is always the file's. The flush never waits for
// the hash: the data is flushed and the first sector written while the
// hash finishes, and only the success (Finish's digest, then Commit) waits
// for it. Every buffer the bytes cross the kernel from starts on a page.
//
// Once a stop signal has come (workstation/stop.h), every write fails, so that the
// copy ends at its next write and the temporary file is removed.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "capture/compact_copy.h"
#include "image/image_header.h"
#include "imagetool/engine/new_file.h"
#include "io/byte_store.h"
#include "workstation/file_io.h"
#include "workstation/page_buffer.h"

class Progress;

class ImageWriter {
  public:
    ImageWriter() = default;
    ~ImageWriter();  // stops the hash, removes the temporary file unless committed
    ImageWriter(const ImageWriter&) = delete;
    ImageWriter& operator=(const ImageWriter&) = delete;

    // Checks the destination strPath and creates the temporary file beside
    // it, with the placeholder first sector. fNoHeader: the image has no
    // header, so every offset the copy core gives is 512 bytes too far.
    // False with the reason.
    bool Create(const std::string& strPath, bool fNoHeader, std::string* pstrError);
    // The sink the copy core writes through: a byte store that is only
    // written (its size is the image's length so far; no sync: Finish
    // makes the file durable).
    const ByteStore* Sink() const { return &m_sink; }

    // Ends the layout pass (the file gets the length it will have) and
    // begins the data pass and its hash; the data pass's progress goes to
    // pProgress when given.
    bool BeginDataPass(Progress* pProgress, std::string* pstrError);
    // The bytes the image will have (known after the layout pass).
    uint64_t Length() const { return m_qwLength; }
    // How far the hash has got through the file during the data pass.
    uint64_t Hashed();
    // Ends the data pass: the hash's last bytes (*pstrHex, the file's
    // SHA-256), the data flushed, the first sector written and flushed, the
    // file closed. False with the reason.
    bool Finish(std::string* pstrHex, std::string* pstrError);
    // Then puts the image in place with its sum (strHex) beside it, so that
    // it never sits beside another image's sum: the sum written beside and
    // flushed, the old sum removed (flushed), the image renamed over the
    // destination (flushed), the sum renamed into place (flushed). False
    // with the reason; it then also says whether the new image is in place
    // and what was not confirmed.
    bool Commit(const std::string& strHex, std::string* pstrError);
    const std::string& TemporaryPath() const { return m_file.TemporaryPath(); }
    // The system's cause of the first write that failed (0: none failed;
    // EINTR: a stop signal came).
    int WriteErrno() const { return m_nWriteErrno; }

  private:
    enum PassKind { PASS_LAYOUT, PASS_DATA };
    struct Extent {
        uint64_t qwStart;
        uint64_t qwEnd;
    };
    // The sink's methods (io/byte_store.h: 0, or IO_ERROR when the bytes
    // cannot be written) and the two passes' writes behind them.
    static int Write(void* pContext, uint64_t qwOffset, const void* pBuffer, size_t cb);
    static int FileLength(void* pContext, uint64_t* pqwLength);
    int WriteLayout(uint64_t qwOffset, const uint8_t* pb, uint32_t cb);
    int WriteData(uint64_t qwOffset, const uint8_t* pb, uint32_t cb);
    bool RewritesLayout(uint64_t qwOffset, uint32_t cb) const;
    bool KeepFirstSector(uint64_t* pqwOffset, const uint8_t** ppb, uint32_t* pcb);
    void OverlayFirstSector(uint64_t qwOffset, uint8_t* pb, size_t cb) const;
    bool ReadFinalAt(uint8_t* pb, size_t cb, uint64_t qwOffset) const;
    bool WriteAt(const uint8_t* pb, size_t cb, uint64_t qwOffset);
    bool FlushGathered();
    bool Gather(const uint8_t* pb, uint32_t cb);
    bool WaitForHash(std::string* pstrError);
    void Publish(uint64_t qwWatermark, bool fFinal);
    void HashLoop();
    bool HashedAsFinal(uint64_t qwPosition, uint64_t* pqwUntil);
    bool HashFrom(uint64_t* pqwPosition, uint64_t qwUntil, uint8_t* pBuffer, class Sha256& sha);
    void StopHash();

    FileBeside m_file;
    ws::FileHandle m_fd = ws::NO_FILE;  // m_file's
    bool m_fNoHeader = false;
    int m_nWriteErrno = 0;
    // The image's first sector as the copy gives it, kept from the file
    // (which holds the placeholder) until the rest is on stable storage.
    uint8_t m_first[IMAGE_HEADER_BYTES] = {};
    uint8_t m_firstData[IMAGE_HEADER_BYTES] = {};  // the data pass's, taken when it has ended
    ByteStore m_sink{this, nullptr, Write, FileLength, nullptr};
    PassKind m_pass = PASS_LAYOUT;
    uint64_t m_qwLength = 0;                 // the furthest byte written, skipped zeros included
    std::map<uint64_t, uint64_t> m_written;  // the layout pass's writes so far: start -> end, disjoint
    std::vector<Extent> m_layout;            // the same, in order, for the data pass
    bool m_fSameAsLayout = true;             // the data pass rewrote the layout's bytes unchanged
    bool m_fAscending = true;                // and wrote its data in ascending order
    uint64_t m_qwDataEnd = 0;                // the end of the data written so far
    ws::PageBuffer m_gather;                 // data waiting for one large write
    uint64_t m_qwGatherStart = 0;
    ws::WriteBackStarter m_writeBack;  // the data written in a row set going to the device
    Progress* m_pProgress = nullptr;
    // The hash thread and what it may read: every byte below the watermark
    // is final, and so is every byte of m_layout. Data written in one large
    // request is handed to it as well (up to a few blocks), so that it need
    // not read those bytes back.
    struct Block {
        uint64_t qwStart;
        ws::PageBuffer data;
    };
    std::deque<Block> m_blocks;
    std::vector<ws::PageBuffer> m_spare;
    std::thread m_hasher;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    uint64_t m_qwWatermark = 0;
    bool m_fFinal = false;
    bool m_fStop = false;
    bool m_fHashFailed = false;
    uint64_t m_qwHashed = 0;
    std::string m_strHex;
};
