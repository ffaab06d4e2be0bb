// Fuzz target "compact": the layout of a compact image's volume.
//
// The input is the store's size in sectors (its first 4 bytes, little-
// endian, at most 2^22) and then the store's first bytes (a compact image's
// sectors behind its header: the template MBR, the boot record the MBR
// names, FATs, root directory, data); sectors past the input read as zeros
// up to the store's size, and fail beyond. What runs: ComputeCompactLayout
// on the boot record the MBR names; OpenCompactVolume; and the chains laid
// as the restore lays them (plxce-image's LayCompactChains over the
// restore's post-processing), with every file read whole. Promises checked:
// a layout is consistent (FAT, root and data in order inside the store, no
// cluster past the FAT, the FAT16 range or the store); the open reads no
// sector past the store and gives the layout ComputeCompactLayout gives;
// laid chains are contiguous runs that no two items share, an item's with
// data inside the clusters the store holds, an empty file's (when it names a
// cluster) one cluster inside the volume the boot record sizes, and every
// file of a laid tree reads whole, an empty one without a read.
#include <algorithm>
#include <cstring>
#include <vector>

#include "fat/cluster_bitmap.h"
#include "fat/fat_volume.h"
#include "fuzz/fuzz_support.h"
#include "imagetool/engine/image_open.h"
#include "imagetool/engine/tree.h"
#include "ondisk/fat_layout.h"
#include "ondisk/le.h"

namespace {

constexpr uint64_t MAX_STORE_SECTORS = 1ull << 22;

struct Store {
    const uint8_t* pbData;
    size_t cbData;
    uint64_t qwSectors;
    uint64_t qwHighest = 0;  // one past the highest sector read
    uint64_t qwReads = 0;
};

int StoreRead(FatVolume* pVolume, uint32_t dwFirst, uint32_t dwCount, void* pBuffer, uint32_t cbBuffer) {
    auto* pStore = static_cast<Store*>(pVolume->pDevice);
    if (static_cast<uint64_t>(dwCount) * SECTOR_BYTES > cbBuffer) return IO_ERROR;
    if (static_cast<uint64_t>(dwFirst) + dwCount > pStore->qwSectors) return IO_DAMAGED;
    const uint64_t qwEnd = static_cast<uint64_t>(dwFirst) + dwCount;
    if (qwEnd > pStore->qwHighest) pStore->qwHighest = qwEnd;
    ++pStore->qwReads;
    auto* pb = static_cast<uint8_t*>(pBuffer);
    memset(pb, 0, static_cast<size_t>(dwCount) * SECTOR_BYTES);
    const uint64_t qwFrom = static_cast<uint64_t>(dwFirst) * SECTOR_BYTES;
    if (qwFrom < pStore->cbData) {
        const uint64_t qwAvail = pStore->cbData - qwFrom;
        const size_t cb = static_cast<size_t>(
            qwAvail < uint64_t(dwCount) * SECTOR_BYTES ? qwAvail : uint64_t(dwCount) * SECTOR_BYTES);
        memcpy(pb, pStore->pbData + qwFrom, cb);
    }
    return IO_OK;
}

void CheckLayout(const FatVolume& v, uint64_t qwStoreSectors) {
    FUZZ_CHECK(v.wBytesPerSector == 512 && v.wSectorsPerCluster >= 1 && v.wSectorsPerCluster <= 128,
               "a compact layout has 512-byte sectors and a cluster size the engine serves");
    FUZZ_CHECK(v.wFatStart < v.wRootStart && v.wRootStart < v.wDataStart, "FAT, root and data follow one another");
    FUZZ_CHECK(v.wDataStart <= qwStoreSectors, "the root directory lies in the store");
    FUZZ_CHECK(v.dwClusterEnd <= FatEntryCount(&v) && v.dwClusterEnd <= FAT_BAD_CLUSTER,
               "no cluster lies past the FAT or the FAT16 range");
    if (v.dwClusterEnd > FAT_FIRST_CLUSTER) {
        const uint64_t qwLast =
            uint64_t(ClusterToSector(&v, static_cast<uint16_t>(v.dwClusterEnd - 1))) + v.wSectorsPerCluster;
        FUZZ_CHECK(qwLast <= qwStoreSectors, "every cluster of the layout lies in the store");
    }
    FUZZ_CHECK(v.wClusterCount <= v.dwClusterEnd, "the allocator never hands out a cluster past the volume");
}

// The first cluster number past the clusters in the first qwSectors
// sectors (with fPartial, a cluster held in part counts), bounded by the FAT
// and the FAT16 range.
uint32_t ClusterEndOf(const FatVolume& v, uint64_t qwSectors, bool fPartial) {
    const uint64_t qwData = qwSectors > v.wDataStart ? qwSectors - v.wDataStart : 0;
    uint64_t qwEnd = (qwData + (fPartial ? v.wSectorsPerCluster - 1 : 0)) / v.wSectorsPerCluster + FAT_FIRST_CLUSTER;
    if (qwEnd > FatEntryCount(&v)) qwEnd = FatEntryCount(&v);
    if (qwEnd > FAT_BAD_CLUSTER) qwEnd = FAT_BAD_CLUSTER;
    return static_cast<uint32_t>(qwEnd);
}

// The laid chains: each item's is a contiguous run from its first cluster,
// claimed by no other item; an item with data lies in the clusters the
// store holds and reads whole. An empty file that names a cluster is laid
// that one cluster, as the unit lays it: a cluster the volume has, which the
// store need not hold, and nothing is read of it.
class LaidChecker : public TreeVisitor {
  public:
    LaidChecker(FatVolume* pVolume, Store* pStore, uint32_t dwStoredEnd, uint32_t dwVolumeEnd)
        : m_pVolume(pVolume), m_pStore(pStore), m_dwStoredEnd(dwStoredEnd), m_dwVolumeEnd(dwVolumeEnd) {
        FUZZ_CHECK(m_claimed.Allocate(FatEntryCount(pVolume)), "the claim map's memory");
    }
    TreeStep Item(const TreeEntry& e) override {
        const uint16_t wFirst = e.FirstCluster();
        if (!e.fFolder && e.Size() == 0 && wFirst != 0) {
            FUZZ_CHECK(wFirst >= FAT_FIRST_CLUSTER && wFirst < m_dwVolumeEnd,
                       "an empty file's laid cluster lies inside the volume");
            FUZZ_CHECK(CountChain(m_pVolume, wFirst) == 1 && FatEntry(m_pVolume, wFirst) >= FAT_EOC_MIN,
                       "an empty file that names a cluster is laid that one cluster");
            FUZZ_CHECK(m_claimed.TestAndSet(wFirst), "no two items share a laid cluster");
        } else {
            const int32_t n = CountChain(m_pVolume, wFirst);
            FUZZ_CHECK(n >= 0, "a laid chain ends with an end mark inside the volume");
            for (int32_t k = 0; k < n; ++k) {
                const uint32_t c = wFirst + static_cast<uint32_t>(k);
                FUZZ_CHECK(IsDataCluster(m_pVolume, c) && c < m_dwStoredEnd,
                           "a laid chain of an item with data lies in the clusters the store holds");
                FUZZ_CHECK(k + 1 == n || FatEntry(m_pVolume, c) == c + 1, "a laid chain is one contiguous run");
                FUZZ_CHECK(m_claimed.TestAndSet(c), "no two items share a laid cluster");
            }
        }
        if (!e.fFolder) {
            uint64_t qwRead = 0;
            const uint64_t qwReadsBefore = m_pStore->qwReads;
            const bool fRead = ReadFileData(m_pVolume, e, [&](const uint8_t*, size_t cb) {
                qwRead += cb;
                return true;
            });
            FUZZ_CHECK(fRead && qwRead == e.Size(), "every file of a laid tree reads whole");
            FUZZ_CHECK(e.Size() != 0 || m_pStore->qwReads == qwReadsBefore, "an empty file reads nothing");
        }
        return TREE_CONTINUE;
    }

