#include "fat/fat_volume.h"

#include <bit>
#include <cstdlib>
#include <cstring>

#include "ondisk/fat_layout.h"
#include "ondisk/le.h"

namespace {

constexpr uint32_t U16_LIMIT = 0x10000;

bool IsPowerOfTwo(uint32_t v) { return v != 0 && (v & (v - 1)) == 0; }

// The in-memory FAT holds host-order entries; on disk they are
// little-endian. On a little-endian host both are the same bytes.
void SwapFatOrder(FatVolume* pVolume) {
    if constexpr (std::endian::native != std::endian::little) {
        uint8_t* pb = reinterpret_cast<uint8_t*>(pVolume->pFat);
        const uint32_t n = FatEntryCount(pVolume);
        for (uint32_t i = 0; i < n; ++i) pVolume->pFat[i] = LeGet16(pb, 2 * i);
    }
}

// A sector callback's result: 0, or its failure code (IO_ERROR when it gave
// none of ours).
int TransferResult(int nResult) {
    if (nResult >= 0) return IO_OK;
    return nResult >= IO_FULL ? nResult : IO_ERROR;
}

int ReadSectors(FatVolume* pVolume, uint32_t dwFirst, uint32_t dwCount, void* pBuffer, uint32_t cbBuffer) {
    return TransferResult(pVolume->pfnReadSectors(pVolume, dwFirst, dwCount, pBuffer, cbBuffer));
}

// The boot record's numbers, once checked: what every layout is made from.
struct BootRecordFields {
    uint32_t dwSpc;
    uint32_t dwReserved;
    uint32_t dwFatSectors;
    uint32_t dwRootEntries;
    uint32_t dwRootSectors;
    uint32_t dwHidden;
    uint32_t dwVolumeSectors;  // BPB total sectors (16-bit field, else 32-bit)
    uint64_t qwFatStart;       // hidden + reserved
    uint64_t qwRootStart;
    uint64_t qwDataStart;
};

// False for any boot record the engine cannot serve (OpenVolume's contract
// without the partition: sector size, cluster size, reserved sectors, FAT
// count, root entries, FAT sectors, structures beyond sector 65,535).
bool ReadBootRecordFields(const uint8_t* pBoot, BootRecordFields* pFields) {
    BootRecordFields& f = *pFields;
    const uint32_t dwBytesPerSector = LeGet16(pBoot, BPB_BytsPerSec);
    const uint32_t dwFatCount = pBoot[BPB_NumFATs];
    f.dwSpc = pBoot[BPB_SecPerClus];
    f.dwReserved = LeGet16(pBoot, BPB_RsvdSecCnt);
    f.dwRootEntries = LeGet16(pBoot, BPB_RootEntCnt);
    f.dwFatSectors = LeGet16(pBoot, BPB_FATSz16);
    f.dwHidden = LeGet32(pBoot, BPB_HiddSec);
    if (dwBytesPerSector != FAT_VOLUME_SECTOR_BYTES || !IsPowerOfTwo(f.dwSpc) ||
        f.dwSpc > FAT_MAX_SECTORS_PER_CLUSTER || f.dwReserved == 0 || dwFatCount != FAT_COPIES ||
        f.dwRootEntries == 0 || f.dwFatSectors == 0) {
        return false;
    }
    const uint32_t dwEntriesPerSector = dwBytesPerSector / DIR_ENTRY_BYTES;
    f.dwRootSectors = (f.dwRootEntries + dwEntriesPerSector - 1) / dwEntriesPerSector;
    f.qwFatStart = static_cast<uint64_t>(f.dwHidden) + f.dwReserved;
    f.qwRootStart = f.qwFatStart + dwFatCount * f.dwFatSectors;
    f.qwDataStart = f.qwRootStart + f.dwRootSectors;
    const uint32_t dwTotal16 = LeGet16(pBoot, BPB_TotSec16);
    f.dwVolumeSectors = dwTotal16 != 0 ? dwTotal16 : LeGet32(pBoot, BPB_TotSec32);
    return f.qwDataStart < U16_LIMIT;
}

// Fills the layout fields from checked boot record numbers. The data area
// holds qwDataClusters clusters (the FAT must have entries for them);
// qwAllocBound bounds the allocator (and is itself bounded by the clusters).
bool FillLayout(FatVolume* pVolume, const BootRecordFields& f, uint64_t qwDataClusters, uint64_t qwAllocBound,
                uint32_t dwPartitionSectors) {
    const uint32_t dwFatEntries = f.dwFatSectors * FAT_VOLUME_SECTOR_BYTES / 2;
    if (qwDataClusters + FAT_FIRST_CLUSTER > dwFatEntries) return false;
    pVolume->wBytesPerSector = static_cast<uint16_t>(FAT_VOLUME_SECTOR_BYTES);
    pVolume->wSectorsPerCluster = static_cast<uint16_t>(f.dwSpc);
    pVolume->wFatSectors = static_cast<uint16_t>(f.dwFatSectors);
    pVolume->wRootEntries = static_cast<uint16_t>(f.dwRootEntries);
    pVolume->wRootSectors = static_cast<uint16_t>(f.dwRootSectors);
    pVolume->wFatStart = static_cast<uint16_t>(f.qwFatStart);
    pVolume->wRootStart = static_cast<uint16_t>(f.qwRootStart);
    pVolume->wDataStart = static_cast<uint16_t>(f.qwDataStart);
    pVolume->dwBytesPerCluster = f.dwSpc * FAT_VOLUME_SECTOR_BYTES;
    pVolume->wEntriesPerCluster = static_cast<uint16_t>(pVolume->dwBytesPerCluster / DIR_ENTRY_BYTES);
    pVolume->dwPartitionSectors = dwPartitionSectors;

    uint64_t qwEnd = qwDataClusters + FAT_FIRST_CLUSTER;
    if (qwEnd > FAT_BAD_CLUSTER) qwEnd = FAT_BAD_CLUSTER;
    pVolume->dwClusterEnd = static_cast<uint32_t>(qwEnd);
    if (qwAllocBound > pVolume->dwClusterEnd) qwAllocBound = pVolume->dwClusterEnd;
    pVolume->wClusterCount = static_cast<uint16_t>(qwAllocBound);
    return true;
}

// Takes the layout from the MBR and the boot sector. False for any value
// the engine cannot serve (OpenVolume's contract).
bool ComputeLayout(FatVolume* pVolume, const uint8_t* pMbr, const uint8_t* pBoot) {
    BootRecordFields f;
    if (!ReadBootRecordFields(pBoot, &f)) return false;
    const uint32_t dwPartStart = LeGet32(pMbr, MBR_PART1_LBA);
    const uint32_t dwPartSectors = LeGet32(pMbr, MBR_PART1_SECTORS);
    // The boot record must describe the partition it was read from, or the
    // engine would read, and the exclusion write, other sectors.
    if (f.dwHidden != dwPartStart) return false;

    // The data area's clusters, counted from the partition's own start, in
    // the volume as its boot sector sizes it and within the partition.
    const uint64_t qwVolumeEnd =
        static_cast<uint64_t>(dwPartStart) + (f.dwVolumeSectors < dwPartSectors ? f.dwVolumeSectors : dwPartSectors);
    if (qwVolumeEnd <= f.qwDataStart) return false;
    const uint64_t qwDataClusters = (qwVolumeEnd - f.qwDataStart) / f.dwSpc;
    // The allocator's bound counts the data start from the disk's sector 0,
    // so the partition's offset lowers it a little below the true count.
    const uint64_t qwBound = dwPartSectors > f.qwDataStart ? (dwPartSectors - f.qwDataStart) / f.dwSpc : 0;
    return FillLayout(pVolume, f, qwDataClusters, qwBound, dwPartSectors);
}

// Reads FAT 1 and the root directory into fresh copies.
int AllocateAndLoad(FatVolume* pVolume) {
    const uint32_t cbFat = static_cast<uint32_t>(pVolume->wFatSectors) * pVolume->wBytesPerSector;
    const uint32_t cbRoot = static_cast<uint32_t>(pVolume->wRootSectors) * pVolume->wBytesPerSector;
    free(pVolume->pFat);
    free(pVolume->pRootDir);
    pVolume->pFat = static_cast<uint16_t*>(malloc(cbFat));
    pVolume->pRootDir = static_cast<uint8_t*>(malloc(cbRoot));
    if (pVolume->pFat == nullptr || pVolume->pRootDir == nullptr) return IO_NO_MEMORY;
    return ReloadVolume(pVolume);
}

}  // namespace

