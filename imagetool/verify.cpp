// plxce-image verify: does a disk hold what was restored or written from
// the image? A flat image against the disk's bytes; a compact image against
// everything the restore writes (verify_compact.h).
#include <cstring>
#include <iostream>
#include <vector>

#include "imagetool/commands.h"
#include "imagetool/image_open.h"
#include "imagetool/output.h"
#include "imagetool/progress.h"
#include "imagetool/verify_compact.h"

namespace {

// Small enough that both pieces stay in the processor's cache.
constexpr size_t COMPARE_BYTES = 64 * 1024;

// The flat write puts the image's data from the disk's sector 0.
void VerifyFlat(const OpenedImage& image, const ImageReader& disk, Progress* pProgress, Json* pReport) {
    // The base matches the one in VerifyFlatImage: with a header, image byte IMAGE_HEADER_BYTES +
    // n stands against disk byte n, so the reported count leaves the header out.
    const uint64_t qwBase = image.fHeader ? IMAGE_HEADER_BYTES : 0;
    Json& j = *pReport;
    j["kind"] = "flat";
    j["bytes"] = image.reader.Length() - qwBase;
    std::string strWhat;
    const bool fEqual = VerifyFlatImage(image, disk, pProgress, &strWhat);
    j["equal"] = fEqual;
    j["difference"] = fEqual ? Json(nullptr) : Json{{"path", nullptr}, {"what", strWhat}};
}

// Returns false only when no verdict could be reached, and then leaves *pReport untouched. A disk
// that differs still returns true, with "equal" false and the first difference filled in.
bool VerifyCompact(OpenedImage& image, const ImageReader& disk, const VerifyOptions& options, Progress* pProgress,
                   Json* pReport, std::string* pstrError) {
    CompactVerification result;
    if (!VerifyCompactImage(image, disk, options.mbrCode, options.pbrCode, pProgress, &result, pstrError)) {
        return false;
    }
    // VerifyCompactImage starts the progress but does not finish it, so this covers equal and
    // differing disks alike.
    pProgress->Finish();
    Json& j = *pReport;
    j["kind"] = "compact";
    j["equal"] = result.fEqual;
    // An empty path means the difference belongs to no file or folder, such as one in the MBR. It
    // becomes null, which PrintVerdict tests before it prints a path prefix.
    j["difference"] = result.fEqual ? Json(nullptr)
                                    : Json{{"path", result.strPath.empty() ? Json(nullptr) : Json(result.strPath)},
                                           {"what", result.strWhat}};
    // A difference stops the comparison early, so the counts then cover only the items visited up
    // to that point.
    j["files"] = result.qwFiles;
    j["folders"] = result.qwFolders;
    j["bytes"] = result.qwBytes;
    return true;
}

// Verifies by the image's kind. A headerless file that holds a disk is what
// a flat write writes from it, and also what the restore writes from it
// (plxce restores every headerless file as a compact image): the disk holds
// the image when it holds either, and the flat write's difference is the
// one reported when it holds neither.
bool VerifyByKind(OpenedImage& image, const ImageReader& disk, const VerifyOptions& options, Progress* pProgress,
                  Json* pReport, std::string* pstrError) {
    // The probe volume and its message are thrown away; the call can matter only through what it
    // changes in image, whose kind is tested next.
    if (!image.fHeader) {
        ImageVolume probe;
        std::string strIgnored;
        (void)OpenImageVolume(&image, &probe, &strIgnored);
    }
    if (image.kind != KIND_FLAT) return VerifyCompact(image, disk, options, pProgress, pReport, pstrError);
    VerifyFlat(image, disk, pProgress, pReport);
    if (image.fHeader || (*pReport)["equal"].get<bool>()) return true;
    image.fHeaderlessAsCompact = true;
    image.kind = KIND_COMPACT;
    // The second try fills a copy, so the flat difference survives when the restore does not match
    // either or cannot be checked.
    Json restored = *pReport;
    std::string strIgnored;
    if (VerifyCompact(image, disk, options, pProgress, &restored, &strIgnored) && restored["equal"].get<bool>()) {
        *pReport = restored;
    }
    return true;
}

// Success goes to standard output and is dropped in JSON mode; a difference goes through
// PrintError in both modes. The file and folder counts are read only for a compact report, since a
// flat one has neither.
void PrintVerdict(const VerifyOptions& options, const Json& j) {
    if (j["equal"].get<bool>()) {
        if (options.fJson) return;
        std::cout << options.strDisk << " holds " << options.strImage << " ("
                  << (j["kind"] == "flat" ? std::to_string(j["bytes"].get<uint64_t>()) + " bytes"
                                          : std::to_string(j["files"].get<uint64_t>()) + " files, " +
                                                std::to_string(j["folders"].get<uint64_t>()) + " folders, " +
                                                std::to_string(j["bytes"].get<uint64_t>()) + " bytes")
                  << ")\n";
        return;
    }
    const Json& d = j["difference"];
    PrintError(options.strDisk + ": does not hold what " + (j["kind"] == "flat" ? "a flat write" : "a restore") +
               " of " + options.strImage +
               " writes: " + (d["path"].is_null() ? std::string() : d["path"].get<std::string>() + ": ") +
               d["what"].get<std::string>());
}

}  // namespace

