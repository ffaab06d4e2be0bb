#include "fat/fat_exclusion.h"

#include <cstring>
#include <new>

#include "fat/cluster_bitmap.h"
#include "fat/fat_check.h"
#include "fat/fat_walker.h"
#include "ondisk/fat_layout.h"
#include "ondisk/le.h"

const char16_t szExcludedFolder[] = u"\\Documents and Settings";

namespace {

// The removal worked out in memory: the root directory and the FAT as they
// will be, and the directory clusters planned so far.
struct RemovalPlan {
    FatVolume* pVolume;
    FolderExclusion* pExclusion;
    const char16_t* pszTarget;
    std::vector<uint8_t> root;
    std::vector<uint16_t> fat;
    ClusterBitmap dirPlanned;      // by cluster: its node exists
    std::vector<uint8_t> cluster;  // the folder cluster being planned; read again after a folder inside it
};

bool IsOneComponentBelowRoot(const char16_t* pszTarget) {
    if (pszTarget[0] != u'\\' || pszTarget[1] == 0) return false;
    for (const char16_t* p = pszTarget + 1; *p; ++p) {
        if (*p == u'\\') return false;
    }
    return true;
}

int PlanReleaseChain(RemovalPlan& plan, uint16_t wFirst, bool fFolder, int nDepth);

// Saves and plans the marking of every entry of folder cluster c, the
// folders inside first. The plan's one cluster buffer is read again after
// each folder inside, so that memory does not grow with the depth.
int PlanFolderCluster(RemovalPlan& plan, uint32_t c, int nDepth) {
    FatVolume* pVolume = plan.pVolume;
    const uint16_t wCluster = static_cast<uint16_t>(c);
    int nRead = ReadCluster(pVolume, wCluster, plan.cluster.data(), pVolume->dwBytesPerCluster);
    if (nRead != IO_OK) return nRead;
    SavedDirNode node;
    node.dwCluster = c;
    node.firstBytes.assign(pVolume->wEntriesPerCluster, 0);
    for (uint32_t k = 0; k < pVolume->wEntriesPerCluster; ++k) {
        const uint8_t* pEntry = plan.cluster.data() + static_cast<size_t>(k) * DIR_ENTRY_BYTES;
        if (pEntry[DIR_Name] == DIR_END) break;
        node.firstBytes[k] = pEntry[DIR_Name];
        if (!IsItemEntry(pEntry)) continue;
        const bool fSubfolder = (pEntry[DIR_Attr] & ATTR_DIRECTORY) != 0;
        const int nResult = PlanReleaseChain(plan, LeGet16(pEntry, DIR_FstClusLO), fSubfolder, nDepth + 1);
        if (nResult != IO_OK) return nResult;
        if (fSubfolder) nRead = ReadCluster(pVolume, wCluster, plan.cluster.data(), pVolume->dwBytesPerCluster);
        if (nRead != IO_OK) return nRead;
    }
    plan.pExclusion->nodes.push_back(std::move(node));
    return IO_OK;
}

// Frees the chain from wFirst in the planned FAT; for a folder, saves and
// plans the marking of every entry of each of its clusters, the folders
// inside first. Every cluster is checked against the volume; a folder
// cluster met again is planned once; depth is bounded. IO_DAMAGED on
// damage, IO_TOO_DEEP past the depth limit, a read's code when it fails.
int PlanReleaseChain(RemovalPlan& plan, uint16_t wFirst, bool fFolder, int nDepth) {
    FatVolume* pVolume = plan.pVolume;
    if (nDepth > FAT_MAX_FOLDER_DEPTH) return IO_TOO_DEEP;
    uint32_t c = wFirst;
    while (c >= FAT_FIRST_CLUSTER && c < FAT_EOC_MIN) {
        if (!IsDataCluster(pVolume, c)) return IO_DAMAGED;
        if (fFolder) {
            if (!plan.dirPlanned.TestAndSet(c)) break;
            const int nPlanned = PlanFolderCluster(plan, c, nDepth);
            if (nPlanned != IO_OK) return nPlanned;
        }
        const uint16_t wNext = plan.fat[c];
        plan.fat[c] = FAT_FREE;
        if (wNext == FAT_FREE) break;  // the rest of the chain is freed already
        c = wNext;
    }
    return IO_OK;
}

// Marks every root item that is the target, and plans the release of all
// it holds.
int PlanVisitor(FatVolume*, char16_t* pszPath, void* pUser, uint8_t* pEntries, int nIndex, int nRun) {
    auto* pPlan = static_cast<RemovalPlan*>(pUser);
    uint8_t* pShort = pEntries + static_cast<size_t>(nIndex + nRun) * DIR_ENTRY_BYTES;
    if (!IsItemEntry(pShort) || ComparePath(pPlan->pszTarget, pszPath) != PATH_SAME) return VISIT_CONTINUE;
    pPlan->pExclusion->fFound = true;
    SavedDirNode& rootNode = pPlan->pExclusion->nodes.front();
    for (int k = nRun; k >= 0; --k) {
        uint8_t* pEntry = pEntries + static_cast<size_t>(nIndex + k) * DIR_ENTRY_BYTES;
        rootNode.firstBytes[static_cast<size_t>(nIndex + k)] = pEntry[DIR_Name];
        pEntry[DIR_Name] = DIR_DELETED;
    }
    const int nResult =
        PlanReleaseChain(*pPlan, LeGet16(pShort, DIR_FstClusLO), (pShort[DIR_Attr] & ATTR_DIRECTORY) != 0, 1);
    return nResult != IO_OK ? nResult : VISIT_REMOVED;
}

// The put-back tries each transfer a few times: a disk that failed once
// may well take the next attempt, and every attempt that works keeps the
// unit as it was.
constexpr int PUT_BACK_ATTEMPTS = 3;

template <class Transfer>
bool WithRetries(Transfer transfer) {
    for (int n = 0; n < PUT_BACK_ATTEMPTS; ++n) {
        if (transfer() == 0) return true;
    }
    return false;
}

uint32_t FatCopy2Start(const FatVolume* pVolume) {
    return static_cast<uint32_t>(pVolume->wFatStart) + pVolume->wFatSectors;
}

// FAT 1 from the in-memory FAT, FAT 2 as it was saved. A write's code when
// it fails.
int PutBackFats(FatVolume* pVolume, const FolderExclusion& exclusion) {
    const uint32_t cbFat = FatEntryCount(pVolume) * static_cast<uint32_t>(sizeof(uint16_t));
    if (!exclusion.pSavedFat2) return WriteFatCopies(pVolume);
    const int nResult = WriteFatCopies(pVolume, 1);
    if (nResult != IO_OK) return nResult;
    return pVolume->pfnWriteSectors(pVolume, FatCopy2Start(pVolume), pVolume->wFatSectors, exclusion.pSavedFat2.get(),
                                    cbFat) < 0
               ? IO_ERROR
               : IO_OK;
}

// Writes the planned changes in order: folder clusters, root, FAT 1, FAT 2.
int ApplyPlan(RemovalPlan& plan) {
    FatVolume* pVolume = plan.pVolume;
    FolderExclusion* pExclusion = plan.pExclusion;
    std::vector<uint8_t> cluster(pVolume->dwBytesPerCluster);
    for (SavedDirNode& node : pExclusion->nodes) {
        if (node.dwCluster == 0) continue;
        const uint16_t wCluster = static_cast<uint16_t>(node.dwCluster);
        int nResult = ReadCluster(pVolume, wCluster, cluster.data(), pVolume->dwBytesPerCluster);
        if (nResult != IO_OK) return nResult;
        for (size_t k = 0; k < node.firstBytes.size(); ++k) {
            if (node.firstBytes[k] == 0) continue;
            // The disk is off line: a cluster can only hold what the plan read.
            if (cluster[k * DIR_ENTRY_BYTES] != node.firstBytes[k]) return IO_DAMAGED;
            cluster[k * DIR_ENTRY_BYTES] = DIR_DELETED;
        }
        node.fWritten = true;
        nResult = WriteCluster(pVolume, wCluster, cluster.data(), pVolume->dwBytesPerCluster);
        if (nResult != IO_OK) return nResult;
    }
    memcpy(pVolume->pRootDir, plan.root.data(), plan.root.size());
    pExclusion->fRootWritten = true;
    const int nResult = WriteRootDirectory(pVolume);
    if (nResult != IO_OK) return nResult;
    memcpy(pVolume->pFat, plan.fat.data(), plan.fat.size() * sizeof(uint16_t));
    pExclusion->fFatWritten = true;
    return WriteFatCopies(pVolume);
}

}  // namespace

