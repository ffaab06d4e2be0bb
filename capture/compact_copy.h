// The copy walk of the compact capture: a directory visitor over the
// source volume that re-lays every live entry and every cluster of data
// into the image volume, whose clusters are handed out from 2 upward.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "disk/transfer_buffer.h"
#include "fat/fat_volume.h"
#include "image/fat_layout.h"
#include "platform/ce.h"

// One image folder whose entries are being written: the image cluster its
// buffer belongs to, the entries in the buffer, and all entries placed in
// the folder so far ("." and ".." included).
struct DirNode {
    uint16_t wCluster = 0;
    uint16_t wCount = 0;
    std::unique_ptr<uint8_t[]> pBuffer;  // one image cluster
    uint16_t wFirstCluster = 0;
    uint32_t dwEntries = 0;
};

// The copy's state, made once per capture.
struct CopyContext {
    HWND hWnd = nullptr;
    int nLastPercent = 0;
    uint64_t qwClustersCopied = 0;  // file data written so far, in source clusters
    uint32_t dwSourceClustersPerChunk = 0;
    uint8_t sourceMbr[SECTOR_BYTES] = {};
    uint8_t imageMbr[SECTOR_BYTES] = {};
    uint8_t sourceBootSector[SECTOR_BYTES] = {};
    uint8_t imageBootSector[SECTOR_BYTES] = {};
    FatVolume source = {};
    FatVolume image = {};
    uint32_t dwTotalClusters = 0;  // clusters in use on the source, for the percentage
    std::vector<DirNode> stack;    // the image folders between the root and the item being copied
    TransferBuffer chunk;
    uint32_t cbChunk = 0;
    std::unique_ptr<uint16_t[]> pImageFat;
    std::unique_ptr<uint8_t[]> pImageRoot;

    CopyContext() = default;
    ~CopyContext() { ReleaseVolume(&source); }
    CopyContext(const CopyContext&) = delete;
    CopyContext& operator=(const CopyContext&) = delete;
};

// Makes the image volume from the open source volume: the same layout, an
// empty FAT (entries 0 and 1 set) and root directory, sectors written through
// WriteImageSectors into hImage behind the header; and the chunk buffer.
// False when memory is short; *ppszFailure is then the text to report.
bool SetUpImageVolume(CopyContext* pContext, HANDLE hImage, LPCWSTR* ppszFailure);

// The copy visitor: (source volume, path, CopyContext, entries, index, run).
// VISIT_CONTINUE, or VISIT_FAILED when a source read, an image write or an
// allocation failed, the image volume is full, a file's chain is shorter
// than its size, or a folder holds more entries than its clusters.
int CopyVisitor(FatVolume* pVolume, char16_t* pszPath, void* pUser, uint8_t* pEntries, int nIndex, int nRun);
