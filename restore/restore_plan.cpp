#include "restore/restore_plan.h"

#include <cstring>

#include "fat/fat_volume.h"
#include "image/image_header.h"
#include "ondisk/le.h"

const WCHAR szImageLargerThanTarget[] = TEXT("***ERROR*** FATAL: Target disk is too small.\r\n");
const WCHAR szTargetTooSmall[] = TEXT("***ERROR*** Target disk is too small.\n");

namespace {

// The image's sectors (and the target's) are 512 bytes: the compact layout
// assumes it throughout.
constexpr uint32_t IMAGE_SECTOR_BYTES = SECTOR_BYTES;  // the sector of every compact image

// The record the plan's phases share.
struct PlanRun {
    const ByteStore& image;
    uint64_t qwLength;
    const RestoreTarget& target;
    const PlanHooks& hooks;
    RestorePlan& plan;
    RestoreRefusal& refusal;
};

PlanResult Refuse(PlanRun& run, LPCWSTR pszMessage) {
    run.refusal.pszMessage = pszMessage;
    return PLAN_REFUSED;
}

void Notice(PlanRun& run, LPCWSTR pszText) {
    if (run.hooks.pfnNotice) run.hooks.pfnNotice(run.hooks.pContext, pszText);
}

// Reads one 512-byte record at qwOffset; on failure the refusal names it:
// the image is reached there first (a read of no bytes), so that an offset
// out of reach is told from a record that cannot be read or is not all
// there (pszShort).
bool ReadRecord(PlanRun& run, uint64_t qwOffset, uint8_t* pRecord, LPCWSTR pszShort) {
    if (IoFailed(StoreReadAt(run.image, qwOffset, pRecord, 0))) {
        Refuse(run, TEXT("***ERROR*** Image file operation error\r\n"));
        return false;
    }
    if (!IoFailed(StoreReadAt(run.image, qwOffset, pRecord, SECTOR_BYTES))) return true;
    Refuse(run, pszShort);
    return false;
}

// The file's length, the header, the BIOS family and the type byte. Gives
// PLAN_COMPACT with the image MBR read, PLAN_FLAT or PLAN_REFUSED.
PlanResult PlanHeader(PlanRun& run) {
    RestorePlan& plan = run.plan;
    if (run.target.dwBytesPerSector == 0 || run.qwLength % run.target.dwBytesPerSector != 0) {
        return Refuse(run, TEXT("***ERROR*** Invalid image file!\r\n"));
    }
    uint8_t header[IMAGE_HEADER_BYTES];
    if (!ReadRecord(run, 0, header, TEXT("***ERROR*** read failed while testing for header!\n"))) return PLAN_REFUSED;
    plan.dwImageSectorBytes = IMAGE_SECTOR_BYTES;
    if (!ImageHeaderPresent(header)) {
        // A headerless file starts with its MBR; no BIOS check, no flat hand-off.
        Notice(run, TEXT("WARNING: Header signature not present, assuming NOHEADER!"));
        plan.dwHeaderSectors = 0;
        memcpy(plan.imageMbr, header, SECTOR_BYTES);
        return PLAN_COMPACT;
    }
    plan.dwHeaderSectors = 1;
    Notice(run, TEXT("Validating the image header..."));
    if (!ImageHeaderValid(header)) return Refuse(run, TEXT("***ERROR*** Invalid image file!\n"));
    if (run.hooks.pfnAdmits) {
        // The check works on a copy of the list, which it may upper-case and
        // default; the extra byte keeps a full field terminated.
        char szTargetBios[TARGET_BIOS_BYTES + 1];
        memcpy(szTargetBios, header + IH_TargetBios, TARGET_BIOS_BYTES);
        szTargetBios[TARGET_BIOS_BYTES] = 0;
        if (!run.hooks.pfnAdmits(run.hooks.pContext, szTargetBios)) {
            return Refuse(run, TEXT("***ERROR*** The system is not supported by the image!\n"));
        }
    }
    if (header[IH_ImageType] == IMG_TYPE_FLAT) return PLAN_FLAT;
    // Image sectors are located with the image's sector size while the boot
    // record's sector size places the root directory: both must be 512 bytes.
    if (LeGet16(header, IH_SectorSize) != IMAGE_SECTOR_BYTES)
        return Refuse(run, TEXT("***ERROR*** Invalid image file!\n"));
    if (!ReadRecord(run, IMAGE_SECTOR_BYTES, plan.imageMbr, TEXT("***ERROR*** Couldn't read IMG MBR!\n"))) {
        return PLAN_REFUSED;
    }
    return PLAN_COMPACT;
}

bool IsPowerOfTwo(uint32_t v) { return v != 0 && (v & (v - 1)) == 0; }

// The image boot record: a FAT16 boot sector this layout can read, and a
// root directory wholly in the file.
PlanResult CheckImageBootRecord(PlanRun& run) {
    RestorePlan& plan = run.plan;
    const uint8_t* pPbr = plan.imagePbr;
    const uint16_t wBytesPerSector = LeGet16(pPbr, BPB_BytsPerSec);
    const uint16_t wReserved = LeGet16(pPbr, BPB_RsvdSecCnt);
    const uint16_t wRootEntries = LeGet16(pPbr, BPB_RootEntCnt);
    const uint16_t wFatSectors = LeGet16(pPbr, BPB_FATSz16);
    // Besides a layout that would divide by zero or disagree with itself: no
    // reserved sector (the boot sector is one), no root directory, no FAT.
    if (wBytesPerSector != IMAGE_SECTOR_BYTES || !IsPowerOfTwo(pPbr[BPB_SecPerClus]) ||
        pPbr[BPB_NumFATs] != FAT_COPIES || wReserved == 0 || wRootEntries == 0 || wFatSectors == 0) {
        return Refuse(run, TEXT("***ERROR*** Invalid image file!\n"));
    }
    // The FAT engine's own reading of a compact volume must lay it out too
    // (a FAT that describes every cluster of the volume, its structures
    // within the engine's reach): the sectors per FAT place the root
    // directory, and a boot record whose FAT cannot hold its volume would
    // have the restore copy the image's FAT as its root directory.
    FatVolume engine{};
    if (ComputeCompactLayout(&engine, pPbr, plan.qwImageSectors - plan.dwHeaderSectors) != IO_OK) {
        return Refuse(run, TEXT("***ERROR*** Invalid image file!\n"));
    }
    const uint64_t qwRootSector = plan.dwHeaderSectors + static_cast<uint64_t>(LeGet32(pPbr, BPB_HiddSec)) + wReserved +
                                  static_cast<uint64_t>(FAT_COPIES) * wFatSectors;
    const uint32_t dwEntriesPerSector = wBytesPerSector / DIR_ENTRY_BYTES;
    plan.dwImageRootSectors = (wRootEntries + dwEntriesPerSector - 1) / dwEntriesPerSector;
    if (qwRootSector + plan.dwImageRootSectors > plan.qwImageSectors) {
        return Refuse(run, TEXT("***ERROR*** Invalid image file!\n"));
    }
    plan.qwRootOffset = qwRootSector * wBytesPerSector;
    plan.qwCopySectors = plan.qwImageSectors - qwRootSector;
    return PLAN_COMPACT;
}

// The image MBR, the image's size against the target's, the image boot record.
PlanResult PlanImageRecords(PlanRun& run) {
    RestorePlan& plan = run.plan;
    if (run.target.dwBytesPerSector != IMAGE_SECTOR_BYTES) {
        return Refuse(run, TEXT("***ERROR*** The target device does not have 512-byte sectors!\n"));
    }
    if (plan.imageMbr[MBR_PART1_BOOT] != PART_ACTIVE || plan.imageMbr[MBR_PART1_START_SECT] > CHS_SECTOR_MAX) {
        return Refuse(run, TEXT("***ERROR*** invalid settings in image file MBR.\r\n"));
    }
    plan.qwImageSectors = run.qwLength / plan.dwImageSectorBytes;
    const uint64_t qwTarget =
        static_cast<uint64_t>(run.target.dwSectorsPerTrack) * run.target.dwHeads * run.target.dwCylinders;
    if (plan.qwImageSectors > qwTarget) return Refuse(run, szImageLargerThanTarget);
    const uint64_t qwPbrOffset =
        (static_cast<uint64_t>(LeGet32(plan.imageMbr, MBR_PART1_LBA)) + plan.dwHeaderSectors) * plan.dwImageSectorBytes;
    if (!ReadRecord(run, qwPbrOffset, plan.imagePbr, TEXT("***ERROR*** Couldn't read IMG PBR!\n"))) return PLAN_REFUSED;
    return CheckImageBootRecord(run);
}

// The target's cluster size, partition and structures; the copied areas
// must fit the (possibly limited) partition.
PlanResult PlanLayout(PlanRun& run) {
    RestorePlan& plan = run.plan;
    if (ComputeRestoreLayout(run.target.dwSectorsPerTrack, run.target.dwHeads, run.target.dwCylinders,
                             plan.imagePbr[BPB_SecPerClus], LeGet16(plan.imagePbr, BPB_RootEntCnt),
                             LeGet16(plan.imagePbr, BPB_BytsPerSec), &plan.layout) != LAYOUT_OK) {
        return Refuse(run, szTargetTooSmall);
    }
    if (plan.layout.dwRoot + plan.qwCopySectors > plan.layout.dwTotalSectors) {
        return Refuse(run, szImageLargerThanTarget);
    }
    return PLAN_COMPACT;
}

// The dry run of the post-processing over the image's tree. Its map of the
// clusters claimed keeps every folder's sectors apart from every other
// entry's, so the real pass, which writes each folder back before it reads
// the next, reads every folder as the copy left it: what the dry run read.
// It holds a bitmap of the clusters and a window of each folder on the path.
PlanResult PlanTree(PlanRun& run) {
    RestorePlan& plan = run.plan;
    const RestoreLayout& layout = plan.layout;
    uint8_t newPbr[SECTOR_BYTES];
    memcpy(newPbr, plan.imagePbr, SECTOR_BYTES);
    SetRestorePbrFields(newPbr, layout, run.target.dwSectorsPerTrack, run.target.dwHeads, 0);
    // The chains are claimed, not laid: the real pass builds the FAT.
    FatTable fat{nullptr, layout.wFatSectors * (IMAGE_SECTOR_BYTES / 2)};

    ImageTreeReader reader = TreeReaderOf(plan, &run.image);
    const SectorDevice dryRun = ImageTreeDevice(&reader);
    const uint32_t dwDataSectors = layout.dwTotalSectors - layout.dwData;
    // Every file's bytes and every folder's chain must be in the image: a
    // truncated image would otherwise restore what the disk held before.
    const uint32_t dwContentSectors = static_cast<uint32_t>(plan.qwCopySectors - plan.dwImageRootSectors);
    FixupGeometry geometry{plan.imagePbr, newPbr, layout.dwData, dwDataSectors, dwContentSectors};
    FixupDetail detail;
    if (FixupDirectory(dryRun, geometry, &fat, layout.dwRoot, layout.dwRootSectors, &detail) != 0) {
        memcpy(run.refusal.szDetail, detail.szText, sizeof(detail.szText));
        return Refuse(run, TEXT("***ERROR*** error while updating FATs and directories....\n"));
    }
    return PLAN_COMPACT;
}

}  // namespace

