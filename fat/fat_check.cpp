#include "fat/fat_check.h"

#include <vector>

#include "fat/fat_walker.h"
#include "ondisk/fat_layout.h"
#include "ondisk/le.h"

namespace {

struct TreeCheck {
    std::vector<bool> claimed;  // by cluster number
    uint64_t qwClusters = 0;
};

// Claims the nClusters clusters of the chain from wFirst; false when one of
// them belongs to another item already.
bool ClaimChain(const FatVolume* pVolume, TreeCheck* pCheck, uint16_t wFirst, int32_t nClusters) {
    uint32_t c = wFirst;
    for (int32_t k = 0; k < nClusters; ++k) {
        if (pCheck->claimed[c]) return false;
        pCheck->claimed[c] = true;
        c = FatEntry(pVolume, c);
    }
    return true;
}

int CheckVisitor(FatVolume* pVolume, char16_t* pszPath, void* pUser, uint8_t* pEntries, int nIndex, int nRun) {
    auto* pCheck = static_cast<TreeCheck*>(pUser);
    const uint8_t* pEntry = pEntries + static_cast<size_t>(nIndex + nRun) * DIR_ENTRY_BYTES;
    const uint8_t b0 = pEntry[DIR_Name];
    const uint8_t bAttr = pEntry[DIR_Attr];
    if (b0 == DIR_END || b0 == DIR_DOT || b0 == DIR_DELETED || bAttr == ATTR_LONG_NAME || bAttr == ATTR_LABEL_ARCHIVE) {
        return VISIT_CONTINUE;
    }
    const uint16_t wFirst = LeGet16(pEntry, DIR_FstClusLO);
    const uint32_t dwSize = LeGet32(pEntry, DIR_FileSize);
    if ((bAttr & ATTR_VOLUME_ID) && !(bAttr & ATTR_DIRECTORY)) {
        return wFirst == 0 && dwSize == 0 ? VISIT_CONTINUE : VISIT_FAILED;
    }
    const int32_t nChain = CountChain(pVolume, wFirst);
    if (nChain < 0) return VISIT_FAILED;
    if (bAttr & ATTR_DIRECTORY) {
        if (nChain == 0 || !ClaimChain(pVolume, pCheck, wFirst, nChain)) return VISIT_FAILED;
        pCheck->qwClusters += static_cast<uint32_t>(nChain);
        return WalkDirectory(pVolume, pszPath, wFirst, pUser, CheckVisitor);
    }
    const uint64_t qwNeeded =
        (static_cast<uint64_t>(dwSize) + pVolume->dwBytesPerCluster - 1) / pVolume->dwBytesPerCluster;
    if (static_cast<uint64_t>(nChain) < qwNeeded || !ClaimChain(pVolume, pCheck, wFirst, nChain)) {
        return VISIT_FAILED;
    }
    pCheck->qwClusters += qwNeeded;
    return VISIT_CONTINUE;
}

}  // namespace

int CheckVolumeTree(FatVolume* pVolume, uint32_t* pdwClusters) {
    TreeCheck check;
    check.claimed.assign(pVolume->dwClusterEnd, false);
    char16_t szPath[FAT_PATH_CHARS] = {0};
    if (WalkDirectory(pVolume, szPath, 0, &check, CheckVisitor) < 0) return -1;
    *pdwClusters = static_cast<uint32_t>(check.qwClusters);
    return 0;
}
