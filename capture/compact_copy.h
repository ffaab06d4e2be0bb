// The copy core of the compact capture: the live files and folders of a
// source volume re-laid into an image volume whose clusters are handed out
// from 2 upward, every file and folder one contiguous run, then the image's
// fixed structures and its header. It runs over any open source FatVolume
// (the unit's disk, a flat image, a compact image) and any image layout
// (the source's own, or another cluster size), and writes the image file
// through a byte store (io/byte_store.h); the unit-facing phases (device, date stamp, registry,
// dismount, exclusion, undo) are the capture's (compact_capture.cpp).
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "disk/transfer_buffer.h"
#include "fat/fat_volume.h"
#include "image/image_header.h"
#include "io/byte_store.h"
#include "io/io_result.h"
#include "ondisk/fat_layout.h"
#include "platform/ce.h"

// The image file's bytes go to a byte store (the sink), the caller's: the
// copy writes at offsets (pfnWriteAt), asks the file's length (pfnSize) and
// puts it on stable storage (pfnSync, when the sink has one; else the
// writer makes its file durable itself). It never reads the sink.

// For a sink whose file has no header, so that every offset the copy gives
// lies 512 bytes past the file's: moves *pqwOffset onto the file (when
// fNoHeader); IO_ERROR for an offset inside the header.
inline int OffsetInSinkFile(bool fNoHeader, uint64_t* pqwOffset) {
    if (!fNoHeader) return IO_OK;
    if (*pqwOffset < IMAGE_HEADER_BYTES) return IO_ERROR;
    *pqwOffset -= IMAGE_HEADER_BYTES;
    return IO_OK;
}

// One image folder whose entries are being written, and where it stands:
// the image cluster being filled, the entries placed in it and in the
// folder so far ("." and ".." included), and how many of the cluster's
// sectors are in the image already. The entries of the folder on top of
// the stack are in the context's folder buffer; a folder below it keeps
// only the sector it was filling when the folder inside it began (its
// whole sectors before that went to the image then).
struct DirNode {
    uint16_t wCluster = 0;
    uint16_t wCount = 0;
    uint16_t wFirstCluster = 0;
    uint16_t wSectorsWritten = 0;
    uint32_t dwEntries = 0;
    uint8_t pendingSector[SECTOR_BYTES] = {};
};

// The copy's state, made once per copy. The caller opens `source` (and
// owns what its callbacks act on); the context releases the source's FAT
// and root copies when it goes.
struct CopyContext {
    // Where the copy's progress goes: the percentage of the source's
    // clusters copied so far, after every chunk of file data (plxce's
    // capture shows it when it rises). Null: no progress (a program with
    // output of its own).
    void (*pfnProgress)(CopyContext* pContext, int nPercent) = nullptr;
    HWND hWnd = nullptr;            // the unit's progress: its window, or the console when none
    int nLastPercent = 0;           // the unit's progress: the percentage shown last
    uint64_t qwClustersCopied = 0;  // file data read so far, in source clusters
    uint32_t dwSourceClustersPerChunk = 0;
    uint8_t sourceMbr[SECTOR_BYTES] = {};
    uint8_t imageMbr[SECTOR_BYTES] = {};
    uint8_t sourceBootSector[SECTOR_BYTES] = {};
    uint8_t imageBootSector[SECTOR_BYTES] = {};
    FatVolume source = {};
    FatVolume image = {};
    uint32_t dwTotalClusters = 0;              // clusters in use on the source, for the percentage
    std::vector<DirNode> stack;                // the image folders between the root and the item being copied
    std::unique_ptr<uint8_t[]> pFolderBuffer;  // one image cluster: the entries of the folder on top
    TransferBuffer chunk;
    uint32_t cbChunk = 0;
    std::unique_ptr<uint16_t[]> pImageFat;
    std::unique_ptr<uint8_t[]> pImageRoot;

    CopyContext() = default;
    ~CopyContext() { ReleaseVolume(&source); }
    CopyContext(const CopyContext&) = delete;
    CopyContext& operator=(const CopyContext&) = delete;
};

