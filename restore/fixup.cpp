#include "restore/fixup.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "ondisk/dir_entry.h"
#include "ondisk/fat_layout.h"
#include "ondisk/le.h"

namespace {

// A FAT directory holds at most 65,536 entries; a larger size field can
// only come from a damaged image.
constexpr uint32_t MAX_DIRECTORY_BYTES = 65536u * DIR_ENTRY_BYTES;
// "." and "..": every folder of a compact image counts at least these two.
constexpr uint32_t MIN_FOLDER_BYTES = 2 * DIR_ENTRY_BYTES;
// Paths on the unit are at most 260 characters, so real trees are far
// shallower than this; the limit bounds the recursion on a damaged image.
constexpr int MAX_FOLDER_DEPTH = 512;
// FAT16 cluster numbers stop below the bad-cluster mark 0xFFF7.
constexpr uint32_t FAT16_CLUSTER_NUMBER_END = 0xFFF7;
constexpr size_t DIR_NAME_BYTES = 11;
constexpr char DOT_NAME[DIR_NAME_BYTES + 1] = ".          ";
constexpr char DOTDOT_NAME[DIR_NAME_BYTES + 1] = "..         ";

struct FixupContext {
    const SectorIo* pIo;
    FatTable* pFat;
    FixupDetail* pDetail;       // where the reason of a failure goes; nullptr: standard output
    uint32_t dwDataStart;       // absolute sector of target cluster 2
    uint32_t dwRatio;           // image clusters to target clusters: s_img / s_new
    uint32_t dwSecPerClus;      // s_new
    uint32_t dwBytesPerSec;     // target bytes per sector
    uint32_t dwClusterBytes;    // s_new * bytes per sector
    uint32_t dwClusterLimit;    // first cluster number past both the FAT table and the data area
    uint32_t dwContentSectors;  // sectors from dwDataStart that hold data
    std::vector<bool> claimed;  // target clusters owned by a chain laid so far
};

// One directory of the pass: the root directory, or a folder.
struct DirLevel {
    uint32_t dwFirst;          // absolute first sector
    uint32_t dwSectors;        // sectors read and written back: the folder's size, rounded up
    uint32_t dwChainSectors;   // sectors of its chain (the root: dwSectors)
    uint16_t wImageCluster;    // its first cluster in the image; 0 for the root directory
    uint16_t wParentCluster;   // its parent's first cluster in the image; 0 for the root
    uint32_t dwTargetCluster;  // its first cluster on the target; 0 for the root directory
    int nDepth;                // 0 for the root directory
};

// Records (or prints) the reason of a failure; returns -1.
int Fail(FixupContext& ctx, LPCWSTR pszFormat, ...) {
    va_list args;
    va_start(args, pszFormat);
    if (ctx.pDetail) {
        _vsnwprintf(ctx.pDetail->szText, FIXUP_DETAIL_CHARS - 1, pszFormat, args);
        ctx.pDetail->szText[FIXUP_DETAIL_CHARS - 1] = 0;
    } else {
        WCHAR szLine[FIXUP_DETAIL_CHARS];
        _vsnwprintf(szLine, FIXUP_DETAIL_CHARS - 1, pszFormat, args);
        szLine[FIXUP_DETAIL_CHARS - 1] = 0;
        wprintf(TEXT("%s"), szLine);
    }
    va_end(args);
    return -1;
}

// Target first cluster of image cluster c, or 0 when c cannot name a data
// cluster of the target (below 2, or beyond the FAT16 range after scaling).
uint32_t ScaleCluster(const FixupContext& ctx, uint16_t wImageCluster) {
    if (wImageCluster < 2) return 0;
    uint64_t qwTarget = static_cast<uint64_t>(ctx.dwRatio) * (wImageCluster - 2u) + 2u;
    if (qwTarget >= ctx.dwClusterLimit) return 0;
    return static_cast<uint32_t>(qwTarget);
}

bool IsFree(const uint8_t* pEntry) { return pEntry[DIR_Name] == DIR_END || pEntry[DIR_Name] == DIR_DELETED; }

bool IsDotEntry(const uint8_t* pEntry, const char* pszName, uint16_t wCluster) {
    return memcmp(pEntry + DIR_Name, pszName, DIR_NAME_BYTES) == 0 && (pEntry[DIR_Attr] & ATTR_DIRECTORY) &&
           LeGet16(pEntry, DIR_FstClusLO) == wCluster;
}

// Every entry from byte cbFrom to cbTo of a directory's buffer must be free:
// a FAT checker reads on past the end mark to the end of the directory.
int CheckFreeAfterEnd(FixupContext& ctx, const DirLevel& dir, const uint8_t* pDir, uint32_t cbFrom, uint32_t cbTo,
                      uint32_t cbBase) {
    for (uint32_t off = cbFrom; off + DIR_ENTRY_BYTES <= cbTo; off += DIR_ENTRY_BYTES) {
        if (!IsFree(pDir + off)) {
            return Fail(ctx, TEXT("***ERROR*** Directory entry at %08lX:%04X lies after the end of its directory!\n"),
                        dir.dwFirst, cbBase + off);
        }
    }
    return 0;
}

// In a dry run: the sectors of the folder's chain beyond its size hold no
// live entry. The real pass neither reads nor changes them.
int CheckChainTail(FixupContext& ctx, const DirLevel& dir) {
    if (ctx.pIo->pfnWrite || dir.dwChainSectors <= dir.dwSectors) return 0;
    const uint32_t dwTail = dir.dwChainSectors - dir.dwSectors;
    const uint32_t cbTail = dwTail * ctx.dwBytesPerSec;
    std::unique_ptr<uint8_t[]> pTail(new (std::nothrow) uint8_t[cbTail]);
    if (!pTail) return Fail(ctx, TEXT("ZORUDOZU: DUROV: Fatal allocation error.\r\n"));
    if (!ctx.pIo->pfnRead(ctx.pIo->pContext, dir.dwFirst + dir.dwSectors, dwTail, pTail.get(), cbTail)) {
        return Fail(ctx, TEXT("***ERROR*** ReadSectors(%08lX,%04X,pBuffer,%04X) failed!\n"),
                    dir.dwFirst + dir.dwSectors, dwTail, cbTail);
    }
    return CheckFreeAfterEnd(ctx, dir, pTail.get(), 0, cbTail, dir.dwSectors * ctx.dwBytesPerSec);
}

// Lays the contiguous chain [dwFirst, dwFirst + dwChain), inside the FAT
// table, into the FAT, after claiming its clusters: a cluster claimed before
// belongs to another entry.
int ClaimChain(FixupContext& ctx, const DirLevel& dir, uint32_t off, uint32_t dwFirst, uint32_t dwChain) {
    for (uint32_t k = 0; k < dwChain; ++k) {
        if (ctx.claimed[dwFirst + k]) {
            return Fail(ctx, TEXT("***ERROR*** Directory entry at %08lX:%04X shares clusters with another entry!\n"),
                        dir.dwFirst, off);
        }
    }
    uint8_t* pbFat = ctx.pFat->pbEntries;
    for (uint32_t k = 0; k < dwChain; ++k) {
        ctx.claimed[dwFirst + k] = true;
        LePut16(pbFat, 2 * (dwFirst + k), k + 1 < dwChain ? static_cast<uint16_t>(dwFirst + k + 1) : FAT_EOC);
    }
    return 0;
}

int FixupLevel(FixupContext& ctx, const DirLevel& dir);

// A folder entry with its chain laid (image first cluster wImageCluster,
// target first cluster dwFirst): checks what its size says and processes the
// folder. Its size field goes back to 0 in the parent.
int EnterFolder(FixupContext& ctx, const DirLevel& dir, uint8_t* pEntry, uint16_t wImageCluster, uint32_t dwFirst,
                uint32_t dwChain) {
    const uint32_t dwSize = LeGet32(pEntry, DIR_FileSize);
    if (dwSize < MIN_FOLDER_BYTES || dwSize > MAX_DIRECTORY_BYTES || dwSize % DIR_ENTRY_BYTES != 0) {
        return Fail(ctx, TEXT("***ERROR*** Folder at cluster %04X has a size of %lu bytes, which cannot hold it!\n"),
                    dwFirst, dwSize);
    }
    if (dir.nDepth >= MAX_FOLDER_DEPTH) {
        return Fail(ctx, TEXT("***ERROR*** Folder at cluster %04X lies more than %d folders deep!\n"), dwFirst,
                    MAX_FOLDER_DEPTH);
    }
    LePut32(pEntry, DIR_FileSize, 0);
    DirLevel sub{};
    sub.dwFirst = ctx.dwDataStart + (dwFirst - 2) * ctx.dwSecPerClus;
    sub.dwSectors = (dwSize + ctx.dwBytesPerSec - 1) / ctx.dwBytesPerSec;
    sub.dwChainSectors = dwChain * ctx.dwSecPerClus;
    sub.wImageCluster = wImageCluster;
    sub.wParentCluster = dir.wImageCluster;
    sub.dwTargetCluster = dwFirst;
    sub.nDepth = dir.nDepth + 1;
    return FixupLevel(ctx, sub);
}

// An entry that names a cluster: renumbered, its chain laid, a folder
// entered. Dot entries are renumbered but own no chain.
int ProcessClusterEntry(FixupContext& ctx, const DirLevel& dir, uint8_t* pEntry, uint32_t off) {
    const uint16_t wCluster = LeGet16(pEntry, DIR_FstClusLO);
    const uint32_t dwFirst = ScaleCluster(ctx, wCluster);
    if (dwFirst == 0) {
        return Fail(ctx, TEXT("***ERROR*** Directory entry at %08lX:%04X names cluster %04X outside the volume!\n"),
                    dir.dwFirst, off, static_cast<UINT>(wCluster));
    }
    LePut16(pEntry, DIR_FstClusLO, static_cast<uint16_t>(dwFirst));
    if (pEntry[DIR_Name] == DIR_DOT) return 0;
    const bool fFolder = (pEntry[DIR_Attr] & ATTR_DIRECTORY) != 0;
    const uint32_t dwSize = LeGet32(pEntry, DIR_FileSize);
    const uint32_t dwClusters =
        static_cast<uint32_t>((static_cast<uint64_t>(dwSize) + ctx.dwClusterBytes - 1) / ctx.dwClusterBytes);
    const uint32_t dwChain = dwClusters < 1 ? 1 : dwClusters;
    if (static_cast<uint64_t>(dwFirst) + dwChain > ctx.dwClusterLimit) {
        return Fail(ctx, TEXT("***ERROR*** Directory entry at %08lX:%04X runs past the end of the volume!\n"),
                    dir.dwFirst, off);
    }
    // A file's bytes, and a folder's whole chain (a checker reads all of
    // it), must be there to be restored.
    const uint64_t qwSectors = fFolder ? static_cast<uint64_t>(dwChain) * ctx.dwSecPerClus
                                       : (static_cast<uint64_t>(dwSize) + ctx.dwBytesPerSec - 1) / ctx.dwBytesPerSec;
    if (static_cast<uint64_t>(dwFirst - 2) * ctx.dwSecPerClus + qwSectors > ctx.dwContentSectors) {
        return Fail(ctx, TEXT("***ERROR*** Directory entry at %08lX:%04X holds more data than the image!\n"),
                    dir.dwFirst, off);
    }
    if (ClaimChain(ctx, dir, off, dwFirst, dwChain) != 0) return -1;
    return fFolder ? EnterFolder(ctx, dir, pEntry, wCluster, dwFirst, dwChain) : 0;
}

// One entry of a directory, at byte off.
int ProcessEntry(FixupContext& ctx, const DirLevel& dir, uint8_t* pEntry, uint32_t off) {
    const uint8_t bAttr = pEntry[DIR_Attr];
    if (pEntry[DIR_Name] == DIR_DELETED || bAttr == ATTR_LONG_NAME) return 0;
    const uint16_t wCluster = LeGet16(pEntry, DIR_FstClusLO);
    if (pEntry[DIR_Name] == DIR_DOT) {
        // Only a folder's first two entries, checked on entering it.
        if (dir.wImageCluster == 0 || off >= MIN_FOLDER_BYTES) {
            return Fail(ctx,
                        TEXT("***ERROR*** Directory entry at %08lX:%04X is a \".\" or \"..\" entry out of place!\n"),
                        dir.dwFirst, off);
        }
    } else {
        switch (ClassifyItemEntry(pEntry)) {
            case ENTRY_LABEL_AND_FOLDER:
                return Fail(ctx,
                            TEXT("***ERROR*** Directory entry at %08lX:%04X is both a volume label and a folder!\n"),
                            dir.dwFirst, off);
            case ENTRY_LABEL_WITH_DATA:
                return Fail(ctx, TEXT("***ERROR*** Directory entry at %08lX:%04X is a volume label that owns data!\n"),
                            dir.dwFirst, off);
            case ENTRY_FOLDER_WITHOUT_CLUSTER:
                return Fail(ctx, TEXT("***ERROR*** Directory entry at %08lX:%04X is a folder without a cluster!\n"),
                            dir.dwFirst, off);
            case ENTRY_DATA_WITHOUT_CLUSTER:
                return Fail(ctx, TEXT("***ERROR*** Directory entry at %08lX:%04X holds data but no cluster!\n"),
                            dir.dwFirst, off);
            case ENTRY_FILE:
            case ENTRY_FOLDER:
            case ENTRY_LABEL:
                break;
        }
    }
    // Empty files, volume labels and ".." of a folder in the root own nothing.
    if (wCluster == 0) return 0;
    return ProcessClusterEntry(ctx, dir, pEntry, off);
}

int FixupLevel(FixupContext& ctx, const DirLevel& dir) {
    const uint32_t cbDir = dir.dwSectors * ctx.dwBytesPerSec;
    // One extra zero sector ends the scan when every slot is in use.
    const uint32_t cbBuffer = cbDir + ctx.dwBytesPerSec;
    std::unique_ptr<uint8_t[]> pBuffer(new (std::nothrow) uint8_t[cbBuffer]);
    if (!pBuffer) return Fail(ctx, TEXT("ZORUDOZU: DUROV: Fatal allocation error.\r\n"));
    memset(pBuffer.get(), 0, cbBuffer);
    uint8_t* pDir = pBuffer.get();
    if (!ctx.pIo->pfnRead(ctx.pIo->pContext, dir.dwFirst, dir.dwSectors, pDir, cbBuffer)) {
        return Fail(ctx, TEXT("***ERROR*** ReadSectors(%08lX,%04X,pBuffer,%04X) failed!\n"), dir.dwFirst, dir.dwSectors,
                    cbBuffer);
    }
    if (dir.wImageCluster != 0 && !(IsDotEntry(pDir, DOT_NAME, dir.wImageCluster) &&
                                    IsDotEntry(pDir + DIR_ENTRY_BYTES, DOTDOT_NAME, dir.wParentCluster))) {
        return Fail(ctx, TEXT("***ERROR*** Folder at cluster %04X does not begin with its \".\" and \"..\" entries!\n"),
                    dir.dwTargetCluster);
    }
    uint32_t off = 0;
    for (; off + DIR_ENTRY_BYTES <= cbBuffer && pDir[off + DIR_Name] != DIR_END; off += DIR_ENTRY_BYTES) {
        if (ProcessEntry(ctx, dir, pDir + off, off) != 0) return -1;
    }
    if (CheckFreeAfterEnd(ctx, dir, pDir, off, cbDir, 0) != 0 || CheckChainTail(ctx, dir) != 0) return -1;
    if (ctx.pIo->pfnWrite && !ctx.pIo->pfnWrite(ctx.pIo->pContext, dir.dwFirst, dir.dwSectors, pDir, cbBuffer)) {
        return Fail(ctx, TEXT("***ERROR*** WriteSectors(%08lX,%04X,pDirBuffer,%04X) failed!\n"), dir.dwFirst,
                    dir.dwSectors, cbBuffer);
    }
    return 0;
}

}  // namespace

