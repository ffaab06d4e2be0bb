// Fuzz target "copy": the compact capture's copy core over a hostile source.
//
// The input is a disk from sector 0 (the MBR); sectors past its end read as
// zeros, up to 2^22 sectors (2 GiB), and fail beyond. What runs, in the
// capture's order: OpenVolume; CheckCompactSource; the image volume set up
// over a sink in memory (at most 64 MiB); the capture's copy-on-write
// overlay with "\Documents and Settings" left out; CopyVolumeTree; and
// FinishCompactImage with the capture's header. Promises checked: the
// source is never written; a source the copy core accepts gives an image
// that the restore's plan accepts on a disk large enough to hold it (every
// check, the dry run of the tree included), and whose header is valid and
// says compact.
#include <cstdio>
#include <cstring>
#include <map>
#include <vector>

#include "capture/capture_support.h"
#include "capture/compact_copy.h"
#include "fat/fat_exclusion.h"
#include "fat/fat_volume.h"
#include "fuzz/fuzz_support.h"
#include "image/image_header.h"
#include "ondisk/fat_layout.h"
#include "ondisk/le.h"
#include "restore/restore_plan.h"
#include "workstation/text.h"

namespace {

constexpr uint64_t VIRTUAL_SECTORS = 1ull << 22;
constexpr uint64_t MAX_IMAGE_BYTES = 64ull << 20;

struct Disk {
    const uint8_t* pbData;
    size_t cbData;
    bool fWritten = false;
};

int DiskRead(FatVolume* pVolume, uint32_t dwFirst, uint32_t dwCount, void* pBuffer, uint32_t cbBuffer) {
    const Disk* pDisk = static_cast<const Disk*>(pVolume->pDevice);
    if (static_cast<uint64_t>(dwCount) * SECTOR_BYTES > cbBuffer) return IO_ERROR;
    if (static_cast<uint64_t>(dwFirst) + dwCount > VIRTUAL_SECTORS) return IO_DAMAGED;
    auto* pb = static_cast<uint8_t*>(pBuffer);
    memset(pb, 0, static_cast<size_t>(dwCount) * SECTOR_BYTES);
    const uint64_t qwFrom = static_cast<uint64_t>(dwFirst) * SECTOR_BYTES;
    if (qwFrom < pDisk->cbData) {
        const uint64_t qwAvail = pDisk->cbData - qwFrom;
        const uint64_t qwWant = static_cast<uint64_t>(dwCount) * SECTOR_BYTES;
        memcpy(pb, pDisk->pbData + qwFrom, static_cast<size_t>(qwAvail < qwWant ? qwAvail : qwWant));
    }
    return IO_OK;
}

int DiskWrite(FatVolume* pVolume, uint32_t, uint32_t, void*, uint32_t) {
    static_cast<Disk*>(pVolume->pDevice)->fWritten = true;
    return IO_ERROR;
}

// The image file in memory, bounded.
struct MemorySink {
    std::vector<uint8_t> bytes;
    static int Write(void* pContext, uint64_t qwOffset, const void* pBuffer, size_t cb) {
        auto* pSelf = static_cast<MemorySink*>(pContext);
        if (qwOffset + cb > MAX_IMAGE_BYTES) return IO_ERROR;
        if (pSelf->bytes.size() < qwOffset + cb) pSelf->bytes.resize(static_cast<size_t>(qwOffset + cb));
        memcpy(pSelf->bytes.data() + qwOffset, pBuffer, cb);
        return IO_OK;
    }
    static int Length(void* pContext, uint64_t* pqwLength) {
        *pqwLength = static_cast<MemorySink*>(pContext)->bytes.size();
        return IO_OK;
    }
};

// The image made by the copy, or false where the copy core refused.
bool CopyImage(Disk& disk, MemorySink& sink) {
    auto pContext = std::make_unique<CopyContext>();
    CopyContext& c = *pContext;
    c.source.pDevice = &disk;
    c.source.pfnReadSectors = DiskRead;
    c.source.pfnWriteSectors = DiskWrite;
    if (OpenVolume(&c.source, c.sourceMbr, c.sourceBootSector) != IO_OK) return false;
    if (CheckCompactSource(&c) != COMPACT_SOURCE_OK) return false;
    memset(c.imageMbr, 0, SECTOR_BYTES);
    c.imageMbr[MBR_PART1_BOOT] = PART_ACTIVE;  // the template's entry: active, start 32
    LePut32(c.imageMbr, MBR_PART1_LBA, IMAGE_BOOT_RECORD_SECTOR);
    LePut16(c.imageMbr, BOOT_SIG_OFFSET, BOOT_SIGNATURE);
    memcpy(c.imageBootSector, c.sourceBootSector, SECTOR_BYTES);
    SourceOverlay overlay;
    if (!ReserveSourceOverlay(&c.source, &overlay)) return false;
    const ByteStore imageSink{&sink, nullptr, MemorySink::Write, MemorySink::Length, nullptr};
    LPCWSTR pszFailure = nullptr;
    if (!SetUpImageVolume(&c, c.source, &imageSink, &pszFailure)) return false;
    InstallOverlay(&c.source, &overlay.overlay);
    FolderExclusion exclusion;
    if (BeginFolderExclusion(&c.source, &exclusion) != IO_OK) return false;
    if (CopyVolumeTree(&c) != IO_OK) return false;
    CompactHeaderFields fields{};
    fields.wSectorsPerTrack = 63;
    fields.wHeads = 255;
    fields.dwCylinders = 1000;
    return FinishCompactImage(&c, fields, &imageSink);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::InitialiseProcess();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pbData, size_t cbData) {
    Disk disk{pbData, cbData};
    MemorySink sink;
    const bool fCopied = CopyImage(disk, sink);
    FUZZ_CHECK(!disk.fWritten, "the copy never writes its source");
    if (!fCopied) return 0;
    FUZZ_CHECK(sink.bytes.size() >= IMAGE_HEADER_BYTES && ImageHeaderValid(sink.bytes.data()) &&
                   sink.bytes[IH_ImageType] == IMG_TYPE_COMPACT,
               "a copied image has a valid compact header");
    // A disk of 255 x 63 cylinders that holds the image twice over.
    const uint64_t qwSectors = sink.bytes.size() / SECTOR_BYTES;
    const uint32_t dwCylinders = static_cast<uint32_t>((2 * qwSectors + 16065) / 16065 + 1);
    const RestoreTarget target{63, 255, dwCylinders, 512};
    MemoryImage memory{sink.bytes.data(), sink.bytes.size()};
    const PlanHooks hooks{nullptr, nullptr, nullptr};
    RestorePlan plan;
    RestoreRefusal refusal;
    const PlanResult result = PlanRestore(MemoryImageStore(&memory), memory.cbImage, target, hooks, &plan, &refusal);
    if (result == PLAN_REFUSED) {
        fprintf(stderr, "fuzz: the plan refuses the copied image: %s %s\n", ws::Utf16ToUtf8(refusal.szDetail).c_str(),
                ws::Utf16ToUtf8(refusal.pszMessage).c_str());
    }
    FUZZ_CHECK(result == PLAN_COMPACT, "a source the copy core accepts gives an image the restore's plan accepts");
    return 0;
}
