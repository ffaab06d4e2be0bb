// Fuzz target "fat": the FAT16 engine on a disk of the input's bytes.
//
// The input is a disk from sector 0 (the MBR); sectors past its end read as
// zeros, up to 2^22 sectors (2 GiB), and fail beyond. What runs: OpenVolume;
// the tree check; a walk of the whole tree that names every entry, compares
// every path with the excluded folder's and reads every file through
// ReadChain; the IMAGE.INI settings search; and the folder exclusion with
// its put-back, writing into an overlay over the input. Promises checked:
// the open layout is consistent; a volume the tree check passes has every
// file's chain whole; a found setting is a terminated value of at most 64
// characters; an exclusion leaves a sound tree sound; and after the
// put-back every sector the exclusion wrote holds again what it held.
#include <cstring>
#include <map>
#include <vector>

#include "fat/fat_check.h"
#include "fat/fat_exclusion.h"
#include "fat/fat_volume.h"
#include "fat/fat_walker.h"
#include "fuzz/fuzz_support.h"
#include "ondisk/dir_entry.h"
#include "ondisk/fat_layout.h"
#include "ondisk/le.h"
#include "settings/image_ini.h"

namespace {

constexpr uint64_t VIRTUAL_SECTORS = 1ull << 22;
constexpr uint32_t MAX_FILE_CLUSTERS_READ = 64;  // per file: enough to follow chains, bounded time

// The disk: the input's bytes, zeros behind them, and the sectors written
// since (the overlay).
struct Disk {
    const uint8_t* pbData;
    size_t cbData;
    std::map<uint32_t, std::vector<uint8_t>> overlay;