uint32_t FatEntryCount(const FatVolume* pVolume) {
    return static_cast<uint32_t>(pVolume->wFatSectors) * pVolume->wBytesPerSector / 2;
}

uint16_t FatEntry(const FatVolume* pVolume, uint32_t dwCluster) {
    if (pVolume->pFat == nullptr || dwCluster >= FatEntryCount(pVolume)) return FAT_EOC;
    return pVolume->pFat[dwCluster];
}

void SetFatEntry(FatVolume* pVolume, uint32_t dwCluster, uint16_t wValue) {
    if (pVolume->pFat == nullptr || dwCluster >= FatEntryCount(pVolume)) return;
    pVolume->pFat[dwCluster] = wValue;
}

int OpenVolume(FatVolume* pVolume, uint8_t* pMbr, uint8_t* pBootSector) {
    if (pVolume->pfnReadSectors == nullptr) return IO_ERROR;
    int nResult = ReadSectors(pVolume, 0, 1, pMbr, SECTOR_BYTES);
    if (nResult != IO_OK) return nResult;
    if (pMbr[MBR_PART1_START_SECT] > CHS_SECTOR_MAX) return IO_DAMAGED;
    nResult = ReadSectors(pVolume, LeGet32(pMbr, MBR_PART1_LBA), 1, pBootSector, SECTOR_BYTES);
    if (nResult != IO_OK) return nResult;
    if (!ComputeLayout(pVolume, pMbr, pBootSector)) return IO_DAMAGED;
    return AllocateAndLoad(pVolume);
}

