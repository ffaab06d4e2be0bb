#include "capture/compact_copy.h"

#include <cstring>
#include <new>

#include "fat/fat_check.h"
#include "fat/fat_walker.h"
#include "image/image_header.h"
#include "ondisk/dir_entry.h"
#include "ondisk/le.h"

namespace {

constexpr uint16_t IMAGE_SECTOR_BASE = 1;  // image sector s lies behind the header, at (s + 1) * 512

uint8_t* EntryAt(uint8_t* pEntries, size_t n) { return pEntries + n * DIR_ENTRY_BYTES; }

// A fresh "." or ".." entry: the name padded with blanks, the folder
// attribute, the first cluster, every other byte zero.
void MakeDotEntry(uint8_t* pEntry, const char* pszName, uint16_t wCluster) {
    memset(pEntry, 0, DIR_ENTRY_BYTES);
    memset(pEntry, ' ', DIR_NAME_BYTES);
    memcpy(pEntry, pszName, strlen(pszName));
    pEntry[DIR_Attr] = ATTR_DIRECTORY;
    LePut16(pEntry, DIR_FstClusLO, wCluster);
}

// Writes what the image does not hold yet of the top folder's cluster:
// its sectors from the first one not written, up to the cluster's end.
int WriteNode(CopyContext& c, const DirNode& node) {
    const uint32_t dwFrom = node.wSectorsWritten;
    const uint32_t dwCount = c.image.wSectorsPerCluster - dwFrom;
    uint8_t* pFrom = c.pFolderBuffer.get() + static_cast<size_t>(dwFrom) * c.image.wBytesPerSector;
    return c.image.pfnWriteSectors(&c.image, ClusterToSector(&c.image, node.wCluster) + dwFrom, dwCount, pFrom,
                                   dwCount * c.image.wBytesPerSector);
}

// The top folder's buffer is full and another entry comes: the buffer goes
// to its cluster and the folder's next cluster takes the entries.
// IO_DAMAGED when the folder has no further cluster (it holds more entries
// than its clusters), the write's code when it fails.
int AdvanceFolderCluster(CopyContext& c, DirNode& node) {
    const uint16_t wNext = FatEntry(&c.image, node.wCluster);
    if (wNext >= FAT_EOC_MIN) return IO_DAMAGED;
    const int nWritten = WriteNode(c, node);
    if (nWritten != IO_OK) return nWritten;
    memset(c.pFolderBuffer.get(), 0, c.image.dwBytesPerCluster);
    node.wCount = 0;
    node.wSectorsWritten = 0;
    node.wCluster = wNext;
    return 0;
}

// The top folder gives the buffer to a folder inside it: its whole
// sectors not yet in the image go there, up to the sector of its last
// entry (the folder's own, whose size is set when that folder is done),
// which waits in its node with the sector's other entries.
int ParkFolder(CopyContext& c, DirNode& node) {
    const uint32_t cbSector = c.image.wBytesPerSector;
    const uint32_t dwWhole = (static_cast<uint32_t>(node.wCount) - 1) * DIR_ENTRY_BYTES / cbSector;
    uint8_t* pBuffer = c.pFolderBuffer.get();
    if (dwWhole > node.wSectorsWritten) {
        const uint32_t dwCount = dwWhole - node.wSectorsWritten;
        const int nWritten =
            c.image.pfnWriteSectors(&c.image, ClusterToSector(&c.image, node.wCluster) + node.wSectorsWritten, dwCount,
                                    pBuffer + static_cast<size_t>(node.wSectorsWritten) * cbSector, dwCount * cbSector);
        if (nWritten != IO_OK) return nWritten;
        node.wSectorsWritten = static_cast<uint16_t>(dwWhole);
    }
    if (dwWhole < c.image.wSectorsPerCluster)
        memcpy(node.pendingSector, pBuffer + static_cast<size_t>(dwWhole) * cbSector, cbSector);
    return IO_OK;
}

// The folder inside is done: the top folder has the buffer back, with the
// sector it was filling (the sectors before it are in the image).
void UnparkFolder(CopyContext& c, const DirNode& node) {
    uint8_t* pBuffer = c.pFolderBuffer.get();
    memset(pBuffer, 0, c.image.dwBytesPerCluster);
    if (node.wSectorsWritten < c.image.wSectorsPerCluster) {
        memcpy(pBuffer + static_cast<size_t>(node.wSectorsWritten) * c.image.wBytesPerSector, node.pendingSector,
               c.image.wBytesPerSector);
    }
}

// The folder's end mark: a full buffer with a further cluster behind it is
// written, and the (empty) next cluster is written when the folder's walk
// returns.
void EndOfFolder(CopyContext& c, DirNode& node, int* pnResult) {
    *pnResult = 0;
    if (node.wCount < c.image.wEntriesPerCluster) return;
    if (FatEntry(&c.image, node.wCluster) >= FAT_EOC_MIN) return;  // the last cluster is full: nothing follows
    *pnResult = AdvanceFolderCluster(c, node);
}

// Allocates nClusters consecutive image clusters behind wPredecessor (0 for
// none). Returns the first, or 0 when the image volume is full.
uint16_t AllocRun(CopyContext& c, uint16_t wPredecessor, uint32_t nClusters) {
    uint16_t wFirst = 0;
    uint16_t wPrevious = wPredecessor;
    for (uint32_t k = 0; k < nClusters; ++k) {
        const uint16_t wCluster = AllocCluster(&c.image, wPrevious);
        // The image FAT starts empty and nothing is freed, so clusters come
        // in order; one write covers a run only if they do.
        if (wCluster == 0 || (wPrevious != 0 && wCluster != wPrevious + 1)) return 0;
        if (wFirst == 0) wFirst = wCluster;
        wPrevious = wCluster;
    }
    return wFirst;
}

void ReportCopyProgress(CopyContext& c) {
    if (c.dwTotalClusters == 0 || c.pfnProgress == nullptr) return;
    uint64_t qwPercent = c.qwClustersCopied * 100 / c.dwTotalClusters;
    if (qwPercent > 100) qwPercent = 100;
    c.pfnProgress(&c, static_cast<int>(qwPercent));
}

// Copies the file's data: its size in whole source clusters, in chunks of
// up to 64 source sectors (or as many whole source clusters as the chunk
// buffer holds), each chunk one write of consecutive image clusters. With
// image clusters larger than the source's, what does not fill an image
// cluster waits in the buffer for the next read, and the file's last image
// cluster is padded with zeros; with smaller ones a source cluster fills
// several. With equal sizes every read becomes one write of as many
// clusters.
int CopyFile(CopyContext& c, const uint8_t* pSource, uint8_t* pImage) {
    LePut16(pImage, DIR_FstClusLO, 0);
    const uint32_t cbCluster = c.source.dwBytesPerCluster;
    const uint32_t cbImageCluster = c.image.dwBytesPerCluster;
    const uint64_t qwNeeded = (static_cast<uint64_t>(LeGet32(pSource, DIR_FileSize)) + cbCluster - 1) / cbCluster;
    uint16_t wSource = LeGet16(pSource, DIR_FstClusLO);
    uint16_t wLast = 0;
    uint32_t cbHeld = 0;  // bytes at the start of the chunk buffer not yet written
    for (uint64_t qwCopied = 0; qwCopied < qwNeeded;) {
        const uint64_t qwLeft = qwNeeded - qwCopied;
        const uint32_t dwRoom = (c.cbChunk - cbHeld) / cbCluster;
        const int nAsk = static_cast<int>(qwLeft < dwRoom ? qwLeft : dwRoom);
        // A chain that ends before the size does fails the copy: the restore
        // would lay the file into the next item's clusters.
        const int nRead = ReadChain(&c.source, c.chunk.Get() + cbHeld, &wSource, nAsk);
        if (nRead <= 0) return nRead < 0 ? nRead : IO_DAMAGED;
        qwCopied += static_cast<uint64_t>(nRead);
        cbHeld += static_cast<uint32_t>(nRead) * cbCluster;
        uint32_t dwRun = cbHeld / cbImageCluster;
        if (qwCopied == qwNeeded && cbHeld % cbImageCluster != 0) {
            // The file's last image cluster: zeros after the source's bytes.
            memset(c.chunk.Get() + cbHeld, 0, cbImageCluster - cbHeld % cbImageCluster);
            ++dwRun;
        }
        if (dwRun != 0) {
            const uint16_t wFirst = AllocRun(c, wLast, dwRun);
            if (wFirst == 0) return IO_FULL;
            if (LeGet16(pImage, DIR_FstClusLO) == 0) LePut16(pImage, DIR_FstClusLO, wFirst);
            const uint32_t cbRun = dwRun * cbImageCluster;
            if (c.image.pfnWriteSectors(&c.image, ClusterToSector(&c.image, wFirst), dwRun * c.image.wSectorsPerCluster,
                                        c.chunk.Get(), cbRun) != 0) {
                return IO_ERROR;
            }
            wLast = static_cast<uint16_t>(wFirst + dwRun - 1);
            cbHeld = cbRun < cbHeld ? cbHeld - cbRun : 0;
            if (cbHeld != 0) memmove(c.chunk.Get(), c.chunk.Get() + cbRun, cbHeld);
        }
        c.qwClustersCopied += static_cast<uint64_t>(nRead);
        ReportCopyProgress(c);
    }
    return 0;
}

// Gives the folder as many image clusters as its source chain has, makes
// its "." and "..", copies what it holds through a nested walk, writes its
// last cluster and sets its size field to the entries it holds.
int CopyFolder(CopyContext& c, char16_t* pszPath, const uint8_t* pSource, uint8_t* pImage) {
    const uint16_t wSourceFirst = LeGet16(pSource, DIR_FstClusLO);
    const int32_t nClusters = CountChain(&c.source, wSourceFirst);
    if (nClusters <= 0) return IO_DAMAGED;
    // The source folder's bytes in whole image clusters: with equal cluster
    // sizes as many clusters as the source chain has, which always holds
    // the entries, as the source's clusters did.
    const uint64_t qwBytes = static_cast<uint64_t>(nClusters) * c.source.dwBytesPerCluster;
    const uint64_t qwImageClusters = (qwBytes + c.image.dwBytesPerCluster - 1) / c.image.dwBytesPerCluster;
    if (qwImageClusters > c.image.dwClusterEnd) return IO_FULL;
    const uint16_t wFirst = AllocRun(c, 0, static_cast<uint32_t>(qwImageClusters));
    if (wFirst == 0) return IO_FULL;
    LePut16(pImage, DIR_FstClusLO, wFirst);

    if (!c.stack.empty()) {
        const int nParked = ParkFolder(c, c.stack.back());
        if (nParked != IO_OK) return nParked;
    }
    memset(c.pFolderBuffer.get(), 0, c.image.dwBytesPerCluster);
    DirNode node;
    node.wCluster = wFirst;
    node.wFirstCluster = wFirst;
    node.wCount = 2;
    node.dwEntries = 2;
    MakeDotEntry(EntryAt(c.pFolderBuffer.get(), 0), ".", wFirst);
    MakeDotEntry(EntryAt(c.pFolderBuffer.get(), 1), "..", c.stack.empty() ? 0 : c.stack.back().wFirstCluster);
    c.stack.push_back(node);

    const int nWalked = WalkDirectory(&c.source, pszPath, wSourceFirst, &c, CopyVisitor);
    if (nWalked < 0) return nWalked;
    const DirNode& done = c.stack.back();
    const int nWritten = WriteNode(c, done);
    if (nWritten != IO_OK) return nWritten;
    const uint32_t dwEntries = done.dwEntries;
    c.stack.pop_back();
    // The folder's entry is in the sector its parent kept (or in the root
    // directory): back where pImage points.
    if (!c.stack.empty()) UnparkFolder(c, c.stack.back());
    // The restore reads a folder by this size: 32 bytes for every entry the
    // image folder holds, "." and ".." included.
    LePut32(pImage, DIR_FileSize, dwEntries * DIR_ENTRY_BYTES);
    return 0;
}

// Places a copy of the entry in the current image folder, or in the image
// root directory; returns the copy, or nullptr on failure.
uint8_t* PlaceEntry(CopyContext& c, const uint8_t* pEntry) {
    if (!c.stack.empty()) {
        DirNode& node = c.stack.back();
        if (node.wCount == c.image.wEntriesPerCluster && AdvanceFolderCluster(c, node) != 0) return nullptr;
        uint8_t* pCopy = EntryAt(c.pFolderBuffer.get(), node.wCount);
        memcpy(pCopy, pEntry, DIR_ENTRY_BYTES);
        ++node.wCount;
        ++node.dwEntries;
        return pCopy;
    }
    for (uint32_t k = 0; k < c.image.wRootEntries; ++k) {
        uint8_t* pFree = EntryAt(c.image.pRootDir, k);
        if (pFree[DIR_Name] != DIR_END) continue;
        memcpy(pFree, pEntry, DIR_ENTRY_BYTES);
        return pFree;
    }
    return nullptr;
}

}  // namespace