int FixupDirectory(const SectorIo& io, const FixupGeometry& geometry, FatTable* pFat, uint32_t dwDirFirst,
                   uint32_t dwDirSectors, FixupDetail* pDetail) {
    if (pDetail) pDetail->szText[0] = 0;
    const uint32_t dwImageSpc = geometry.pImagePbr[BPB_SecPerClus];
    const uint32_t dwNewSpc = geometry.pNewPbr[BPB_SecPerClus];
    const uint32_t dwBytesPerSec = LeGet16(geometry.pNewPbr, BPB_BytsPerSec);
    if (dwNewSpc == 0 || dwImageSpc < dwNewSpc || dwBytesPerSec < DIR_ENTRY_BYTES) return -1;

    FixupContext ctx{};
    ctx.pIo = &io;
    ctx.pFat = pFat;
    ctx.pDetail = pDetail;
    ctx.dwDataStart = geometry.dwDataStart;
    ctx.dwRatio = dwImageSpc / dwNewSpc;
    ctx.dwSecPerClus = dwNewSpc;
    ctx.dwBytesPerSec = dwBytesPerSec;
    ctx.dwClusterBytes = dwNewSpc * dwBytesPerSec;
    // Clusters the data area holds, plus the two reserved FAT entries.
    uint64_t qwLimit = static_cast<uint64_t>(geometry.dwDataSectors / dwNewSpc) + 2;
    if (qwLimit > pFat->cEntries) qwLimit = pFat->cEntries;
    if (qwLimit > FAT16_CLUSTER_NUMBER_END) qwLimit = FAT16_CLUSTER_NUMBER_END;
    ctx.dwClusterLimit = static_cast<uint32_t>(qwLimit);
    ctx.dwContentSectors = geometry.dwContentSectors;
    ctx.claimed.assign(ctx.dwClusterLimit, false);
    DirLevel root{dwDirFirst, dwDirSectors, dwDirSectors, 0, 0, 0, 0};
    return FixupLevel(ctx, root);
}

namespace {

int DeviceRead(void* pContext, uint32_t dwFirst, uint32_t dwCount, void* pBuffer, uint32_t cbBuffer) {
    return static_cast<DiskDevice*>(pContext)->ReadSectors(dwFirst, dwCount, pBuffer, cbBuffer);
}

int DeviceWrite(void* pContext, uint32_t dwFirst, uint32_t dwCount, const void* pBuffer, uint32_t cbBuffer) {
    return static_cast<DiskDevice*>(pContext)->WriteSectors(dwFirst, dwCount, pBuffer, cbBuffer);
}

}  // namespace

int FixupDirectory(DiskDevice* pDevice, const FixupGeometry& geometry, FatTable* pFat, uint32_t dwDirFirst,
                   uint32_t dwDirSectors) {
    SectorIo io{pDevice, DeviceRead, DeviceWrite};
    return FixupDirectory(io, geometry, pFat, dwDirFirst, dwDirSectors, nullptr);
}
