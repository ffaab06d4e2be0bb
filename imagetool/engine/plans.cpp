/*
 * Runs the restore and flat-write planners for an image against a disk and turns the verdict into
 * a result or JSON. RunPlans is the core: it goes straight to the flat write when told to,
 * otherwise asks the restore planner first and hands over to the flat one if that answers flat.
 * SmallestTarget calls it again and again with disks of growing size until one is accepted. The
 * other functions rebuild the source disk from the header, describe results, and look for a larger
 * cluster size that would give a bigger partition.
 */
#include "imagetool/engine/plans.h"

#include <cstring>

#include "ondisk/le.h"
#include "smbios/smbios.h"
#include "workstation/geometry.h"

namespace {

struct BiosContext {
    std::string strFamily;
};

// Callback for the restore planner; pContext is the BiosContext on RunPlans' stack, so it is valid
// only during that PlanRestore call.
bool AdmitsFamily(void* pContext, char* pszTargetBios) {
    auto* pBios = static_cast<BiosContext*>(pContext);
    return TargetListAdmits(pBios->strFamily.c_str(), pBios->strFamily.size(), pszTargetBios);
}

// The family as the unit's check cuts it from the version text.
std::string FamilyOf(const std::string& strVersion) {
    char szVersion[SYSTEM_BIOS_CHARS] = {};
    // Copying at most one character less than the zeroed buffer holds keeps the last byte zero,
    // since strncpy adds no terminator to text that fills its limit.
    strncpy(szVersion, strVersion.c_str(), SYSTEM_BIOS_CHARS - 1);
    const size_t cch = CutBiosFamily(szVersion, SYSTEM_BIOS_CHARS - 1);
    return std::string(szVersion, cch);
}

bool PlanFlat(const OpenedImage& image, const ResolvedTarget& target, PlanOutcome* pOutcome) {
    FlatRefusal refusal;
    const FlatPlanHooks hooks{nullptr, nullptr, nullptr};
    // Set before planning, so that a refusal too is reported as the flat write's and not the
    // restore's.
    pOutcome->fFlat = true;
    if (PlanFlatWrite(image.reader.Store(), image.reader.Length(), ToFlatTarget(target), hooks, &pOutcome->flat,
                      &refusal)) {
        return true;
    }
    pOutcome->strMessage = ProductText(refusal.pszMessage);
    return false;
}

}  // namespace

PlanOutcome RunPlans(const OpenedImage& image, const ResolvedTarget& target, const std::optional<std::string>& bios,
                     bool fWriteFlat) {
    PlanOutcome outcome;
    if (fWriteFlat) {
        outcome.fAccepted = PlanFlat(image, target, &outcome);
        return outcome;
    }
    BiosContext context{bios ? FamilyOf(*bios) : std::string()};
    // Without a BIOS version the last hook is null and the family goes unchecked; an empty family
    // is then never compared with anything.
    const PlanHooks hooks{&context, nullptr, bios ? AdmitsFamily : nullptr};
    RestoreRefusal refusal;
    const PlanResult result = PlanRestore(image.reader.Store(), image.reader.Length(), ToRestoreTarget(target), hooks,
                                          &outcome.plan, &refusal);
    if (result == PLAN_REFUSED) {
        outcome.strMessage = ProductText(refusal.pszMessage);
        outcome.strDetail = ProductText(refusal.szDetail);
        return outcome;
    }
    // The restore planner leaves flat images to the flat write, whose verdict and message replace
    // its own.
    if (result == PLAN_FLAT) {
        outcome.fAccepted = PlanFlat(image, target, &outcome);
        return outcome;
    }
    outcome.fAccepted = true;
    return outcome;
}