    void Original(uint32_t dwSector, uint8_t* pOut) const {
        memset(pOut, 0, SECTOR_BYTES);
        const uint64_t qwFrom = static_cast<uint64_t>(dwSector) * SECTOR_BYTES;
        if (qwFrom < cbData) {
            const size_t cb = cbData - qwFrom < SECTOR_BYTES ? static_cast<size_t>(cbData - qwFrom) : SECTOR_BYTES;
            memcpy(pOut, pbData + qwFrom, cb);
        }
    }
};

int DiskRead(FatVolume* pVolume, uint32_t dwFirst, uint32_t dwCount, void* pBuffer, uint32_t cbBuffer) {
    const Disk* pDisk = static_cast<const Disk*>(pVolume->pDevice);
    if (static_cast<uint64_t>(dwCount) * SECTOR_BYTES > cbBuffer) return -1;
    if (static_cast<uint64_t>(dwFirst) + dwCount > VIRTUAL_SECTORS) return -1;
    for (uint32_t k = 0; k < dwCount; ++k) {
        uint8_t* pOut = static_cast<uint8_t*>(pBuffer) + static_cast<size_t>(k) * SECTOR_BYTES;
        auto it = pDisk->overlay.find(dwFirst + k);
        if (it != pDisk->overlay.end()) {
            memcpy(pOut, it->second.data(), SECTOR_BYTES);
        } else {
            pDisk->Original(dwFirst + k, pOut);
        }
    }
    return 0;
}

int DiskWrite(FatVolume* pVolume, uint32_t dwFirst, uint32_t dwCount, void* pBuffer, uint32_t cbBuffer) {
    Disk* pDisk = static_cast<Disk*>(pVolume->pDevice);
    if (static_cast<uint64_t>(dwCount) * SECTOR_BYTES > cbBuffer) return -1;
    if (static_cast<uint64_t>(dwFirst) + dwCount > VIRTUAL_SECTORS) return -1;
    for (uint32_t k = 0; k < dwCount; ++k) {
        const uint8_t* pIn = static_cast<const uint8_t*>(pBuffer) + static_cast<size_t>(k) * SECTOR_BYTES;
        pDisk->overlay[dwFirst + k].assign(pIn, pIn + SECTOR_BYTES);
    }
    return 0;
}

struct WalkState {
    bool fTreeSound = false;
    int nEntries = 0;
};

int ReadingVisitor(FatVolume* pVolume, char16_t* pszPath, void* pUser, uint8_t* pEntries, int nIndex, int nRun) {
    auto* pState = static_cast<WalkState*>(pUser);
    ++pState->nEntries;
    char16_t szName[FAT_NAME_CHARS];
    int nNameRun = 0;
    (void)GetEntryName(pEntries, nIndex, nIndex + nRun + 1, szName, &nNameRun);
    FUZZ_CHECK(nNameRun <= FAT_MAX_LONG_NAME_ENTRIES, "a long-name run has at most 20 entries");
    (void)ComparePath(szExcludedFolder, pszPath);
    const uint8_t* pEntry = pEntries + static_cast<size_t>(nIndex + nRun) * DIR_ENTRY_BYTES;
    const uint8_t bAttr = pEntry[DIR_Attr];
    // Items only, and no volume label: a label owns no data to read.
    if (!IsItemEntry(pEntry) || (bAttr & ATTR_VOLUME_ID)) return VISIT_CONTINUE;
    const uint16_t wFirst = LeGet16(pEntry, DIR_FstClusLO);
    if (bAttr & ATTR_DIRECTORY) return WalkDirectory(pVolume, pszPath, wFirst, pUser, ReadingVisitor);
    const uint64_t qwNeeded = (static_cast<uint64_t>(LeGet32(pEntry, DIR_FileSize)) + pVolume->dwBytesPerCluster - 1) /
                              pVolume->dwBytesPerCluster;
    const int nRead = static_cast<int>(qwNeeded < MAX_FILE_CLUSTERS_READ ? qwNeeded : MAX_FILE_CLUSTERS_READ);
    if (nRead == 0) return VISIT_CONTINUE;
    std::vector<uint8_t> buffer(static_cast<size_t>(nRead) * pVolume->dwBytesPerCluster);
    uint16_t wCluster = wFirst;
    const int nGot = ReadChain(pVolume, buffer.data(), &wCluster, nRead);
    if (pState->fTreeSound) FUZZ_CHECK(nGot == nRead, "a file of a sound tree reads as many clusters as it needs");
    return VISIT_CONTINUE;
}

void CheckLayout(const FatVolume& v) {
    FUZZ_CHECK(v.wBytesPerSector == 512 && v.wSectorsPerCluster >= 1 && v.wSectorsPerCluster <= 128,
               "an open volume has 512-byte sectors and a cluster size the engine serves");
    FUZZ_CHECK(v.wFatStart < v.wRootStart && v.wRootStart < v.wDataStart, "FAT, root and data follow one another");
    FUZZ_CHECK(v.dwClusterEnd <= FatEntryCount(&v) && v.dwClusterEnd <= FAT_BAD_CLUSTER,
               "no cluster lies past the FAT or the FAT16 range");
    FUZZ_CHECK(v.wClusterCount <= v.dwClusterEnd, "the allocator never hands out a cluster past the volume");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::InitialiseProcess();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pbData, size_t cbData) {
    Disk disk{pbData, cbData, {}};
    FatVolume volume;
    memset(&volume, 0, sizeof(volume));
    volume.pDevice = &disk;
    volume.pfnReadSectors = DiskRead;
    volume.pfnWriteSectors = DiskWrite;
    uint8_t mbr[SECTOR_BYTES];
    uint8_t bootSector[SECTOR_BYTES];
    if (OpenVolume(&volume, mbr, bootSector) != 0) {
        ReleaseVolume(&volume);
        return 0;
    }
    CheckLayout(volume);

    WalkState state;
    uint32_t dwInUse = 0;
    state.fTreeSound = CheckVolumeTree(&volume, &dwInUse) == 0;
    char16_t szPath[FAT_PATH_CHARS] = {0};
    const int nWalk = WalkDirectory(&volume, szPath, 0, &state, ReadingVisitor);
    FUZZ_CHECK(nWalk == IO_ERROR || nWalk == IO_DAMAGED || nWalk == IO_NO_MEMORY || nWalk == IO_TOO_DEEP ||
                   (nWalk >= 0 && nWalk <= WALK_STOPPED),
               "a walk returns 0, 1, 2 or the cause of its failure");
    FUZZ_CHECK(szPath[0] == 0, "a walk leaves the path as it was given");

    char szSetting[BIOS_LIST_RESULT_BYTES];
    memset(szSetting, 0, sizeof(szSetting));
    if (FindBiosListSetting(&volume, szSetting) == SETTING_FOUND) {
        FUZZ_CHECK(strnlen(szSetting, sizeof(szSetting)) < INI_FIELD_BYTES, "a setting holds at most 64 characters");
    }

    FolderExclusion exclusion;
    const int nBegin = BeginFolderExclusion(&volume, &exclusion);
    if (nBegin == 0 && state.fTreeSound) {
        uint32_t dwLeft = 0;
        FUZZ_CHECK(CheckVolumeTree(&volume, &dwLeft) == 0, "a sound tree stays sound with the folder excluded");
        FUZZ_CHECK(dwLeft <= dwInUse, "the exclusion frees clusters, it takes none");
    }
    FUZZ_CHECK(EndFolderExclusion(&volume, &exclusion) == 0, "the put-back onto a disk that takes every write works");
    uint8_t original[SECTOR_BYTES];
    for (const auto& [dwSector, bytes] : disk.overlay) {
        disk.Original(dwSector, original);
        FUZZ_CHECK(memcmp(original, bytes.data(), SECTOR_BYTES) == 0,
                   "after the put-back every sector the exclusion wrote holds what it held");
    }
    ReleaseVolume(&volume);
    return 0;
}
