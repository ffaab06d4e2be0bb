#include "restore/flat_plan.h"

#include "image/image_header.h"
#include "ondisk/fat_layout.h"
#include "ondisk/le.h"

const WCHAR szFlatTargetTooSmall[] = TEXT("***ERROR*** The target disk is too small!\n");

namespace {

bool Refuse(FlatRefusal* pRefusal, LPCWSTR pszMessage, bool fConsole, int nResult) {
    pRefusal->pszMessage = pszMessage;
    pRefusal->fConsole = fConsole;
    pRefusal->nResult = nResult;
    return false;
}

void Notice(const FlatPlanHooks& hooks, LPCWSTR pszText) {
    if (hooks.pfnNotice) hooks.pfnNotice(hooks.pContext, pszText);
}

// True when the data begins with an MBR (55 AA) whose first partition runs
// past the target's last sector: written there, its partition table and the
// volume's boot record would claim sectors the disk does not have.
bool PartitionRunsPastTarget(const ByteStore& image, const FlatPlan& plan, uint64_t qwDataLength,
                             uint32_t dwTargetSectors) {
    uint8_t mbr[SECTOR_BYTES];
    if (qwDataLength < SECTOR_BYTES || IoFailed(StoreReadAt(image, plan.qwDataOffset, mbr, sizeof(mbr)))) {
        return false;
    }
    if (LeGet16(mbr, BOOT_SIG_OFFSET) != BOOT_SIGNATURE || mbr[MBR_PART1_TYPE] == 0) return false;
    const uint64_t qwEnd = static_cast<uint64_t>(LeGet32(mbr, MBR_PART1_LBA)) + LeGet32(mbr, MBR_PART1_SECTORS);
    return LeGet32(mbr, MBR_PART1_SECTORS) != 0 && qwEnd > dwTargetSectors;
}

}  // namespace

bool PlanFlatWrite(const ByteStore& image, uint64_t qwImageBytes, const FlatTarget& target, const FlatPlanHooks& hooks,
                   FlatPlan* pPlan, FlatRefusal* pRefusal) {
    *pPlan = FlatPlan{};
    *pRefusal = FlatRefusal{};
    const uint32_t dwSectorBytes = target.dwBytesPerSector;
    const uint64_t qwFileLength = qwImageBytes;
    // The data must be whole device sectors. With 512-byte sectors that is
    // the same as a file of whole sectors, header included; on a device with
    // larger sectors a header-led file is data + 512 bytes.
    auto wholeSectors = [&](uint64_t qwBytes) { return dwSectorBytes != 0 && qwBytes % dwSectorBytes == 0; };
    if (!wholeSectors(qwFileLength) && !(dwSectorBytes > IMAGE_HEADER_BYTES && qwFileLength >= IMAGE_HEADER_BYTES &&
                                         wholeSectors(qwFileLength - IMAGE_HEADER_BYTES))) {
        return Refuse(pRefusal, TEXT("***ERROR*** Flat file length does not match sector size!\n"), true,
                      FLAT_ERR_TRANSFER);
    }
    // Back to the start (a read of no bytes reaches it), then the header:
    // a start out of reach is told from a header that cannot be read.
    uint8_t header[IMAGE_HEADER_BYTES];
    if (IoFailed(StoreReadAt(image, 0, header, 0))) {
        return Refuse(pRefusal, TEXT("***ERROR*** Image file operation error\r\n"), false, FLAT_ERR_ACCESS);
    }
    if (IoFailed(StoreReadAt(image, 0, header, sizeof(header)))) {
        return Refuse(pRefusal, TEXT("***ERROR*** read failed while testing for header!\n"), false, FLAT_ERR_TRANSFER);
    }
    uint64_t qwDataLength = qwFileLength;
    if (ImageHeaderPresent(header)) {
        qwDataLength -= IMAGE_HEADER_BYTES;
        Notice(hooks, TEXT("Validating the image header..."));
        if (!ImageHeaderValid(header)) {
            return Refuse(pRefusal, TEXT("***ERROR*** Invalid image file!\n"), false, FLAT_ERR_TRANSFER);
        }
        pPlan->fHeader = true;
        pPlan->qwDataOffset = IMAGE_HEADER_BYTES;
    } else {
        Notice(hooks, TEXT("WARNING: Header signature not present, assuming NOHEADER!"));
        // Back to the start, where the data begins.
        if (IoFailed(StoreReadAt(image, 0, header, 0))) {
            return Refuse(pRefusal, TEXT("***ERROR*** Image file operation error\r\n"), false, FLAT_ERR_ACCESS);
        }
    }
    if (!wholeSectors(qwDataLength)) {
        return Refuse(pRefusal, TEXT("***ERROR*** Flat file length does not match sector size!\n"), true,
                      FLAT_ERR_TRANSFER);
    }
    Notice(hooks, TEXT("Performing FLATCOPY to target device..."));
    pPlan->qwSectorCount = qwDataLength / dwSectorBytes;
    if (hooks.pfnSectorCount) hooks.pfnSectorCount(hooks.pContext, pPlan->qwSectorCount, target.dwTotalSectors);
    if (pPlan->qwSectorCount > target.dwTotalSectors ||
        PartitionRunsPastTarget(image, *pPlan, qwDataLength, target.dwTotalSectors)) {
        return Refuse(pRefusal, szFlatTargetTooSmall, true, FLAT_ERR_TRANSFER);
    }
    return true;
}
