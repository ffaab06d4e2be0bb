// plxce-image convert and repack: compact images made by the compact
// capture's own copy core, over a flat image (convert) or a compact image
// (repack) as the source volume. Each image is made in two passes of the
// same copy (image_writer.h): a layout pass without the file data, then the
// data pass, hashed as it is written, for IMAGE.sha256.
#include <iostream>
#include <string>

#include "image/image_header.h"
#include "imagetool/commands/commands.h"
#include "imagetool/engine/image_open.h"
#include "imagetool/engine/new_file.h"
#include "imagetool/engine/output.h"
#include "imagetool/engine/pack.h"
#include "imagetool/engine/progress.h"
#include "imagetool/engine/sha256.h"
#include "ondisk/le.h"
#include "workstation/stop.h"

namespace {

void Report(bool fJson, const std::string& strVerb, const std::string& strFrom, const std::string& strTo,
            const PackResult& r) {
    if (fJson) {
        PrintJson(Json{{"source", strFrom},
                       {"image", strTo},
                       {"sectorsPerCluster", r.dwSectorsPerCluster},
                       {"clustersUsed", r.dwClustersUsed},
                       {"sha256", r.strHex},
                       {"sumFile", SumFilePath(strTo)}});
    } else {
        std::cout << strVerb << " " << strFrom << " -> " << strTo << ": " << r.cbCluster << "-byte clusters, "
                  << r.dwClustersUsed << " clusters used; its SHA-256 in " << SumFilePath(strTo) << "\n";
    }
}

int Refuse(const std::string& strImage, const std::string& strText, bool fJson) {
    ReportFailure(strImage, strText, fJson);
    return EXIT_FAILS;
}

// A destination that is the source, by identity, whatever name leads to it
// (a hard link, a link to it): refused before any work. The writer refuses
// every other destination it cannot replace.
bool DestinationIsSource(const std::string& strFrom, const std::string& strTo, const char* pszWould, bool fJson) {
    if (!SameFile(strFrom, strTo)) return false;
    ReportFailure(strFrom, pszWould, fJson);
    return true;
}

}  // namespace

int RunConvert(const ConvertOptions& options) {
    const std::string& strFrom = options.strFlatImage;
    // A stop signal from here on ends the run at its next write, with the
    // file begun beside the destination removed.
    ws::InstallStopHandlers();
    OpenedImage image;
    std::string strError;
    if (!OpenImage(strFrom, &image, &strError)) return Refuse(strFrom, strError, options.fJson);
    if (image.fHeader && !image.fHeaderValid) return Refuse(strFrom, "the image's header is invalid", options.fJson);
    if (image.fHeader && image.kind != KIND_FLAT) {
        return Refuse(strFrom, "not a flat image (its header says compact); see repack", options.fJson);
    }
    if (DestinationIsSource(strFrom, options.strCompactImage, "the compact image would replace the flat image",
                            options.fJson)) {
        return EXIT_FAILS;
    }
    if (image.fHeader && LeGet16(image.header, IH_SectorSize) != SECTOR_BYTES) {
        return Refuse(strFrom, "the flat image does not hold 512-byte sectors", options.fJson);
    }
    image.reader.StreamSequentialReads();
    PackResult result;
    PackFailure failure;
    auto open = [&](bool fLayout, Pass& pass, PackFailure* pFailure) {
        return OpenFlatSource(image, strFrom, fLayout, pass, pFailure);
    };
    if (!Pack(open, strFrom, options.strCompactImage, false, ProgressWanted(options.fQuiet, options.fJson), &result,
              &failure)) {
        ReportPackFailure(failure, strFrom, options.fJson);
        return EXIT_FAILS;
    }
    Report(options.fJson, "converted", strFrom, options.strCompactImage, result);
    return EXIT_GOOD;
}

int RunRepack(const RepackOptions& options) {
    const std::string& strFrom = options.strImage;
    const uint32_t dwSpc = options.uSectorsPerCluster;
    if (dwSpc == 0 || dwSpc > 64 || (dwSpc & (dwSpc - 1)) != 0) {
        PrintError("--cluster-size must be 1, 2, 4, 8, 16, 32 or 64 sectors");
        return EXIT_USAGE;
    }
    ws::InstallStopHandlers();
    OpenedImage image;
    std::string strError;
    if (!OpenImage(strFrom, &image, &strError)) return Refuse(strFrom, strError, options.fJson);
    if (image.fHeader && !image.fHeaderValid) return Refuse(strFrom, "the image's header is invalid", options.fJson);
    // The repacked image keeps the header: one the restore refuses for its
    // sector size would give an image it refuses too.
    if (image.fHeader && image.kind == KIND_COMPACT && LeGet16(image.header, IH_SectorSize) != SECTOR_BYTES) {
        return Refuse(strFrom,
                      "the compact image's header gives sectors of " +
                          std::to_string(LeGet16(image.header, IH_SectorSize)) +
                          " bytes; plxce's restore takes only 512-byte sectors",
                      options.fJson);
    }
    if (DestinationIsSource(strFrom, options.strOutput, "the repacked image would replace its source", options.fJson)) {
        return EXIT_FAILS;
    }
    image.reader.StreamSequentialReads();
    PackResult result;
    PackFailure failure;
    auto open = [&](bool fLayout, Pass& pass, PackFailure* pFailure) {
        return OpenCompactSource(image, strFrom, dwSpc, fLayout, pass, pFailure);
    };
    if (!Pack(open, strFrom, options.strOutput, !image.fHeader, ProgressWanted(options.fQuiet, options.fJson), &result,
              &failure)) {
        ReportPackFailure(failure, strFrom, options.fJson);
        return EXIT_FAILS;
    }
    Report(options.fJson, "repacked", strFrom, options.strOutput, result);
    return EXIT_GOOD;
}