int WriteImageSectors(FatVolume* pVolume, uint32_t dwFirst, uint32_t dwCount, void* pBuffer, uint32_t cbBuffer) {
    const auto* pSink = static_cast<const ByteStore*>(pVolume->pDevice);
    const uint64_t qwWanted = static_cast<uint64_t>(dwCount) * pVolume->wBytesPerSector;
    const uint32_t cb = static_cast<uint32_t>(qwWanted < cbBuffer ? qwWanted : cbBuffer);
    const uint64_t qwOffset = (static_cast<uint64_t>(pVolume->wSectorBase) + dwFirst) * pVolume->wBytesPerSector;
    const int nResult = StoreWriteAt(*pSink, qwOffset, pBuffer, cb);
    return IoFailed(nResult) ? nResult : IO_OK;
}

CompactSourceResult CheckCompactSource(CopyContext* pContext) {
    CopyContext& c = *pContext;
    if (c.source.wFatStart <= IMAGE_BOOT_RECORD_SECTOR) return COMPACT_SOURCE_FAT_IN_BOOT_AREA;
    // The image keeps the source's boot record: the FAT engine, and so the
    // restore, must lay the image's volume out from it (a boot record that
    // sizes its volume beyond what its FAT describes opens on the disk only
    // because the partition is smaller).
    FatVolume imageLayout{};
    if (ComputeCompactLayout(&imageLayout, c.sourceBootSector, UINT64_MAX) != IO_OK) return COMPACT_SOURCE_DAMAGED;
    switch (CheckVolumeTree(&c.source, &c.dwTotalClusters)) {
        case IO_OK:
            return COMPACT_SOURCE_OK;
        case IO_ERROR:
            return COMPACT_SOURCE_UNREADABLE;
        case IO_TOO_DEEP:
            return COMPACT_SOURCE_TOO_DEEP;
        case IO_NO_MEMORY:
            return COMPACT_SOURCE_NO_MEMORY;
        default:
            return COMPACT_SOURCE_DAMAGED;
    }
}