int BeginFolderExclusion(FatVolume* pVolume, FolderExclusion* pExclusion, const char16_t* pszTarget) {
    *pExclusion = FolderExclusion();
    if (!IsOneComponentBelowRoot(pszTarget) || pVolume->pFat == nullptr || pVolume->pRootDir == nullptr) {
        return IO_ERROR;
    }
    const size_t cFat = FatEntryCount(pVolume);
    const size_t cbRoot = static_cast<size_t>(pVolume->wRootSectors) * pVolume->wBytesPerSector;
    pExclusion->pSavedFat.reset(new (std::nothrow) uint16_t[cFat]);
    pExclusion->pSavedRootDir.reset(new (std::nothrow) uint8_t[cbRoot]);
    if (!pExclusion->pSavedFat || !pExclusion->pSavedRootDir) return IO_NO_MEMORY;
    memcpy(pExclusion->pSavedFat.get(), pVolume->pFat, cFat * sizeof(uint16_t));
    memcpy(pExclusion->pSavedRootDir.get(), pVolume->pRootDir, cbRoot);

    RemovalPlan plan{pVolume, pExclusion, pszTarget, {}, {}, {}, {}};
    plan.cluster.resize(pVolume->dwBytesPerCluster);
    plan.root.assign(pVolume->pRootDir, pVolume->pRootDir + cbRoot);
    plan.fat.assign(pVolume->pFat, pVolume->pFat + cFat);
    if (!plan.dirPlanned.Allocate(pVolume->dwClusterEnd)) return IO_NO_MEMORY;
    SavedDirNode rootNode;
    rootNode.firstBytes.assign(pVolume->wRootEntries, 0);
    pExclusion->nodes.push_back(std::move(rootNode));

    char16_t szPath[FAT_PATH_CHARS] = {0};
    int nResult = WalkEntries(pVolume, szPath, plan.root.data(), pVolume->wRootEntries, &plan, nullptr, PlanVisitor);
    if (nResult < 0) return nResult;
    if (!pExclusion->fFound) {
        pExclusion->nodes.clear();
        return IO_OK;
    }
    // Freeing chains on a volume whose chains are shared would free clusters
    // that items outside the folder still use.
    uint32_t dwInUse = 0;
    nResult = CheckVolumeTree(pVolume, &dwInUse);
    if (nResult != IO_OK) return nResult;
    // Both FATs are written from FAT 1; FAT 2 is kept as the disk holds it,
    // so that the put-back leaves it as it was even where it differs.
    const uint32_t cbFat = static_cast<uint32_t>(cFat * sizeof(uint16_t));
    pExclusion->pSavedFat2.reset(new (std::nothrow) uint8_t[cbFat]);
    if (!pExclusion->pSavedFat2) return IO_NO_MEMORY;
    if (pVolume->pfnReadSectors(pVolume, FatCopy2Start(pVolume), pVolume->wFatSectors, pExclusion->pSavedFat2.get(),
                                cbFat) < 0) {
        return IO_ERROR;
    }
    return ApplyPlan(plan);
}

