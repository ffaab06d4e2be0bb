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
// laid chains are contiguous runs inside the volume that no two items share,
// and every file of a laid tree reads whole.
#include <cstring>
#include <vector>

#include "fat/cluster_bitmap.h"
#include "fat/fat_volume.h"
#include "fuzz/fuzz_support.h"
#include "imagetool/image_open.h"
#include "imagetool/tree.h"
#include "ondisk/fat_layout.h"
#include "ondisk/le.h"

namespace {

constexpr uint64_t MAX_STORE_SECTORS = 1ull << 22;

struct Store {
    const uint8_t* pbData;
    size_t cbData;
    uint64_t qwSectors;
    uint64_t qwHighest = 0;  // one past the highest sector read
};

int StoreRead(FatVolume* pVolume, uint32_t dwFirst, uint32_t dwCount, void* pBuffer, uint32_t cbBuffer) {
    auto* pStore = static_cast<Store*>(pVolume->pDevice);
    if (static_cast<uint64_t>(dwCount) * SECTOR_BYTES > cbBuffer) return IO_ERROR;
    if (static_cast<uint64_t>(dwFirst) + dwCount > pStore->qwSectors) return IO_DAMAGED;
    const uint64_t qwEnd = static_cast<uint64_t>(dwFirst) + dwCount;
    if (qwEnd > pStore->qwHighest) pStore->qwHighest = qwEnd;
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

// The laid chains: each item's is a contiguous run from its first cluster
// inside the volume, claimed by no other item; each file reads whole.
class LaidChecker : public TreeVisitor {
  public:
    explicit LaidChecker(FatVolume* pVolume) : m_pVolume(pVolume) {
        FUZZ_CHECK(m_claimed.Allocate(pVolume->dwClusterEnd), "the claim map's memory");
    }
    TreeStep Item(const TreeEntry& e) override {
        const uint16_t wFirst = e.FirstCluster();
        const int32_t n = CountChain(m_pVolume, wFirst);
        FUZZ_CHECK(n >= 0, "a laid chain ends with an end mark inside the volume");
        for (int32_t k = 0; k < n; ++k) {
            const uint32_t c = wFirst + static_cast<uint32_t>(k);
            FUZZ_CHECK(IsDataCluster(m_pVolume, c), "a laid chain lies inside the volume");
            FUZZ_CHECK(k + 1 == n || FatEntry(m_pVolume, c) == c + 1, "a laid chain is one contiguous run");
            FUZZ_CHECK(m_claimed.TestAndSet(c), "no two items share a laid cluster");
        }
        if (!e.fFolder) {
            uint64_t qwRead = 0;
            const bool fRead = ReadFileData(m_pVolume, e, [&](const uint8_t*, size_t cb) {
                qwRead += cb;
                return true;
            });
            FUZZ_CHECK(fRead && qwRead == e.Size(), "every file of a laid tree reads whole");
        }
        return TREE_CONTINUE;
    }

  private:
    FatVolume* m_pVolume;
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
        if (LayCompactChains(&volume, boot, store.qwSectors, nullptr, &strRefusal)) {
            LaidChecker checker(&volume);
            WalkTree(&volume, nullptr, true, checker);
        }
    }
    ReleaseVolume(&volume);
    return 0;
}