PlanResult PlanRestore(const ByteStore& image, uint64_t qwImageBytes, const RestoreTarget& target,
                       const PlanHooks& hooks, RestorePlan* pPlan, RestoreRefusal* pRefusal) {
    memset(pPlan, 0, sizeof(*pPlan));
    pRefusal->pszMessage = nullptr;
    pRefusal->szDetail[0] = 0;
    PlanRun run{image, qwImageBytes, target, hooks, *pPlan, *pRefusal};
    PlanResult result = PlanHeader(run);
    if (result == PLAN_COMPACT) result = PlanImageRecords(run);
    if (result == PLAN_COMPACT) result = PlanLayout(run);
    if (result == PLAN_COMPACT) result = PlanTree(run);
    return result;
}

ImageTreeReader TreeReaderOf(const RestorePlan& plan, const ByteStore* pImage) {
    return ImageTreeReader{pImage, plan.qwRootOffset, plan.layout.dwRoot, plan.qwCopySectors};
}

int ReadImageTree(void* pContext, uint32_t dwFirst, uint32_t dwCount, void* pBuffer, uint32_t cbBuffer) {
    auto* pReader = static_cast<ImageTreeReader*>(pContext);
    const uint64_t qwBytes = static_cast<uint64_t>(dwCount) * IMAGE_SECTOR_BYTES;
    if (cbBuffer < qwBytes) return IO_ERROR;
    // Sectors outside the copied area are named by damaged records.
    if (dwFirst < pReader->dwRoot) return IO_DAMAGED;
    const uint64_t qwIndex = dwFirst - pReader->dwRoot;
    if (qwIndex + dwCount > pReader->qwSectors) return IO_DAMAGED;
    return StoreReadAt(*pReader->pImage, pReader->qwRootOffset + qwIndex * IMAGE_SECTOR_BYTES, pBuffer,
                       static_cast<size_t>(qwBytes));
}

namespace {

int ImageTreeSize(void* pContext, uint64_t* pqwSectors) {
    const auto* pReader = static_cast<const ImageTreeReader*>(pContext);
    *pqwSectors = pReader->dwRoot + pReader->qwSectors;
    return IO_OK;
}

}  // namespace

SectorDevice ImageTreeDevice(ImageTreeReader* pReader) {
    return SectorDevice{pReader, ReadImageTree, nullptr, nullptr, ImageTreeSize};
}