std::optional<ResolvedTarget> SmallestTarget(const OpenedImage& image, bool fWriteFlat) {
    constexpr uint32_t HEADS = 4;
    constexpr uint32_t SECTORS_PER_TRACK = 32;
    constexpr uint64_t PER_CYLINDER = HEADS * SECTORS_PER_TRACK;
    // Keeps the sector count within 32 bits: 0xFFFFFFFF / 128 is 33554431 cylinders, or 4294967168
    // sectors.
    constexpr uint64_t MAX_CYLINDERS = 0xFFFFFFFFull / PER_CYLINDER;
    auto targetOf = [&](uint64_t qwCylinders) {
        BlankDisk blank;
        blank.qwSectors = qwCylinders * PER_CYLINDER;
        blank.fHeads = blank.fSectorsPerTrack = true;
        blank.dwHeads = HEADS;
        blank.dwSectorsPerTrack = SECTORS_PER_TRACK;
        return ResolveTarget(blank);
    };
    auto accepts = [&](uint64_t qwCylinders) {
        // No BIOS version is passed, so only the image and the disk's size and geometry decide.
        return RunPlans(image, targetOf(qwCylinders), std::nullopt, fWriteFlat).fAccepted;
    };
    // Every plan refuses a disk smaller than the file: start a cylinder
    // below its size and go up; size refusals come before the tree's dry
    // run, so the steps are cheap.
    const uint64_t qwFileSectors = image.reader.Length() / SECTOR_BYTES;
    // A file of 1000000 sectors holds 7812 whole cylinders, so the search starts at 7811 and this
    // loop tries up to 7874. Very small files start at 1, as a disk of no cylinders makes no
    // sense.
    uint64_t qwCylinders = qwFileSectors / PER_CYLINDER > 1 ? qwFileSectors / PER_CYLINDER - 1 : 1;
    for (int i = 0; i < 64 && qwCylinders <= MAX_CYLINDERS; ++i, ++qwCylinders) {
        if (accepts(qwCylinders)) return targetOf(qwCylinders);
    }
    // Further out: doubling, then halving the gap (the plans accept every
    // larger disk once one is accepted, but for a tree that some cluster
    // sizes refuse).
    uint64_t qwLow = qwCylinders - 1;
    // From here qwLow is a refused size and qwHigh the next one to try. Doubling moves both up
    // until qwHigh is accepted, with the last try held at MAX_CYLINDERS.
    uint64_t qwHigh = qwCylinders;
    while (!accepts(qwHigh)) {
        if (qwHigh == MAX_CYLINDERS) return std::nullopt;
        qwLow = qwHigh;
        qwHigh = qwHigh * 2 > MAX_CYLINDERS ? MAX_CYLINDERS : qwHigh * 2;
    }
    // Keeps qwLow refused and qwHigh accepted while the gap halves, so at a gap of 1 qwHigh is the
    // answer. With 7875 refused and 15750 accepted, the next size tried is 11812.
    while (qwHigh - qwLow > 1) {
        const uint64_t qwMid = qwLow + (qwHigh - qwLow) / 2;
        if (accepts(qwMid)) {
            qwHigh = qwMid;
        } else {
            qwLow = qwMid;
        }
    }
    return targetOf(qwHigh);
}

// Widened to 64 bits before the addition, so a stored 0xFFFFFFFF does not wrap to 0. A stored 977
// gives 978 for a compact image and 977 for a flat one.
uint64_t SourceCylinders(const uint8_t* pHeader) {
    // The compact capture stores the device's cylinders less one.
    return uint64_t(LeGet32(pHeader, IH_Cylinders)) + (pHeader[IH_ImageType] == IMG_TYPE_FLAT ? 0 : 1);
}