int ComputeCompactLayout(FatVolume* pVolume, const uint8_t* pBootSector, uint64_t qwStoreSectors) {
    BootRecordFields f;
    if (!ReadBootRecordFields(pBootSector, &f)) return IO_DAMAGED;
    // The root directory must be in the store; the data area may be empty
    // (an image of a volume without files ends with its root directory).
    if (f.qwDataStart > qwStoreSectors) return IO_DAMAGED;
    const uint64_t qwVolumeEnd = static_cast<uint64_t>(f.dwHidden) + f.dwVolumeSectors;
    if (qwVolumeEnd < f.qwDataStart) return IO_DAMAGED;
    const uint64_t qwVolumeClusters = (qwVolumeEnd - f.qwDataStart) / f.dwSpc;
    const uint64_t qwEnd = qwVolumeEnd < qwStoreSectors ? qwVolumeEnd : qwStoreSectors;
    const uint64_t qwStoredClusters = (qwEnd - f.qwDataStart) / f.dwSpc;
    // The FAT must describe the volume the boot record sizes; only the
    // clusters the store holds can be reached.
    const uint32_t dwFatEntries = f.dwFatSectors * FAT_VOLUME_SECTOR_BYTES / 2;
    if (qwVolumeClusters + FAT_FIRST_CLUSTER > dwFatEntries) return IO_DAMAGED;
    return FillLayout(pVolume, f, qwStoredClusters, qwStoredClusters + FAT_FIRST_CLUSTER, f.dwVolumeSectors)
               ? IO_OK
               : IO_DAMAGED;
}

