// The product's own plans over an image and a target: PlanRestore as the
// restore runs it, and PlanFlatWrite where the image goes to the flat write
// (a valid flat header, or the -writeflat run mode).
#pragma once

#include <optional>
#include <string>

#include "imagetool/engine/image_open.h"
#include "imagetool/engine/output.h"
#include "imagetool/engine/target.h"
#include "restore/flat_plan.h"
#include "restore/restore_plan.h"

struct PlanOutcome {
    bool fAccepted = false;
    bool fFlat = false;      // the flat write decided (PlanRestore said flat, or -writeflat)
    std::string strMessage;  // the refusal's text, without its line end
    std::string strDetail;   // the detail line printed before it, if any
    RestorePlan plan = {};   // PlanRestore's result (compact: the layout)
    FlatPlan flat = {};      // PlanFlatWrite's result
};

// Runs the plans of plxce for the image onto the target: the restore's
// (then the flat write's for a flat image), or the flat write's alone when
// fWriteFlat. bios: the unit's BIOS version; without it the family is not
// checked (as with -xb).
PlanOutcome RunPlans(const OpenedImage& image, const ResolvedTarget& target, const std::optional<std::string>& bios,
                     bool fWriteFlat);

// A repack must give the partition at least this fraction (1/N) of the
// whole disk more than the image's own layout.
constexpr uint32_t REPACK_GAIN_DIVISOR = 10;

// The cluster size (sectors) of the image repacked so that the restore
// gives the target the largest partition: of the sizes larger than the
// image's (up to 64 sectors), the smallest whose layout gives the largest
// partition, when that partition is larger than the image's own layout's
// (plan.layout) by at least a tenth of the target's whole cylinders; 0 when
// none is. *pLayout gets that layout when given.
uint32_t RepackClusterSize(const RestorePlan& plan, const RestoreTarget& target, RestoreLayout* pLayout = nullptr);

// The smallest blank disk of 4 heads x 32 sectors per track (the unit's
// flash disk geometry) that the image can be restored or written onto
// without a BIOS check (with fWriteFlat: written by plxce -writeflat);
// none when no disk of up to 2^32 sectors takes it.
std::optional<ResolvedTarget> SmallestTarget(const OpenedImage& image, bool fWriteFlat = false);

// The cylinders of the disk the header's image was taken from: the
// header's count, which compact headers store less one.
uint64_t SourceCylinders(const uint8_t* pHeader);

// The disk the image was taken from, as its header records it (compact
// headers store the cylinders less one); none without a valid header or
// geometry.
std::optional<BlankDisk> SourceDiskOf(const OpenedImage& image);

// The outcome's verdict in JSON: operation, biosChecked, accepted, message
// (null when accepted) and, only when the refusal has one, detail.
void DescribeOutcome(const PlanOutcome& outcome, bool fBiosChecked, Json* pJson);

// JSON of a target's geometry: sectors given, heads, sectors per track,
// cylinders, whole-cylinder sectors, bytes per sector.
Json DescribeTarget(const ResolvedTarget& target);
