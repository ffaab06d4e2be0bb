#include "restore/fixup.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "image/fat_layout.h"
#include "image/le.h"

namespace {

// A FAT directory holds at most 65,536 entries; a larger size field can
// only come from a damaged image.
constexpr uint32_t MAX_DIRECTORY_BYTES = 65536u * DIR_ENTRY_BYTES;
// Paths on the unit are at most 260 characters, so real trees are far
// shallower than this; the limit keeps a damaged image from exhausting the
// stack.
constexpr int MAX_FOLDER_DEPTH = 512;

struct FixupContext {
    const SectorIo* pIo;
    FatTable* pFat;
    uint32_t dwDataStart;              // absolute sector of target cluster 2
    uint32_t dwRatio;                  // image clusters to target clusters: s_img / s_new
    uint32_t dwSecPerClus;             // s_new
    uint32_t dwBytesPerSec;            // target bytes per sector
    uint32_t dwClusterBytes;           // s_new * bytes per sector
    uint32_t dwClusterLimit;           // first cluster number past both the FAT table and the data area
    uint32_t dwContentSectors;         // sectors from dwDataStart that hold data
    std::vector<bool> visitedFolders;  // target first clusters of the folders already entered
};

// Target first cluster of image cluster c, or 0 when c cannot name a data
// cluster of the target (below 2, or beyond the FAT16 range after scaling).
uint32_t ScaleCluster(const FixupContext& ctx, uint16_t wImageCluster) {
    if (wImageCluster < 2) return 0;
    uint64_t qwTarget = static_cast<uint64_t>(ctx.dwRatio) * (wImageCluster - 2u) + 2u;
    if (qwTarget >= ctx.dwClusterLimit) return 0;
    return static_cast<uint32_t>(qwTarget);
}

int FixupLevel(FixupContext& ctx, uint32_t dwDirFirst, uint32_t dwDirSectors, int nDepth) {
    const uint32_t cbDir = dwDirSectors * ctx.dwBytesPerSec;
    // One extra zero sector ends the scan when every slot is in use.
    const uint32_t cbBuffer = cbDir + ctx.dwBytesPerSec;
    std::unique_ptr<uint8_t[]> pBuffer(new (std::nothrow) uint8_t[cbBuffer]);
    if (!pBuffer) {
        printf("ZORUDOZU: DUROV: Fatal allocation error.\r\n");
        return -1;
    }
    memset(pBuffer.get(), 0, cbBuffer);
    uint8_t* pDir = pBuffer.get();

    if (!ctx.pIo->pfnRead(ctx.pIo->pContext, dwDirFirst, dwDirSectors, pDir, cbBuffer)) {
        wprintf(u"***ERROR*** ReadSectors(%08lX,%04X,pBuffer,%04X) failed!\n", dwDirFirst, dwDirSectors, cbBuffer);
        return -1;
    }

    for (uint32_t off = 0; off + DIR_ENTRY_BYTES <= cbBuffer; off += DIR_ENTRY_BYTES) {
        uint8_t* pEntry = pDir + off;
        const uint8_t bFirst = pEntry[DIR_Name];
        if (bFirst == DIR_END) break;
        const uint8_t bAttr = pEntry[DIR_Attr];
        const uint16_t wCluster = LeGet16(pEntry, DIR_FstClusLO);
        if (bFirst == DIR_DELETED || bAttr == ATTR_LONG_NAME || wCluster == 0) continue;

        const uint32_t dwFirst = ScaleCluster(ctx, wCluster);
        if (dwFirst == 0) {
            wprintf(u"***ERROR*** Directory entry at %08lX:%04X names cluster %04X outside the volume!\n", dwDirFirst,
                    off, static_cast<UINT>(wCluster));
            return -1;
        }
        LePut16(pEntry, DIR_FstClusLO, static_cast<uint16_t>(dwFirst));
        // "." and ".." are renumbered but own no chain.
        if (bFirst == DIR_DOT) continue;

        const uint32_t dwSize = LeGet32(pEntry, DIR_FileSize);
        const uint32_t dwClusters =
            static_cast<uint32_t>((static_cast<uint64_t>(dwSize) + ctx.dwClusterBytes - 1) / ctx.dwClusterBytes);
        const uint32_t dwChain = dwClusters < 1 ? 1 : dwClusters;
        if (static_cast<uint64_t>(dwFirst) + dwChain > ctx.dwClusterLimit) {
            wprintf(u"***ERROR*** Directory entry at %08lX:%04X runs past the end of the volume!\n", dwDirFirst, off);
            return -1;
        }
        // The entry's bytes must be there to be restored.
        const uint64_t qwEnd = static_cast<uint64_t>(dwFirst - 2) * ctx.dwSecPerClus +
                               (static_cast<uint64_t>(dwSize) + ctx.dwBytesPerSec - 1) / ctx.dwBytesPerSec;
        if (qwEnd > ctx.dwContentSectors) {
            wprintf(u"***ERROR*** Directory entry at %08lX:%04X holds more data than the image!\n", dwDirFirst, off);
            return -1;
        }
        uint8_t* pbFat = ctx.pFat->pbEntries;
        for (uint32_t k = 0; k + 1 < dwChain; ++k) {
            LePut16(pbFat, 2 * (dwFirst + k), static_cast<uint16_t>(dwFirst + k + 1));
        }
        LePut16(pbFat, 2 * (dwFirst + dwChain - 1), FAT_EOC);

        if ((bAttr & ATTR_DIRECTORY) && dwSize != 0) {
            if (dwSize > MAX_DIRECTORY_BYTES || nDepth >= MAX_FOLDER_DEPTH || ctx.visitedFolders[dwFirst]) {
                // A folder met a second time leads back up the tree (or is
                // shared between two folders): entering it would renumber
                // its entries twice or never end.
                wprintf(u"***ERROR*** Folder at cluster %04X is not a proper subtree!\n", dwFirst);
                return -1;
            }
            ctx.visitedFolders[dwFirst] = true;
            LePut32(pEntry, DIR_FileSize, 0);
            const uint32_t dwSubFirst = ctx.dwDataStart + (dwFirst - 2) * ctx.dwSecPerClus;
            const uint32_t dwSubSectors = (dwSize + ctx.dwBytesPerSec - 1) / ctx.dwBytesPerSec;
            if (FixupLevel(ctx, dwSubFirst, dwSubSectors, nDepth + 1) != 0) return -1;
        }
    }

    if (ctx.pIo->pfnWrite && !ctx.pIo->pfnWrite(ctx.pIo->pContext, dwDirFirst, dwDirSectors, pDir, cbBuffer)) {
        wprintf(u"***ERROR*** WriteSectors(%08lX,%04X,pDirBuffer,%04X) failed!\n", dwDirFirst, dwDirSectors, cbBuffer);
        return -1;
    }
    return 0;
}

}  // namespace