int OpenCompactVolume(FatVolume* pVolume, uint8_t* pMbr, uint8_t* pBootSector, uint64_t qwStoreSectors) {
    if (pVolume->pfnReadSectors == nullptr) return IO_ERROR;
    int nResult = ReadSectors(pVolume, 0, 1, pMbr, SECTOR_BYTES);
    if (nResult != IO_OK) return nResult;
    const uint32_t dwBootSector = LeGet32(pMbr, MBR_PART1_LBA);
    if (dwBootSector >= qwStoreSectors) return IO_DAMAGED;
    nResult = ReadSectors(pVolume, dwBootSector, 1, pBootSector, SECTOR_BYTES);
    if (nResult != IO_OK) return nResult;
    nResult = ComputeCompactLayout(pVolume, pBootSector, qwStoreSectors);
    if (nResult != IO_OK) return nResult;
    return AllocateAndLoad(pVolume);
}

int ReloadVolume(FatVolume* pVolume) {
    const uint32_t cbFat = static_cast<uint32_t>(pVolume->wFatSectors) * pVolume->wBytesPerSector;
    const uint32_t cbRoot = static_cast<uint32_t>(pVolume->wRootSectors) * pVolume->wBytesPerSector;
    if (pVolume->pFat == nullptr || pVolume->pRootDir == nullptr) return IO_NO_MEMORY;
    const int nResult = ReadSectors(pVolume, pVolume->wFatStart, pVolume->wFatSectors, pVolume->pFat, cbFat);
    if (nResult != IO_OK) return nResult;
    SwapFatOrder(pVolume);
    return ReadSectors(pVolume, pVolume->wRootStart, pVolume->wRootSectors, pVolume->pRootDir, cbRoot);
}

void ReleaseVolume(FatVolume* pVolume) {
    free(pVolume->pFat);
    pVolume->pFat = nullptr;
    free(pVolume->pRootDir);
    pVolume->pRootDir = nullptr;
}

int WriteFatCopies(FatVolume* pVolume, int nCopies) {
    if (pVolume->pfnWriteSectors == nullptr || pVolume->pFat == nullptr) return IO_ERROR;
    const uint32_t cbFat = static_cast<uint32_t>(pVolume->wFatSectors) * pVolume->wBytesPerSector;
    SwapFatOrder(pVolume);
    int nResult = pVolume->pfnWriteSectors(pVolume, pVolume->wFatStart, pVolume->wFatSectors, pVolume->pFat, cbFat);
    if (nResult >= 0 && nCopies > 1) {
        nResult = pVolume->pfnWriteSectors(pVolume, static_cast<uint32_t>(pVolume->wFatStart) + pVolume->wFatSectors,
                                           pVolume->wFatSectors, pVolume->pFat, cbFat);
    }
    SwapFatOrder(pVolume);
    return TransferResult(nResult);
}

int WriteRootDirectory(FatVolume* pVolume) {
    if (pVolume->pfnWriteSectors == nullptr || pVolume->pRootDir == nullptr) return IO_ERROR;
    const uint32_t cbRoot = static_cast<uint32_t>(pVolume->wRootSectors) * pVolume->wBytesPerSector;
    return TransferResult(
        pVolume->pfnWriteSectors(pVolume, pVolume->wRootStart, pVolume->wRootSectors, pVolume->pRootDir, cbRoot));
}

uint32_t ClusterToSector(const FatVolume* pVolume, uint16_t wCluster) {
    return (static_cast<uint32_t>(wCluster) - FAT_FIRST_CLUSTER) * pVolume->wSectorsPerCluster + pVolume->wDataStart;
}

bool IsDataCluster(const FatVolume* pVolume, uint32_t dwCluster) {
    return dwCluster >= FAT_FIRST_CLUSTER && dwCluster < pVolume->dwClusterEnd;
}

