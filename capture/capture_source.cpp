#include "capture/capture_source.h"

#include <new>

#include "capture/date_stamp.h"
#include "fat/fat_exclusion.h"
#include "fat/fat_walker.h"
#include "ondisk/fat_layout.h"
#include "ondisk/le.h"

namespace {

// Room for directory clusters the exclusion marks beyond those counted
// before the volume went off line (the OS may have added some since).
constexpr uint32_t SPARE_FOLDER_CLUSTERS = 16;

// Counts the clusters of every folder chain inside the target (itself
// included): the directory clusters its exclusion will mark.
struct FolderCount {
    const char16_t* pszTarget;
    uint64_t qwClusters = 0;
};

int CountFoldersVisitor(FatVolume* pVolume, char16_t* pszPath, void* pUser, uint8_t* pEntries, int nIndex, int nRun) {
    auto* pCount = static_cast<FolderCount*>(pUser);
    const uint8_t* pShort = pEntries + static_cast<size_t>(nIndex + nRun) * DIR_ENTRY_BYTES;
    if (!IsItemEntry(pShort) || !(pShort[DIR_Attr] & ATTR_DIRECTORY)) return VISIT_CONTINUE;
    const int nRelation = ComparePath(pCount->pszTarget, pszPath);
    if (nRelation != PATH_SAME && nRelation != PATH_BELOW) return VISIT_CONTINUE;
    const uint16_t wFirst = LeGet16(pShort, DIR_FstClusLO);
    const int32_t nChain = CountChain(pVolume, wFirst);
    if (nChain < 0) return nChain;
    pCount->qwClusters += static_cast<uint32_t>(nChain);
    return WalkDirectory(pVolume, pszPath, wFirst, pUser, CountFoldersVisitor);
}

}  // namespace

bool ReserveSourceOverlay(FatVolume* pVolume, SourceOverlay* pSource) {
    FolderCount count{szExcludedFolder};
    char16_t szPath[FAT_PATH_CHARS] = {0};
    // A tree that cannot be walked now is refused by the exclusion later,
    // when the folder is there; the room reserved then does not matter.
    (void)WalkDirectory(pVolume, szPath, 0, &count, CountFoldersVisitor);
    const uint64_t qwClusters = 1 + 2 * count.qwClusters + SPARE_FOLDER_CLUSTERS;
    const uint64_t qwSectors =
        2ull * pVolume->wFatSectors + pVolume->wRootSectors + qwClusters * pVolume->wSectorsPerCluster;
    if (qwSectors > UINT32_MAX / SECTOR_BYTES) return false;
    pSource->pCluster.reset(new (std::nothrow) uint8_t[pVolume->dwBytesPerCluster]);
    return pSource->pCluster && OverlayReserve(&pSource->overlay, static_cast<uint32_t>(qwSectors));
}

SourceChangeFailure ChangeCaptureSource(FatVolume* pVolume, SourceOverlay* pSource, const SYSTEMTIME& now) {
    InstallOverlay(pVolume, &pSource->overlay);
    if (WriteModDate(pVolume, now, pSource->pCluster.get()) < 0) return SOURCE_STAMP_FAILED;
    try {
        FolderExclusion exclusion;
        if (BeginFolderExclusion(pVolume, &exclusion) != IO_OK) return SOURCE_EXCLUSION_FAILED;
    } catch (const std::bad_alloc&) {
        // The plan's memory: a failure like any other, never the end of the
        // process while the unit's volume is off line.
        return SOURCE_EXCLUSION_FAILED;
    }
    return SOURCE_CHANGED;
}