int FixupDirectory(const SectorIo& io, const FixupGeometry& geometry, FatTable* pFat, uint32_t dwDirFirst,
                   uint32_t dwDirSectors) {
    const uint32_t dwImageSpc = geometry.pImagePbr[BPB_SecPerClus];
    const uint32_t dwNewSpc = geometry.pNewPbr[BPB_SecPerClus];
    const uint32_t dwBytesPerSec = LeGet16(geometry.pNewPbr, BPB_BytsPerSec);
    if (dwNewSpc == 0 || dwImageSpc < dwNewSpc || dwBytesPerSec < DIR_ENTRY_BYTES) return -1;

    FixupContext ctx{};
    ctx.pIo = &io;
    ctx.pFat = pFat;
    ctx.dwDataStart = geometry.dwDataStart;
    ctx.dwRatio = dwImageSpc / dwNewSpc;
    ctx.dwSecPerClus = dwNewSpc;
    ctx.dwBytesPerSec = dwBytesPerSec;
    ctx.dwClusterBytes = dwNewSpc * dwBytesPerSec;
    // Clusters the data area holds, plus the two reserved FAT entries; FAT16
    // cluster numbers stop below the bad-cluster mark 0xFFF7.
    constexpr uint32_t FAT16_CLUSTER_NUMBER_END = 0xFFF7;
    uint64_t qwLimit = static_cast<uint64_t>(geometry.dwDataSectors / dwNewSpc) + 2;
    if (qwLimit > pFat->cEntries) qwLimit = pFat->cEntries;
    if (qwLimit > FAT16_CLUSTER_NUMBER_END) qwLimit = FAT16_CLUSTER_NUMBER_END;
    ctx.dwClusterLimit = static_cast<uint32_t>(qwLimit);
    ctx.dwContentSectors = geometry.dwContentSectors;
    ctx.visitedFolders.assign(ctx.dwClusterLimit, false);
    return FixupLevel(ctx, dwDirFirst, dwDirSectors, 0);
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
    return FixupDirectory(io, geometry, pFat, dwDirFirst, dwDirSectors);
}