bool SetUpImageVolume(CopyContext* pContext, const FatVolume& layout, const ByteStore* pSink, LPCWSTR* ppszFailure) {
    CopyContext& c = *pContext;
    c.image = layout;
    c.image.pFat = nullptr;
    c.image.pRootDir = nullptr;
    c.image.pDevice = const_cast<ByteStore*>(pSink);
    c.image.pfnReadSectors = nullptr;
    c.image.pfnWriteSectors = WriteImageSectors;
    c.image.wSectorBase = IMAGE_SECTOR_BASE;
    c.image.wNextFree = 0;
    // The image holds only the clusters in use, all of which the layout's
    // data area holds: every cluster of it may be handed out.
    c.image.wClusterCount = static_cast<uint16_t>(layout.dwClusterEnd);

    const size_t cFat = FatEntryCount(&c.image);
    c.pImageFat.reset(new (std::nothrow) uint16_t[cFat]);
    if (!c.pImageFat) {
        *ppszFailure = TEXT("ERROR: Couldn't allocate target FAT...\r\n");
        return false;
    }
    memset(c.pImageFat.get(), 0, cFat * sizeof(uint16_t));
    c.pImageFat[0] = FAT_MEDIA_ENTRY;
    c.pImageFat[1] = FAT_EOC;
    c.image.pFat = c.pImageFat.get();

    const size_t cbRoot = static_cast<size_t>(c.image.wRootSectors) * c.image.wBytesPerSector;
    c.pImageRoot.reset(new (std::nothrow) uint8_t[cbRoot]);
    if (!c.pImageRoot) {
        *ppszFailure = TEXT("ERROR: Couldn't allocate target root folder ...\r\n");
        return false;
    }
    memset(c.pImageRoot.get(), 0, cbRoot);
    c.image.pRootDir = c.pImageRoot.get();

    // 64 source sectors a chunk, or one cluster when clusters are larger
    // (the source's or the image's).
    uint32_t cbChunk = COMPACT_CHUNK_SECTORS * c.source.wBytesPerSector;
    if (c.source.dwBytesPerCluster > cbChunk) cbChunk = c.source.dwBytesPerCluster;
    if (c.image.dwBytesPerCluster > cbChunk) cbChunk = c.image.dwBytesPerCluster;
    c.cbChunk = cbChunk;
    c.dwSourceClustersPerChunk = c.cbChunk / c.source.dwBytesPerCluster;
    c.pFolderBuffer.reset(new (std::nothrow) uint8_t[c.image.dwBytesPerCluster]());
    if (!c.chunk.Allocate(c.cbChunk) || !c.pFolderBuffer) {
        *ppszFailure = TEXT("ERROR: Couldn't allocate target cluster buffer...\r\n");
        return false;
    }
    return true;
}