std::optional<BlankDisk> SourceDiskOf(const OpenedImage& image) {
    if (!image.fHeaderValid) return std::nullopt;
    const uint32_t dwSpt = LeGet16(image.header, IH_SectorsPerTrack);
    const uint32_t dwHeads = LeGet16(image.header, IH_Heads);
    const uint64_t qwCylinders = SourceCylinders(image.header);
    const uint64_t qwSectors = qwCylinders * dwHeads * dwSpt;
    // One zero factor is enough to make the product zero, so this single test covers missing
    // heads, sectors per track and cylinders.
    if (qwSectors == 0) return std::nullopt;
    BlankDisk blank;
    blank.qwSectors = qwSectors;
    blank.fHeads = blank.fSectorsPerTrack = true;
    blank.dwHeads = dwHeads;
    blank.dwSectorsPerTrack = dwSpt;
    // Only flat headers have their sector size read here; other images keep BlankDisk's default.
    if (image.kind == KIND_FLAT) {
        const uint32_t dwSectorBytes = LeGet16(image.header, IH_SectorSize);
        // Only a size the host's devices take (sector=B) makes such a disk.
        if (!ws::IsSectorSizeOption(dwSectorBytes)) return std::nullopt;
        blank.dwSectorBytes = dwSectorBytes;
    }
    return blank;
}

void DescribeOutcome(const PlanOutcome& outcome, bool fBiosChecked, Json* pJson) {
    Json& j = *pJson;
    // Follows the planner that decided, not the run mode: a restore passed on to the flat write is
    // called a flat write.
    j["operation"] = outcome.fFlat ? "flat write" : "restore";
    j["biosChecked"] = fBiosChecked;
    j["accepted"] = outcome.fAccepted;
    j["message"] = outcome.fAccepted ? Json(nullptr) : Json(outcome.strMessage);
    if (!outcome.strDetail.empty()) j["detail"] = outcome.strDetail;
}

Json DescribeTarget(const ResolvedTarget& target) {
    const DiskGeometry& g = target.geometry;
    Json j;
    // The size as the blank disk was given; wholeCylinderSectors below comes from the resolved
    // geometry, so the two can differ.
    j["sectors"] = target.blank.qwSectors;
    j["bytesPerSector"] = g.dwBytesPerSector;
    j["heads"] = g.dwHeads;
    j["sectorsPerTrack"] = g.dwSectorsPerTrack;
    j["cylinders"] = g.dwCylinders;
    j["wholeCylinderSectors"] = g.dwTotalSectors;
    return j;
}

uint32_t RepackClusterSize(const RestorePlan& plan, const RestoreTarget& target, RestoreLayout* pLayout) {
    uint32_t dwBest = plan.layout.dwPartitionSectors;
    uint32_t dwChosen = 0;
    RestoreLayout chosen{};
    // Tries each doubling above the image's own size: from 8 sectors it tries 16, 32 and 64, and
    // from 64 nothing, which returns 0. Sizes that give no valid layout are passed over.
    for (uint32_t s = static_cast<uint32_t>(plan.imagePbr[BPB_SecPerClus]) * 2; s <= 64; s *= 2) {
        RestoreLayout other{};
        if (ComputeRestoreLayout(target.dwSectorsPerTrack, target.dwHeads, target.dwCylinders, static_cast<uint8_t>(s),
                                 LeGet16(plan.imagePbr, BPB_RootEntCnt), SECTOR_BYTES, &other) != LAYOUT_OK) {
            continue;
        }
        // Strictly larger, so that of two sizes with equal partitions the smaller cluster wins.
        // Starting from the image's own partition means a size that gains nothing is never chosen.
        if (other.dwPartitionSectors > dwBest) {
            dwBest = other.dwPartitionSectors;
            dwChosen = s;
            chosen = other;
        }
    }
    // Larger clusters cost room in every file's last cluster: worth it only
    // for a tenth of the disk or more.
    const uint64_t qwDisk = uint64_t(target.dwCylinders) * target.dwHeads * target.dwSectorsPerTrack;
    // Multiplying the gain avoids the rounding of a division: on a disk of 1000000 sectors a gain
    // of 100000 passes and 99999 does not. *pLayout is left untouched when 0 is returned.
    if (dwChosen == 0 || (uint64_t(dwBest) - plan.layout.dwPartitionSectors) * REPACK_GAIN_DIVISOR < qwDisk) return 0;
    if (pLayout) *pLayout = chosen;
    return dwChosen;
}
