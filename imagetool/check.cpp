// plxce-image check: every check plxce makes before its first write, on
// the product's own plans; exit 0 when plxce would accept the image.
#include <iostream>

#include "imagetool/commands.h"
#include "imagetool/image_open.h"
#include "imagetool/output.h"
#include "imagetool/plans.h"

int RunCheck(const CheckOptions& options) {
    OpenedImage image;
    std::string strError;
    if (!OpenImage(options.strImage, &image, &strError)) {
        ReportFailure(options.strImage, strError, options.fJson);
        return EXIT_FAILS;
    }
    // The disk: as given; else the one the image was taken from, as its
    // header records it; else the smallest that could take it.
    std::optional<ResolvedTarget> target;
    const char* pszTargetSource = "given";
    if (options.target) {
        target = ResolveTarget(*options.target);
    } else if (const std::optional<BlankDisk> source = SourceDiskOf(image)) {
        target = ResolveTarget(*source);
        pszTargetSource = "source disk";
    } else {
        target = SmallestTarget(image);
        pszTargetSource = "smallest disk";
    }
    Json j;
    j["image"] = options.strImage;
    PlanOutcome outcome;
    if (target) {
        outcome = RunPlans(image, *target, options.bios, options.fWriteFlat);
        j["target"] = DescribeTarget(*target);
        j["target"]["source"] = pszTargetSource;
    } else {
        // No disk up to the largest takes the image: the refusal on the
        // largest says why.
        BlankDisk largest;
        largest.qwSectors = 0xFFFFFFFFu;
        const ResolvedTarget huge = ResolveTarget(largest);
        outcome = RunPlans(image, huge, options.bios, options.fWriteFlat);
        j["target"] = DescribeTarget(huge);
        j["target"]["source"] = "largest disk";
    }
    j["operation"] = outcome.fFlat ? "flat write" : "restore";
    j["biosChecked"] = options.bios.has_value();
    j["accepted"] = outcome.fAccepted;
    j["message"] = outcome.fAccepted ? Json(nullptr) : Json(outcome.strMessage);
    j["detail"] = outcome.strDetail.empty() ? Json(nullptr) : Json(outcome.strDetail);
    if (options.fJson) {
        PrintJson(j);
    } else if (outcome.fAccepted) {
        std::cout << options.strImage << ": accepted (" << j["operation"].get<std::string>() << " onto "
                  << DescribeSectors(j["target"]["sectors"].get<uint64_t>(),
                                     j["target"]["bytesPerSector"].get<uint32_t>())
                  << ", " << pszTargetSource << (options.bios ? "" : ", BIOS family not checked") << ")\n";
    }
    if (!outcome.fAccepted) {
        PrintError(options.strImage + ": refused by the " + j["operation"].get<std::string>() + ": " +
                   outcome.strMessage + (outcome.strDetail.empty() ? "" : " (" + outcome.strDetail + ")"));
        return EXIT_FAILS;
    }
    return EXIT_GOOD;
}