int CopyVolumeTree(CopyContext* pContext) {
    CopyContext& c = *pContext;
    char16_t szPath[FAT_PATH_CHARS] = {0};
    try {
        const int nChecked = CheckVolumeTree(&c.source, &c.dwTotalClusters);
        if (nChecked != IO_OK) return nChecked;
        const int nResult = WalkDirectory(&c.source, szPath, 0, &c, CopyVisitor);
        return nResult < 0 ? nResult : IO_OK;
    } catch (const std::bad_alloc&) {
        // The folder stack's memory: a failed copy, never the end of the
        // process while the unit's volume is off line.
        return IO_NO_MEMORY;
    }
}

namespace {

bool FlushSink(const ByteStore* pSink) { return StoreSync(*pSink) == IO_OK; }

}  // namespace

bool FinishCompactImage(CopyContext* pContext, const CompactHeaderFields& fields, const ByteStore* pSink) {
    CopyContext& c = *pContext;
    if (c.image.pfnWriteSectors(&c.image, 0, 1, c.imageMbr, SECTOR_BYTES) != 0 ||
        c.image.pfnWriteSectors(&c.image, LeGet32(c.imageMbr, MBR_PART1_LBA), 1, c.imageBootSector, SECTOR_BYTES) !=
            0 ||
        WriteFatCopies(&c.image) != 0 || WriteRootDirectory(&c.image) != 0 || !FlushSink(pSink)) {
        return false;
    }
    if (fields.fNoHeader) return true;
    uint64_t qwLength = 0;
    if (StoreSize(*pSink, &qwLength) != 0 || qwLength < IMAGE_HEADER_BYTES) return false;
    const uint32_t dwSectorCount = static_cast<uint32_t>((qwLength - IMAGE_HEADER_BYTES) / SECTOR_BYTES);
    uint8_t header[IMAGE_HEADER_BYTES];
    if (fields.pHeaderTemplate != nullptr) {
        memcpy(header, fields.pHeaderTemplate, IMAGE_HEADER_BYTES);
        LePut32(header, IH_SectorCount, dwSectorCount);
        SetImageHeaderChecksum(header);
        return StoreWriteAt(*pSink, 0, header, IMAGE_HEADER_BYTES) == 0 && FlushSink(pSink);
    }

    ImageHeaderInfo info{};
    info.bImageType = IMG_TYPE_COMPACT;
    info.wSectorSize = SECTOR_BYTES;
    info.wSectorsPerTrack = fields.wSectorsPerTrack;
    info.wHeads = fields.wHeads;
    info.dwCylinders = fields.dwCylinders;
    info.dwSectorCount = dwSectorCount;
    info.pszTargetBios = fields.pszTargetBios;
    BuildImageHeader(header, info);
    return StoreWriteAt(*pSink, 0, header, IMAGE_HEADER_BYTES) == 0 && FlushSink(pSink);
}