int ReadCluster(FatVolume* pVolume, uint16_t wCluster, void* pBuffer, uint32_t cbBuffer) {
    if (!IsDataCluster(pVolume, wCluster)) return IO_DAMAGED;
    if (pVolume->pfnReadSectors == nullptr) return IO_ERROR;
    const uint32_t cb = cbBuffer < pVolume->dwBytesPerCluster ? cbBuffer : pVolume->dwBytesPerCluster;
    return TransferResult(
        pVolume->pfnReadSectors(pVolume, ClusterToSector(pVolume, wCluster), pVolume->wSectorsPerCluster, pBuffer, cb));
}

int WriteCluster(FatVolume* pVolume, uint16_t wCluster, const void* pBuffer, uint32_t cbBuffer) {
    if (!IsDataCluster(pVolume, wCluster)) return IO_DAMAGED;
    if (pVolume->pfnWriteSectors == nullptr) return IO_ERROR;
    const uint32_t cb = cbBuffer < pVolume->dwBytesPerCluster ? cbBuffer : pVolume->dwBytesPerCluster;
    return TransferResult(pVolume->pfnWriteSectors(pVolume, ClusterToSector(pVolume, wCluster),
                                                   pVolume->wSectorsPerCluster, const_cast<void*>(pBuffer), cb));
}

int ReadChain(FatVolume* pVolume, void* pBuffer, uint16_t* pwCluster, int nMax) {
    if (*pwCluster >= FAT_EOC_MIN) return 0;
    uint8_t* pb = static_cast<uint8_t*>(pBuffer);
    // No chain without a loop is longer than the volume's data clusters.
    const int64_t llLongest = static_cast<int64_t>(pVolume->dwClusterEnd) - FAT_FIRST_CLUSTER;
    int n = 0;
    while (n < nMax) {
        if (n >= llLongest) return IO_DAMAGED;
        const int nResult = ReadCluster(pVolume, *pwCluster, pb, pVolume->dwBytesPerCluster);
        if (nResult != IO_OK) return nResult;
        const uint16_t wNext = FatEntry(pVolume, *pwCluster);
        pb += pVolume->dwBytesPerCluster;
        ++n;
        if (wNext >= FAT_EOC_MIN) {
            *pwCluster = wNext;
            break;
        }
        if (!IsDataCluster(pVolume, wNext)) return IO_DAMAGED;
        *pwCluster = wNext;
    }
    return n;
}

int32_t CountChain(const FatVolume* pVolume, uint16_t wFirst) {
    if (wFirst == 0 || wFirst >= FAT_EOC_MIN) return 0;
    const int64_t llLongest = static_cast<int64_t>(pVolume->dwClusterEnd) - FAT_FIRST_CLUSTER;
    int32_t n = 0;
    uint32_t c = wFirst;
    while (c < FAT_EOC_MIN) {
        if (!IsDataCluster(pVolume, c) || n >= llLongest) return IO_DAMAGED;
        ++n;
        c = FatEntry(pVolume, c);
    }
    return n;
}

uint16_t AllocCluster(FatVolume* pVolume, uint16_t wPredecessor) {
    if (pVolume->pFat == nullptr) return 0;
    const uint32_t dwBound = pVolume->wClusterCount;
    uint32_t dwStart = pVolume->wNextFree;
    for (;;) {
        // Entries 0 and 1 are the media and end marks, never clusters.
        for (uint32_t i = dwStart < FAT_FIRST_CLUSTER ? FAT_FIRST_CLUSTER : dwStart; i < dwBound; ++i) {
            if (pVolume->pFat[i] != FAT_FREE) continue;
            if (wPredecessor != 0) SetFatEntry(pVolume, wPredecessor, static_cast<uint16_t>(i));
            pVolume->wNextFree = static_cast<uint16_t>(i);
            pVolume->pFat[i] = FAT_EOC;
            return static_cast<uint16_t>(i);
        }
        if (dwStart == 0) return 0;
        pVolume->wNextFree = 0;
        dwStart = 0;
    }
}