constexpr uint32_t COMPACT_CHUNK_SECTORS = 64;  // file data moves in chunks of up to 64 sectors

// The image's boot record lies at image sector 32 (the template's partition
// start): a source whose FAT starts there or before would overwrite it.
constexpr uint32_t IMAGE_BOOT_RECORD_SECTOR = 32;

enum CompactSourceResult {
    COMPACT_SOURCE_OK,
    COMPACT_SOURCE_FAT_IN_BOOT_AREA,  // the FAT starts at or before image sector 32
    COMPACT_SOURCE_DAMAGED,           // a chain is broken, shared or loops, or an entry is unsound
    COMPACT_SOURCE_UNREADABLE,        // a sector of the source could not be read
    COMPACT_SOURCE_TOO_DEEP,          // folders nest deeper, or paths run longer, than the walker follows
    COMPACT_SOURCE_NO_MEMORY,         // the check's memory could not be had
};
// What refuses a source before anything is written: its layout and its
// tree. Sets pContext->dwTotalClusters.
CompactSourceResult CheckCompactSource(CopyContext* pContext);

// Makes the image volume with the layout of *pLayout (the source's own, or
// one laid out from another boot record by ComputeCompactLayout): an empty
// FAT (entries 0 and 1 set) and root directory, sectors written through
// WriteImageSectors into the sink *pSink behind the header, every cluster of the
// layout available; and the chunk buffer (at least 64 source sectors, one
// source cluster and one image cluster). The sink must outlive the copy.
// False when memory is short (*ppszFailure names the buffer that failed,
// in the capture's words).
bool SetUpImageVolume(CopyContext* pContext, const FatVolume& layout, const ByteStore* pSink, LPCWSTR* ppszFailure);

// Sizes the source tree (CheckVolumeTree) and copies it into the image
// volume from the root down. 0, or the cause (io/io_result.h) when the
// tree is damaged, a source read, an image write or an allocation fails
// (IO_NO_MEMORY, also for a memory shortage that would otherwise throw), or
// the image volume is full (IO_FULL).
int CopyVolumeTree(CopyContext* pContext);

// The copy visitor: (source volume, path, CopyContext, entries, index, run).
// VISIT_CONTINUE, or a negative code when a source read, an image write or
// an allocation failed, the image volume is full, a file's chain is shorter
// than its size, or a folder holds more entries than its clusters.
int CopyVisitor(FatVolume* pVolume, char16_t* pszPath, void* pUser, uint8_t* pEntries, int nIndex, int nRun);

// The header's source geometry and list.
struct CompactHeaderFields {
    uint16_t wSectorsPerTrack;
    uint16_t wHeads;
    uint32_t dwCylinders;       // stored as given (the capture passes the device's count - 1)
    const char* pszTargetBios;  // nullptr or "": the compact default list
    // Instead of the fields above: a header (512 bytes) kept as it is but
    // for its sectorCount and checksum (a repacked image keeps its header).
    const uint8_t* pHeaderTemplate = nullptr;
    bool fNoHeader = false;  // no header at all: the sink drops the first 512 bytes of every offset
};
// Writes the fixed structures through the image volume (the image MBR at
// image sector 0, the image boot record at the sector the MBR's first
// entry names, FAT 1, FAT 2, the root directory), puts everything on stable
// storage (when the sink can), then writes the header at offset 0 with
// sectorCount from the file's length (unless fNoHeader) and puts that on
// stable storage too: a header never stands over data that may be lost.
// False when a write, a flush or the length fails.
bool FinishCompactImage(CopyContext* pContext, const CompactHeaderFields& fields, const ByteStore* pSink);

// The sector callback of an image volume: pDevice is the sink, image
// sector s lies at file offset (wSectorBase + s) * 512. Writes the smaller
// of dwCount sectors and cbBuffer bytes. 0, or the sink's code when it failed.
int WriteImageSectors(FatVolume* pVolume, uint32_t dwFirst, uint32_t dwCount, void* pBuffer, uint32_t cbBuffer);