int CopyVisitor(FatVolume*, char16_t* pszPath, void* pUser, uint8_t* pEntries, int nIndex, int nRun) {
    CopyContext& c = *static_cast<CopyContext*>(pUser);
    for (int i = 0; i <= nRun; ++i) {
        const uint8_t* pEntry = EntryAt(pEntries, static_cast<size_t>(nIndex + i));
        const DirSlotKind slot = ClassifyDirSlot(pEntry);
        // The image makes its own "." and "..", and keeps no deleted entry
        // and no label of the 0x28 kind.
        if (slot == SLOT_DOT || slot == SLOT_DELETED || slot == SLOT_LABEL_ARCHIVE) continue;
        if (slot == SLOT_END) {
            int nResult = 0;
            if (!c.stack.empty()) EndOfFolder(c, c.stack.back(), &nResult);
            return nResult < 0 ? nResult : VISIT_CONTINUE;
        }
        uint8_t* pCopy = PlaceEntry(c, pEntry);
        if (pCopy == nullptr) return IO_DAMAGED;
        if (slot == SLOT_LONG_NAME) continue;
        const int nResult =
            (pCopy[DIR_Attr] & ATTR_DIRECTORY) ? CopyFolder(c, pszPath, pEntry, pCopy) : CopyFile(c, pEntry, pCopy);
        if (nResult != 0) return nResult < 0 ? nResult : IO_ERROR;
    }
    return VISIT_CONTINUE;
}
