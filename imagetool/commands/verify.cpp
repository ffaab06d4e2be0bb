// plxce-image verify: does a disk hold what was restored or written from
// the image? A flat image against the disk's bytes; a compact image against
// everything the restore writes (verify_compact.h), laid out as plxce's
// restore lays it or as write lays it for the disk's size. Beside the
// comparison, the image against its IMAGE.sha256.

#include <cstring>
#include <iostream>
#include <thread>
#include <vector>

#include "imagetool/commands/commands.h"
#include "imagetool/engine/image_open.h"
#include "imagetool/engine/output.h"
#include "imagetool/engine/plans.h"
#include "imagetool/engine/progress.h"
#include "imagetool/engine/repacked_image.h"
#include "imagetool/engine/sha256.h"
#include "imagetool/engine/verify_compact.h"
#include "ondisk/fat_layout.h"
#include "ondisk/le.h"
#include "workstation/page_buffer.h"

namespace {

// Small enough that both pieces stay in the processor's cache.
constexpr size_t COMPARE_BYTES = 64 * 1024;

// The flat write puts the image's data from the disk's sector 0.
void VerifyFlat(const OpenedImage& image, const ImageReader& disk, Progress* pProgress, Json* pReport) {
    const uint64_t qwBase = image.fHeader ? IMAGE_HEADER_BYTES : 0;
    Json& j = *pReport;
    j["kind"] = "flat";
    j["bytes"] = image.reader.Length() - qwBase;
    std::string strWhat;
    const bool fEqual = VerifyFlatImage(image, disk, pProgress, &strWhat);
    j["equal"] = fEqual;
    j["difference"] = fEqual ? Json(nullptr) : Json{{"path", nullptr}, {"what", strWhat}};
}

// The cluster size write repacked the image to for this disk, or 0 when
// the disk was laid out from the image as it is. write repacks where the
// image's clusters would limit the disk's partition (RepackClusterSize of
// the restore's plan for the disk); plxce's restore and write --as-unit
// never do. The two layouts never give the same partition size, so the
// disk's MBR tells which it holds; a disk that holds neither is compared
// with write's.
uint32_t RepackedForDisk(const OpenedImage& image, const ImageReader& disk) {
    uint8_t mbr[SECTOR_BYTES] = {};
    const bool fMbr = disk.Read(0, mbr, SECTOR_BYTES);
    const RestoreTarget target = DiskGeometryOf(disk, fMbr ? mbr : nullptr);
    RestorePlan plan{};
    RestoreRefusal refusal;
    if (PlanRestore(image.reader.Store(), image.reader.Length(), target, PlanHooks{}, &plan, &refusal) !=
        PLAN_COMPACT) {
        return 0;
    }
    const uint32_t dwSpc = RepackClusterSize(plan, target);
    if (dwSpc == 0 || (fMbr && LeGet32(mbr, MBR_PART1_SECTORS) == plan.layout.dwPartitionSectors)) return 0;
    return dwSpc;
}

bool VerifyCompact(OpenedImage& image, const ImageReader& disk, const VerifyOptions& options, Progress* pProgress,
                   Json* pReport, std::string* pstrError) {
    // Boot-code files are given to plxce's restore only: such a disk was
    // never repacked. An image that cannot be repacked write never wrote
    // repacked either.
    uint32_t dwRepack = options.mbrCode || options.pbrCode ? 0 : RepackedForDisk(image, disk);
    RepackedImage repacked;
    OpenedImage repackedImage;
    const RepackedImage::Reading reading{&repacked, image.reader.Store()};
    std::string strIgnored;
    if (dwRepack != 0 && (!repacked.Build(image, dwRepack, &strIgnored) ||
                          !repacked.Open(&repackedImage, image.reader.Path(), &reading, &strIgnored))) {
        dwRepack = 0;
    }
    CompactVerification result;
    if (!VerifyCompactImage(dwRepack ? repackedImage : image, disk, options.mbrCode, options.pbrCode, pProgress,
                            &result, pstrError)) {
        return false;
    }
    pProgress->Finish();
    Json& j = *pReport;
    j["kind"] = "compact";
    j["repackedTo"] = dwRepack ? Json(dwRepack) : Json(nullptr);
    j["equal"] = result.fEqual;
    j["difference"] = result.fEqual ? Json(nullptr)
                                    : Json{{"path", result.strPath.empty() ? Json(nullptr) : Json(result.strPath)},
                                           {"what", result.strWhat}};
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
    Json restored = *pReport;
    std::string strIgnored;
    if (VerifyCompact(image, disk, options, pProgress, &restored, &strIgnored) && restored["equal"].get<bool>()) {
        *pReport = restored;
    }
    return true;
}

// The repack write made for the disk, as the verdict names it ("" for none).
std::string RepackText(const Json& j) {
    if (!j.contains("repackedTo") || j["repackedTo"].is_null()) return "";
    return "repacked to " + SizeText(j["repackedTo"].get<double>() * SECTOR_BYTES) +
           " clusters for the disk's size, as write lays it out";
}

void PrintVerdict(const VerifyOptions& options, const Json& j) {
    const std::string strRepack = RepackText(j);
    if (j["equal"].get<bool>()) {
        if (options.fJson) return;
        std::cout << options.strDisk << " holds " << options.strImage
                  << (strRepack.empty() ? std::string() : ", " + strRepack) << " ("
                  << (j["kind"] == "flat" ? std::to_string(j["bytes"].get<uint64_t>()) + " bytes"
                                          : std::to_string(j["files"].get<uint64_t>()) + " files, " +
                                                std::to_string(j["folders"].get<uint64_t>()) + " folders, " +
                                                std::to_string(j["bytes"].get<uint64_t>()) + " bytes")
                  << ")\n";
        return;
    }
    const Json& d = j["difference"];
    PrintError(options.strDisk + ": does not hold what " +
               (j["kind"] == "flat" ? "a flat write"
                : strRepack.empty() ? "a restore"
                                    : "write") +
               " of " + options.strImage + (strRepack.empty() ? std::string() : " (" + strRepack + ")") +
               " writes: " + (d["path"].is_null() ? std::string() : d["path"].get<std::string>() + ": ") +
               d["what"].get<std::string>());
}

// The image against its IMAGE.sha256, hashed on a thread of its own (with
// a reader of its own) while the disk is compared.
class SumCheck {
  public:
    ~SumCheck() { Finish(); }
    // Reads the sum file and starts the hash. False when the sum file is
    // there but holds no digest for the image (*pstrError says why).
    bool Start(const VerifyOptions& options, const OpenedImage& image, std::string* pstrError) {
        m_strFile = SumFilePath(options.strImage);
        if (options.fNoSum) return true;
        m_nPresent = ReadSumFile(options.strImage, &m_strExpected, pstrError);
        if (m_nPresent <= 0) return m_nPresent == 0;
        if (!ReopenImage(image, &m_own, &m_strError)) return true;
        m_thread = std::thread([this] { m_fHashed = HashFile(m_own.reader, nullptr, &m_strActual, &m_strError); });
        return true;
    }
    void Finish() {
        if (m_thread.joinable()) m_thread.join();
    }
    // After Finish: false when the image does not match, or cannot be hashed.
    bool Sound() const { return m_nPresent != 1 || (m_fHashed && m_strActual == m_strExpected); }
    Json Report() const {
        Json j{{"file", m_strFile}, {"present", m_nPresent == 1}, {"checked", m_nPresent == 1}};
        j["matches"] = m_nPresent == 1 && m_fHashed ? Json(m_strActual == m_strExpected) : Json(nullptr);
        j["error"] = m_nPresent == 1 && !m_fHashed ? Json(m_strError) : Json(nullptr);
        return j;
    }
    // A line on standard error where the image is not checked or does not
    // match.
    void PrintNote(const VerifyOptions& options) const {
        if (options.fNoSum) {
            PrintError(options.strImage + ": --no-sum: its data is not checked against " + m_strFile);
        } else if (m_nPresent == 0) {
            PrintError(options.strImage + ": no " + m_strFile +
                       " beside it, so its data is not checked (plxce-image sum writes one)");
        } else if (!m_fHashed) {
            PrintError(options.strImage + ": cannot be checked against " + m_strFile + ": it " + m_strError);
        } else if (m_strActual != m_strExpected) {
            PrintError(options.strImage + " does not match " + m_strFile + ": the sum file holds " + m_strExpected +
                       ", the image's bytes give " + m_strActual);
        }
    }

