#include "restore/fixup.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "fat/cluster_bitmap.h"
#include "ondisk/dir_entry.h"
#include "ondisk/fat_layout.h"
#include "ondisk/le.h"

namespace {

// A FAT directory holds at most 65,536 entries; a larger size field can
// only come from a damaged image.
constexpr uint32_t MAX_DIRECTORY_BYTES = 65536u * DIR_ENTRY_BYTES;
// "." and "..": every folder of a compact image counts at least these two.
constexpr uint32_t MIN_FOLDER_BYTES = 2 * DIR_ENTRY_BYTES;
constexpr char DOT_NAME[DIR_NAME_BYTES + 1] = ".          ";
constexpr char DOTDOT_NAME[DIR_NAME_BYTES + 1] = "..         ";

// A dry run reads each directory through a window of at most this many
// sectors (a page with 512-byte sectors), whatever its folders claim.
constexpr uint32_t DRY_RUN_WINDOW_SECTORS = 8;

struct FixupContext {
    const SectorDevice* pIo;
    FatTable* pFat;
    FixupDetail* pDetail;       // where the reason of a failure goes; nullptr: not kept
    uint32_t dwDataStart;       // absolute sector of target cluster 2
    uint32_t dwRatio;           // target clusters per image cluster: the image's sectors per cluster over the target's
    uint32_t dwSecPerClus;      // the target's sectors per cluster
    uint32_t dwBytesPerSec;     // target bytes per sector
    uint32_t dwClusterBytes;    // bytes of a target cluster
    uint32_t dwClusterLimit;    // first cluster number past both the FAT table and the data area
    uint32_t dwContentSectors;  // sectors from dwDataStart that hold data
    ClusterBitmap claimed;      // target clusters owned by a chain laid so far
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
    // Where its entries are: the real pass reads the directory whole (its
    // dwSectors sectors and one zero sector), since it writes it back in one
    // request; a dry run reads a window of it at a time.
    uint8_t* pbWindow;
    uint32_t cbWindow;        // the buffer's size
    uint32_t cbWindowStart;   // byte offset in the directory of the buffer's first byte
    uint32_t cbWindowFilled;  // bytes read into the buffer; 0: none yet
};

// Records the reason of a failure (when the caller keeps it); returns -1.
int Fail(FixupContext& ctx, LPCWSTR pszFormat, ...) {
    va_list args;
    va_start(args, pszFormat);
    if (ctx.pDetail) {
        _vsnwprintf(ctx.pDetail->szText, FIXUP_DETAIL_CHARS - 1, pszFormat, args);
        ctx.pDetail->szText[FIXUP_DETAIL_CHARS - 1] = 0;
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

// The entry at byte off of the directory, off below its chain's bytes (the
// real pass: below its sectors' bytes plus one sector, all in its buffer).
// A dry run reads the window that holds it when the last one does not;
// nullptr when that read fails (the reason recorded).
uint8_t* EntryAt(FixupContext& ctx, DirLevel& dir, uint32_t off) {
    if (off < dir.cbWindowStart || off + DIR_ENTRY_BYTES > dir.cbWindowStart + dir.cbWindowFilled) {
        const uint32_t dwSector = off / ctx.dwBytesPerSec;
        const uint32_t dwLeft = dir.dwChainSectors - dwSector;
        const uint32_t dwRoom = dir.cbWindow / ctx.dwBytesPerSec;
        const uint32_t dwCount = dwLeft < dwRoom ? dwLeft : dwRoom;
        dir.cbWindowFilled = 0;
        if (IoFailed(DeviceRead(*ctx.pIo, dir.dwFirst + dwSector, dwCount, dir.pbWindow, dir.cbWindow))) {
            Fail(ctx, TEXT("***ERROR*** ReadSectors(%08lX,%04X,pBuffer,%04X) failed!\n"), dir.dwFirst + dwSector,
                 dwCount, dir.cbWindow);
            return nullptr;
        }
        dir.cbWindowStart = dwSector * ctx.dwBytesPerSec;
        dir.cbWindowFilled = dwCount * ctx.dwBytesPerSec;
    }
    return dir.pbWindow + (off - dir.cbWindowStart);
}

// Every entry from byte cbFrom to cbTo of a directory must be free: a FAT
// checker reads on past the end mark to the end of the directory, and (a
// dry run checks this too) through the rest of a folder's last cluster,
// which the real pass neither reads nor changes.
int CheckFreeAfterEnd(FixupContext& ctx, DirLevel& dir, uint32_t cbFrom, uint32_t cbTo) {
    for (uint32_t off = cbFrom; off + DIR_ENTRY_BYTES <= cbTo; off += DIR_ENTRY_BYTES) {
        const uint8_t* pEntry = EntryAt(ctx, dir, off);
        if (!pEntry) return -1;
        if (!IsFree(pEntry)) {
            return Fail(ctx, TEXT("***ERROR*** Directory entry at %08lX:%04X lies after the end of its directory!\n"),
                        dir.dwFirst, off);
        }
    }
    return 0;
}

// Claims the contiguous chain [dwFirst, dwFirst + dwChain), inside the FAT
// table, and lays it into the FAT when there is one: a cluster claimed
// before belongs to another entry.
int ClaimChain(FixupContext& ctx, const DirLevel& dir, uint32_t off, uint32_t dwFirst, uint32_t dwChain) {
    for (uint32_t k = 0; k < dwChain; ++k) {
        if (ctx.claimed.Test(dwFirst + k)) {
            return Fail(ctx, TEXT("***ERROR*** Directory entry at %08lX:%04X shares clusters with another entry!\n"),
                        dir.dwFirst, off);
        }
    }
    uint8_t* pbFat = ctx.pFat->pbEntries;
    for (uint32_t k = 0; k < dwChain; ++k) {
        ctx.claimed.Set(dwFirst + k);
        if (pbFat)
            LePut16(pbFat, 2 * (dwFirst + k), k + 1 < dwChain ? static_cast<uint16_t>(dwFirst + k + 1) : FAT_EOC);
    }
    return 0;
}

int FixupLevel(FixupContext& ctx, DirLevel& dir);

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
    // Paths on the unit are at most 260 characters, so real trees are far
    // shallower than this; the limit bounds the recursion on a damaged image.
    if (dir.nDepth >= FAT_MAX_FOLDER_DEPTH) {
        return Fail(ctx, TEXT("***ERROR*** Folder at cluster %04X lies more than %d folders deep!\n"), dwFirst,
                    FAT_MAX_FOLDER_DEPTH);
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

// The level's buffer: the real pass reads the directory whole, with one
// extra zero sector that ends the scan when every slot is in use; a dry run
// takes room for a window of its chain and reads it as the entries need.
int PrepareLevel(FixupContext& ctx, DirLevel& dir, std::unique_ptr<uint8_t[]>* ppBuffer) {
    const bool fRealPass = ctx.pIo->pfnWrite != nullptr;
    const uint32_t dwWindow = dir.dwChainSectors < DRY_RUN_WINDOW_SECTORS ? dir.dwChainSectors : DRY_RUN_WINDOW_SECTORS;
    dir.cbWindow = (fRealPass ? dir.dwSectors + 1 : dwWindow) * ctx.dwBytesPerSec;
    ppBuffer->reset(new (std::nothrow) uint8_t[dir.cbWindow]);
    if (!*ppBuffer) return Fail(ctx, TEXT("ZORUDOZU: DUROV: Fatal allocation error.\r\n"));
    dir.pbWindow = ppBuffer->get();
    if (!fRealPass) return 0;
    memset(dir.pbWindow, 0, dir.cbWindow);
    if (IoFailed(DeviceRead(*ctx.pIo, dir.dwFirst, dir.dwSectors, dir.pbWindow, dir.cbWindow))) {
        return Fail(ctx, TEXT("***ERROR*** ReadSectors(%08lX,%04X,pBuffer,%04X) failed!\n"), dir.dwFirst, dir.dwSectors,
                    dir.cbWindow);
    }
    dir.cbWindowFilled = dir.cbWindow;
    return 0;
}

// A folder's first two entries are its own "." and "..".
int CheckDotEntries(FixupContext& ctx, DirLevel& dir) {
    if (dir.wImageCluster == 0) return 0;
    const uint8_t* pEntry = EntryAt(ctx, dir, 0);
    if (!pEntry) return -1;
    bool fDots = IsDotEntry(pEntry, DOT_NAME, dir.wImageCluster);
    pEntry = EntryAt(ctx, dir, DIR_ENTRY_BYTES);
    if (!pEntry) return -1;
    fDots = fDots && IsDotEntry(pEntry, DOTDOT_NAME, dir.wParentCluster);
    if (fDots) return 0;
    return Fail(ctx, TEXT("***ERROR*** Folder at cluster %04X does not begin with its \".\" and \"..\" entries!\n"),
                dir.dwTargetCluster);
}

int FixupLevel(FixupContext& ctx, DirLevel& dir) {
    const bool fRealPass = ctx.pIo->pfnWrite != nullptr;
    std::unique_ptr<uint8_t[]> pBuffer;
    if (PrepareLevel(ctx, dir, &pBuffer) != 0) return -1;
    if (CheckDotEntries(ctx, dir) != 0) return -1;
    const uint32_t cbDir = dir.dwSectors * ctx.dwBytesPerSec;
    uint32_t off = 0;
    for (; off < cbDir; off += DIR_ENTRY_BYTES) {
        uint8_t* pEntry = EntryAt(ctx, dir, off);
        if (!pEntry) return -1;
        if (pEntry[DIR_Name] == DIR_END) break;
        if (ProcessEntry(ctx, dir, pEntry, off) != 0) return -1;
    }
    const uint32_t cbChecked = fRealPass ? cbDir : dir.dwChainSectors * ctx.dwBytesPerSec;
    if (CheckFreeAfterEnd(ctx, dir, off, cbChecked) != 0) return -1;
    const uint32_t cbBuffer = cbDir + ctx.dwBytesPerSec;
    if (fRealPass && IoFailed(DeviceWrite(*ctx.pIo, dir.dwFirst, dir.dwSectors, dir.pbWindow, cbBuffer))) {
        return Fail(ctx, TEXT("***ERROR*** WriteSectors(%08lX,%04X,pDirBuffer,%04X) failed!\n"), dir.dwFirst,
                    dir.dwSectors, cbBuffer);
    }
    return 0;
}

}  // namespace

int FixupDirectory(const SectorDevice& io, const FixupGeometry& geometry, FatTable* pFat, uint32_t dwDirFirst,
                   uint32_t dwDirSectors, FixupDetail* pDetail) {
    if (pDetail) pDetail->szText[0] = 0;
    const uint32_t dwImageSpc = geometry.pImagePbr[BPB_SecPerClus];
    const uint32_t dwNewSpc = geometry.pNewPbr[BPB_SecPerClus];
    const uint32_t dwBytesPerSec = LeGet16(geometry.pNewPbr, BPB_BytsPerSec);
    // Whole entries per sector: no entry straddles two sectors.
    if (dwNewSpc == 0 || dwImageSpc < dwNewSpc || dwBytesPerSec < DIR_ENTRY_BYTES ||
        dwBytesPerSec % DIR_ENTRY_BYTES != 0) {
        return -1;
    }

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
    // Cluster numbers stop below the bad-cluster mark.
    if (qwLimit > FAT_BAD_CLUSTER) qwLimit = FAT_BAD_CLUSTER;
    ctx.dwClusterLimit = static_cast<uint32_t>(qwLimit);
    ctx.dwContentSectors = geometry.dwContentSectors;
    if (!ctx.claimed.Allocate(ctx.dwClusterLimit)) {
        return Fail(ctx, TEXT("ZORUDOZU: DUROV: Fatal allocation error.\r\n"));
    }
    DirLevel root{dwDirFirst, dwDirSectors, dwDirSectors, 0, 0, 0, 0, nullptr, 0, 0, 0};
    return FixupLevel(ctx, root);
}
