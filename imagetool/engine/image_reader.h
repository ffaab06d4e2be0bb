// An image file or disk opened for reading only, on the host: its length,
// reads at byte offsets, and the adapters through which the product's
// checks and phases (a byte store, io/byte_store.h) and its FAT engine (a
// FatVolume's read callback) read it. Nothing here ever writes to the file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fat/cluster_bitmap.h"
#include "fat/fat_volume.h"
#include "io/byte_store.h"
#include "workstation/file_io.h"
#include "workstation/identity.h"
#include "workstation/page_buffer.h"

class ImageReader {
  public:
    ImageReader() = default;
    ~ImageReader();
    ImageReader(const ImageReader&) = delete;
    ImageReader& operator=(const ImageReader&) = delete;

    // Opens a regular file or a block device read-only. False with
    // *pstrError holding the reason (the system's text) otherwise.
    bool Open(const std::string& strPath, std::string* pstrError);
    // The same over a handle already open for reading (the reader takes it
    // and closes it); strName names it in messages.
    bool OpenDescriptor(ws::FileHandle fd, const std::string& strName, std::string* pstrError);
    // Bytes that are not in a file: qwLength of them, each read served by
    // the byte store `source` (whose context outlives the reader).
    void OpenVirtual(const std::string& strName, uint64_t qwLength, const ByteStore& source);
    // Reads exactly cb bytes at qwOffset: 0, IO_DAMAGED when fewer are
    // there, IO_ERROR when the read fails (LastErrno then says why).
    int ReadAt(uint64_t qwOffset, void* pBuffer, size_t cb) const;
    // The same, true when it succeeded.
    bool Read(uint64_t qwOffset, void* pBuffer, size_t cb) const { return !IoFailed(ReadAt(qwOffset, pBuffer, cb)); }
    // The reader as a byte store that is only read (its context: this
    // reader), reaching no further than the restore's own file functions
    // reach (restore/image_source.h): what the product's checks and phases
    // read.
    ByteStore Store() const;
    // The system's cause of the last read that failed (EIO when the file
    // ended early, ERANGE for bytes past its length); 0 when none failed.
    int LastErrno() const { return m_nLastErrno; }
    // From now on, a run of small reads each of which starts where the one
    // before ended is served from reads of up to 1 MiB (one thread only).
    void StreamSequentialReads();
    uint64_t Length() const { return m_qwLength; }
    const std::string& Path() const { return m_strPath; }
    ws::FileHandle Handle() const { return m_fd; }
    bool IsBlockDevice() const { return m_fBlockDevice; }
    // What the file is (its identity), to tell whether two paths name one file.
    const ws::ObjectKey& Key() const { return m_key; }

  private:
    int ReadFromFile(uint64_t qwOffset, void* pBuffer, size_t cb) const;

    ws::FileHandle m_fd = ws::NO_FILE;
    ByteStore m_virtual{};  // set for bytes that are not in a file
    // The read-ahead of sequential reads: the bytes at m_qwAheadStart.
    mutable ws::PageBuffer m_ahead;
    mutable uint64_t m_qwAheadStart = 0;
    mutable size_t m_cbAhead = 0;
    mutable uint64_t m_qwLastEnd = UINT64_MAX;  // where the last read ended
    mutable int m_nLastErrno = 0;
    uint64_t m_qwLength = 0;
    bool m_fBlockDevice = false;
    ws::ObjectKey m_key;
    std::string m_strPath;
};

// The sectors of a FatVolume stored in an ImageReader: sector s of the
// volume's backing store lies at byte qwBase + 512 * s (qwBase 512 behind
// an image header, 0 for a disk or a headerless file). Set pVolume->pDevice
// to a VolumeStore and pfnReadSectors to ReadStoreSectors.
struct DataMask;
struct VolumeStore {
    const ImageReader* pReader;
    uint64_t qwBase;
    // When set, reads of file data give zeros instead (a layout pass).
    const DataMask* pMask = nullptr;
    // A compact image's last cluster may be cut short (only its sectors
    // that hold bytes of a file are there, which is all the restore copies):
    // then a request that starts inside the store reads zeros past its end.
    bool fZeroPastEnd = false;
    // The sectors the store holds from its sector 0.
    uint64_t Sectors() const;
};
// A layout pass's view of a volume's data area: only the clusters that
// hold folders are read; every other data sector reads as zeros.
struct DataMask {
    uint32_t dwDataStart = 0;  // the store sector of cluster 2
    uint32_t dwSectorsPerCluster = 1;
    ClusterBitmap folders;  // by cluster number
    // True when sector dwSector of the store is read, not zeroed.
    bool Reads(uint32_t dwSector) const;
};
// The mask of an open volume: its folders' clusters, found by a walk of
// its tree (a compact volume as the restore lays it). False when the tree
// cannot be walked.
bool MaskFileData(FatVolume* pVolume, DataMask* pMask);

int ReadStoreSectors(FatVolume* pVolume, uint32_t dwFirst, uint32_t dwCount, void* pBuffer, uint32_t cbBuffer);