  private:
    std::string m_strFile;
    int m_nPresent = 0;
    std::string m_strExpected;
    OpenedImage m_own;
    std::thread m_thread;
    bool m_fHashed = false;
    std::string m_strActual;
    std::string m_strError;
};

}  // namespace

bool VerifyFlatImage(const OpenedImage& image, const ImageReader& disk, Progress* pProgress, std::string* pstrWhat) {
    const uint64_t qwBase = image.fHeader ? IMAGE_HEADER_BYTES : 0;
    const uint64_t qwLength = image.reader.Length() - qwBase;
    std::string& strWhat = *pstrWhat;
    strWhat.clear();
    if (disk.Length() < qwLength) {
        strWhat = "the disk (" + std::to_string(disk.Length()) + " bytes) is shorter than the image's " +
                  std::to_string(qwLength) + " bytes";
        return false;
    }
    pProgress->Start(qwLength);
    ws::PageBuffer pieceA, pieceB;
    if (!pieceA.Allocate(COMPARE_BYTES) || !pieceB.Allocate(COMPARE_BYTES)) {
        strWhat = "out of memory";
        return false;
    }
    uint8_t* const a = pieceA.Data();
    uint8_t* const b = pieceB.Data();
    for (uint64_t qwDone = 0; qwDone < qwLength && strWhat.empty();) {
        const size_t cb = static_cast<size_t>(qwLength - qwDone < COMPARE_BYTES ? qwLength - qwDone : COMPARE_BYTES);
        if (!image.reader.Read(qwBase + qwDone, a, cb)) {
            strWhat = "the image cannot be read at byte " + std::to_string(qwBase + qwDone);
        } else if (!disk.Read(qwDone, b, cb)) {
            strWhat = "the disk cannot be read at byte " + std::to_string(qwDone);
        } else if (memcmp(a, b, cb) != 0) {
            size_t i = 0;
            while (a[i] == b[i]) ++i;
            strWhat = "differs at byte " + std::to_string(qwDone + i) + " (sector " +
                      std::to_string((qwDone + i) / SECTOR_BYTES) + ")";
        }
        pProgress->Add(cb);
        qwDone += cb;
    }
    pProgress->Finish();
    return strWhat.empty();
}

int RunVerify(const VerifyOptions& options) {
    OpenedImage image;
    ImageReader disk;
    SumCheck sum;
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
    if (fOk && !sum.Start(options, image, &strError)) {
        fOk = false;
        strError += ": give --no-sum to verify without it";
    }
    Json j;
    j["image"] = options.strImage;
    j["disk"] = options.strDisk;
    Progress progress(ProgressWanted(options.fQuiet, options.fJson));
    if (fOk && !VerifyByKind(image, disk, options, &progress, &j, &strError)) {
        fOk = false;
        strError = options.strImage + ": " + strError;
    }
    if (!fOk) {
        PrintError(strError);
        if (options.fJson) PrintJson(Json{{"image", options.strImage}, {"disk", options.strDisk}, {"error", strError}});
        return EXIT_FAILS;
    }
    sum.Finish();
    j["sum"] = sum.Report();
    j["sound"] = j["equal"].get<bool>() && sum.Sound();
    if (options.fJson) PrintJson(j);
    PrintVerdict(options, j);
    sum.PrintNote(options);
    return j["sound"].get<bool>() ? EXIT_GOOD : EXIT_FAILS;
}