// *pstrWhat is both the message and the stop flag: it is emptied first, any text put in it ends
// the loop, and the result is whether it stayed empty. A failed read on either side therefore
// counts as not equal.
bool VerifyFlatImage(const OpenedImage& image, const ImageReader& disk, Progress* pProgress, std::string* pstrWhat) {
    const uint64_t qwBase = image.fHeader ? IMAGE_HEADER_BYTES : 0;
    const uint64_t qwLength = image.reader.Length() - qwBase;
    std::string& strWhat = *pstrWhat;
    strWhat.clear();
    // A longer disk is accepted; its bytes past the image's length are not compared.
    if (disk.Length() < qwLength) {
        strWhat = "the disk (" + std::to_string(disk.Length()) + " bytes) is shorter than the image's " +
                  std::to_string(qwLength) + " bytes";
        return false;
    }
    // Each byte is read once from either side, hence the factor two, matched by the Add in the
    // loop.
    pProgress->Start(2 * qwLength);
    std::vector<uint8_t> a(COMPARE_BYTES), b(COMPARE_BYTES);
    for (uint64_t qwDone = 0; qwDone < qwLength && strWhat.empty();) {
        // The last piece is cut to what is left: 150000 bytes go as 65536, 65536 and 18928.
        const size_t cb = static_cast<size_t>(qwLength - qwDone < COMPARE_BYTES ? qwLength - qwDone : COMPARE_BYTES);
        if (!image.reader.Read(qwBase + qwDone, a.data(), cb)) {
            strWhat = "the image cannot be read at byte " + std::to_string(qwBase + qwDone);
        } else if (!disk.Read(qwDone, b.data(), cb)) {
            strWhat = "the disk cannot be read at byte " + std::to_string(qwDone);
        } else if (memcmp(a.data(), b.data(), cb) != 0) {
            // No bound is needed, because memcmp has just found a difference within cb.
            size_t i = 0;
            while (a[i] == b[i]) ++i;
            strWhat = "differs at byte " + std::to_string(qwDone + i) + " (sector " +
                      std::to_string((qwDone + i) / SECTOR_BYTES) + ")";
        }
        pProgress->Add(2 * cb);
        qwDone += cb;
    }
    pProgress->Finish();
    return strWhat.empty();
}

// The first failure clears fOk and the later steps are skipped, so strError keeps the first
// reason. A difference and an error both give EXIT_FAILS; in JSON the error case has an "error"
// key instead of "equal".
int RunVerify(const VerifyOptions& options) {
    OpenedImage image;
    ImageReader disk;
    std::string strError;
    bool fOk = OpenImage(options.strImage, &image, &strError);
    if (!fOk) strError = options.strImage + ": " + strError;
    if (fOk && !disk.Open(options.strDisk, &strError)) {
        fOk = false;
        strError = options.strDisk + ": " + strError;
    }
    if (fOk && image.fHeader && !image.fHeaderValid) {
        fOk = false;
        strError = options.strImage + ": the image's header is invalid (plxce refuses it: see plxce-image check)";
    }
    Json j;
    j["image"] = options.strImage;
    j["disk"] = options.strDisk;
    Progress progress(ProgressWanted(options.fQuiet, options.fJson));
    if (fOk) {
        if (!VerifyByKind(image, disk, options, &progress, &j, &strError)) {
            fOk = false;
            strError = options.strImage + ": " + strError;
        }
    }
    if (!fOk) {
        PrintError(strError);
        if (options.fJson) PrintJson(Json{{"image", options.strImage}, {"disk", options.strDisk}, {"error", strError}});
        return EXIT_FAILS;
    }
    if (options.fJson) PrintJson(j);
    PrintVerdict(options, j);
    return j["equal"].get<bool>() ? EXIT_GOOD : EXIT_FAILS;
}