int EndFolderExclusion(FatVolume* pVolume, FolderExclusion* pExclusion) {
    int nResult = 0;
    if (pExclusion->pSavedFat && pExclusion->pSavedRootDir && pVolume->pFat && pVolume->pRootDir) {
        memcpy(pVolume->pFat, pExclusion->pSavedFat.get(), FatEntryCount(pVolume) * sizeof(uint16_t));
        memcpy(pVolume->pRootDir, pExclusion->pSavedRootDir.get(),
               static_cast<size_t>(pVolume->wRootSectors) * pVolume->wBytesPerSector);
        if (pExclusion->fRootWritten && !WithRetries([&] { return WriteRootDirectory(pVolume); })) nResult = IO_ERROR;
        if (pExclusion->fFatWritten && !WithRetries([&] { return PutBackFats(pVolume, *pExclusion); })) {
            nResult = IO_ERROR;
        }
    }
    std::vector<uint8_t> cluster(pVolume->dwBytesPerCluster);
    for (const SavedDirNode& node : pExclusion->nodes) {
        if (node.dwCluster == 0 || !node.fWritten) continue;
        const uint16_t wCluster = static_cast<uint16_t>(node.dwCluster);
        if (!WithRetries([&] { return ReadCluster(pVolume, wCluster, cluster.data(), pVolume->dwBytesPerCluster); })) {
            nResult = IO_ERROR;
            continue;
        }
        for (size_t k = 0; k < node.firstBytes.size(); ++k) {
            if (node.firstBytes[k] != 0) cluster[k * DIR_ENTRY_BYTES] = node.firstBytes[k];
        }
        if (!WithRetries([&] { return WriteCluster(pVolume, wCluster, cluster.data(), pVolume->dwBytesPerCluster); })) {
            nResult = IO_ERROR;
        }
    }
    *pExclusion = FolderExclusion();
    return nResult;
}
