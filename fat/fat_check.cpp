#include "fat/fat_check.h"

#include "fat/cluster_bitmap.h"
#include "fat/fat_walker.h"
#include "ondisk/dir_entry.h"
#include "ondisk/fat_layout.h"
#include "ondisk/le.h"

namespace {

struct TreeCheck {
    ClusterBitmap claimed;
    uint64_t qwClusters = 0;
};

// Claims the nClusters clusters of the chain from wFirst; false when one of
// them belongs to another item already.
bool ClaimChain(const FatVolume* pVolume, TreeCheck* pCheck, uint16_t wFirst, int32_t nClusters) {
    uint32_t c = wFirst;
    for (int32_t k = 0; k < nClusters; ++k) {
        if (!pCheck->claimed.TestAndSet(c)) return false;
        c = FatEntry(pVolume, c);
    }
    return true;
}

int CheckVisitor(FatVolume* pVolume, char16_t* pszPath, void* pUser, uint8_t* pEntries, int nIndex, int nRun) {
    auto* pCheck = static_cast<TreeCheck*>(pUser);
    const uint8_t* pEntry = pEntries + static_cast<size_t>(nIndex + nRun) * DIR_ENTRY_BYTES;
    if (!IsItemEntry(pEntry)) return VISIT_CONTINUE;
    // What the restore would refuse in the image is damage here. An empty
    // file that keeps a chain is not (fsck.fat calls the chain longer than
    // the file; the file reads as empty): its chain is checked and claimed
    // as any file's, and the capture, which lays every file by its size,
    // gives its entry in the image no cluster.
    const DirEntryKind kind = ClassifyItemEntry(pEntry);
    if (!IsSoundEntryKind(kind)) return IO_DAMAGED;
    if (kind == ENTRY_LABEL) return VISIT_CONTINUE;
    const uint16_t wFirst = LeGet16(pEntry, DIR_FstClusLO);
    const uint32_t dwSize = LeGet32(pEntry, DIR_FileSize);
    const int32_t nChain = CountChain(pVolume, wFirst);
    if (nChain < 0) return IO_DAMAGED;
    if (kind == ENTRY_FOLDER) {
        if (nChain == 0 || !ClaimChain(pVolume, pCheck, wFirst, nChain)) return IO_DAMAGED;
        pCheck->qwClusters += static_cast<uint32_t>(nChain);
        return WalkDirectory(pVolume, pszPath, wFirst, pUser, CheckVisitor);
    }
    const uint64_t qwNeeded =
        (static_cast<uint64_t>(dwSize) + pVolume->dwBytesPerCluster - 1) / pVolume->dwBytesPerCluster;
    if (static_cast<uint64_t>(nChain) < qwNeeded || !ClaimChain(pVolume, pCheck, wFirst, nChain)) {
        return IO_DAMAGED;
    }
    pCheck->qwClusters += qwNeeded;
    return VISIT_CONTINUE;
}

}  // namespace

int CheckVolumeTree(FatVolume* pVolume, uint32_t* pdwClusters) {
    TreeCheck check;
    if (!check.claimed.Allocate(pVolume->dwClusterEnd)) return IO_NO_MEMORY;
    char16_t szPath[FAT_PATH_CHARS] = {0};
    const int nResult = WalkDirectory(pVolume, szPath, 0, &check, CheckVisitor);
    if (nResult < 0) return nResult;
    *pdwClusters = static_cast<uint32_t>(check.qwClusters);
    return IO_OK;
}