  private:
    FatVolume* m_pVolume;
    Store* m_pStore;
    uint32_t m_dwStoredEnd;
    uint32_t m_dwVolumeEnd;
    ClusterBitmap m_claimed;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::InitialiseProcess();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pbData, size_t cbData) {
    if (cbData < 4) return 0;
    Store store{pbData + 4, cbData - 4, LeGet32(pbData, 0) % (MAX_STORE_SECTORS + 1)};
    FatVolume volume{};
    volume.pDevice = &store;
    volume.pfnReadSectors = StoreRead;
    uint8_t mbr[SECTOR_BYTES], boot[SECTOR_BYTES];
    const int nOpen = OpenCompactVolume(&volume, mbr, boot, store.qwSectors);
    FUZZ_CHECK(store.qwHighest <= store.qwSectors, "the open reads no sector past the store");
    FatVolume layout{};
    const bool fLayout = nOpen == IO_OK && ComputeCompactLayout(&layout, boot, store.qwSectors) == IO_OK;
    if (nOpen == IO_OK) {
        FUZZ_CHECK(fLayout, "a volume that opens has the layout of its boot record");
        CheckLayout(volume, store.qwSectors);
        FUZZ_CHECK(layout.wDataStart == volume.wDataStart && layout.dwClusterEnd == volume.dwClusterEnd &&
                       layout.wClusterCount == volume.wClusterCount,
                   "the open gives the layout ComputeCompactLayout gives");
        std::string strRefusal;
        // Judged on the boot record and the store, not on the laid volume's
        // own bounds.
        const uint32_t dwTotal16 = LeGet16(boot, BPB_TotSec16);
        const uint64_t qwVolumeEnd =
            uint64_t(LeGet32(boot, BPB_HiddSec)) + (dwTotal16 != 0 ? dwTotal16 : LeGet32(boot, BPB_TotSec32));
        const uint32_t dwVolumeEnd = ClusterEndOf(volume, qwVolumeEnd, false);
        const uint32_t dwStoredEnd = std::min(ClusterEndOf(volume, store.qwSectors, true), dwVolumeEnd);
        if (LayCompactChains(&volume, boot, store.qwSectors, nullptr, &strRefusal)) {
            LaidChecker checker(&volume, &store, dwStoredEnd, dwVolumeEnd);
            WalkTree(&volume, nullptr, true, checker);
        }
    }
    ReleaseVolume(&volume);
    return 0;
}
