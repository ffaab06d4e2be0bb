// plxce-image check: every check plxce makes before its first write, on
// the product's own plans; then what the image itself must agree on: a
// compact image's FAT with the contiguous layout the restore reads, and
// the file with its IMAGE.sha256 when there is one. Exit 0 only when plxce
// would accept the image and nothing disagrees.
#include <algorithm>
#include <iostream>
#include <vector>

#include "image/image_header.h"
#include "imagetool/commands/commands.h"
#include "imagetool/engine/image_open.h"
#include "imagetool/engine/output.h"
#include "imagetool/engine/plans.h"
#include "imagetool/engine/progress.h"
#include "imagetool/engine/sha256.h"
#include "imagetool/engine/tree.h"
#include "ondisk/fat_layout.h"
#include "ondisk/le.h"

namespace {

struct TargetChoice {
    std::optional<ResolvedTarget> target;
    const char* pszSource;
};

// The disk: as given; else the one the image was taken from, as its
// header records it; else the smallest that could take it.
TargetChoice ChooseTarget(const CheckOptions& options, const OpenedImage& image) {
    if (options.target) return {ResolveTarget(*options.target), "given"};
    if (const std::optional<BlankDisk> source = SourceDiskOf(image)) return {ResolveTarget(*source), "source disk"};
    return {SmallestTarget(image, options.fWriteFlat), "smallest disk"};
}

// An empty file of a compact image that names a cluster. The restore lays
// it a one-cluster chain there, as the unit does, which fsck.fat reports on
// the disk (a chain longer than the file); the image is no less sound.
struct EmptyFileWithCluster {
    std::string strPath;
    uint16_t wCluster;
};

std::vector<EmptyFileWithCluster> FindEmptyFilesWithClusters(ImageVolume& v) {
    class Finder : public TreeVisitor {
      public:
        TreeStep Item(const TreeEntry& e) override {
            if (!e.fFolder && e.Size() == 0 && e.FirstCluster() != 0) m_found.push_back({e.strPath, e.FirstCluster()});
            return TREE_CONTINUE;
        }
        std::vector<EmptyFileWithCluster> m_found;
    } finder;
    if (v.fCompactLayout && v.fLaid) WalkTree(&v.volume, nullptr, true, finder);
    return finder.m_found;
}

// Where a compact image's own FAT gives a chain other than the contiguous
// one the restore lays from the sizes.
struct FatFinding {
    bool fChecked = false;
    bool fAgrees = true;
    uint32_t dwCluster = 0;
    std::string strPath;  // the item that owns the cluster in the layout
    std::string strWhat;
};

bool IsEnd(uint16_t w) { return w >= FAT_EOC_MIN; }

// A chain of the image's FAT that goes on past the layout's end of an item
// (a folder given more clusters than its entries need, as a capture does):
// it must run on through clusters the layout leaves free to an end mark.
bool TailEndsInFreeClusters(const FatVolume& laid, const std::vector<uint16_t>& fat, uint32_t c) {
    for (; c < laid.dwClusterEnd && c < fat.size(); ++c) {
        if (laid.pFat[c] != FAT_FREE) return false;
        if (IsEnd(fat[c])) return true;
        if (fat[c] != c + 1) return false;
    }
    return false;
}

// The item whose laid chain holds the cluster.
std::string OwnerOf(FatVolume* pVolume, uint32_t dwCluster) {
    class Finder : public TreeVisitor {
      public:
        Finder(const FatVolume* pVolume, uint32_t dwCluster) : m_pVolume(pVolume), m_dwCluster(dwCluster) {}
        TreeStep Item(const TreeEntry& e) override {
            const uint32_t dwFirst = e.FirstCluster();
            const int32_t n = CountChain(m_pVolume, e.FirstCluster());
            if (dwFirst != 0 && n > 0 && m_dwCluster >= dwFirst && m_dwCluster < dwFirst + static_cast<uint32_t>(n)) {
                m_strPath = e.strPath;
                return TREE_STOP;
            }
            return TREE_CONTINUE;
        }
        std::string m_strPath;

      private:
        const FatVolume* m_pVolume;
        uint32_t m_dwCluster;
    } finder(pVolume, dwCluster);
    WalkTree(pVolume, nullptr, true, finder);
    return finder.m_strPath.empty() ? std::string("/") : finder.m_strPath;
}

// A disk the flat write would write must start with a partition table: 55
// AA and an entry that names a partition (boot flag 0 or 0x80, a type, a
// size). A disk whose write stopped holds none (the write clears sector 0
// first and writes it last), and plxce -writeflat would take it all the
// same. False with the outcome turned into a refusal.
bool FlatDataHasMbr(const OpenedImage& image, PlanOutcome* pOutcome) {
    uint8_t mbr[SECTOR_BYTES];
    const uint64_t qwData = image.fHeader ? IMAGE_HEADER_BYTES : 0;
    bool fTable = false;
    if (image.reader.Read(qwData, mbr, sizeof(mbr)) && LeGet16(mbr, BOOT_SIG_OFFSET) == BOOT_SIGNATURE) {
        for (size_t i = 0; i < 4 && !fTable; ++i) {
            const uint8_t* pEntry = mbr + MBR_PART1 + i * MBR_PART_ENTRY_BYTES;
            fTable = (pEntry[0] == 0 || pEntry[0] == PART_ACTIVE) && pEntry[MBR_PART1_TYPE - MBR_PART1] != 0 &&
                     LeGet32(pEntry, MBR_PART1_SECTORS - MBR_PART1) != 0;
        }
    }
    if (fTable) return true;
    pOutcome->fAccepted = false;
    pOutcome->strMessage =
        "the disk it holds has no valid MBR (no partition table, as a disk whose write stopped): plxce -writeflat "
        "would write it all the same, and the disk would not start";
    pOutcome->strDetail.clear();
    return false;
}

std::string Hex16(uint16_t w) {
    char sz[8];
    snprintf(sz, sizeof(sz), "0x%04X", w);
    return sz;
}

// empty: the empty files that name a cluster. A capture gives an empty
// file none, so the image's FAT may hold that cluster free where the
// layout lays it one cluster.
FatFinding CompareFats(ImageVolume& v, const OpenedImage& image, const std::vector<EmptyFileWithCluster>& empty) {
    FatFinding f;
    if (!v.fCompactLayout || !v.fLaid) return f;
    f.fChecked = true;
    const FatVolume& laid = v.volume;
    const std::vector<uint16_t>& fat = v.imageFat;
    std::vector<uint16_t> emptyClusters;
    for (const EmptyFileWithCluster& e : empty) emptyClusters.push_back(e.wCluster);
    std::sort(emptyClusters.begin(), emptyClusters.end());
    for (uint32_t c = FAT_FIRST_CLUSTER; c < laid.dwClusterEnd && c < fat.size(); ++c) {
        const uint16_t wLaid = laid.pFat[c];
        const uint16_t wImage = fat[c];
        if (wLaid == FAT_FREE || wLaid == wImage || (IsEnd(wLaid) && IsEnd(wImage))) continue;
        if (IsEnd(wLaid) && wImage == c + 1 && TailEndsInFreeClusters(laid, fat, c + 1)) continue;
        if (IsEnd(wLaid) && wImage == FAT_FREE && std::binary_search(emptyClusters.begin(), emptyClusters.end(), c))
            continue;
        f.fAgrees = false;
        f.dwCluster = c;
        f.strPath = OwnerOf(&v.volume, c);
        f.strWhat = "the image's FAT gives cluster " + std::to_string(c) + " the entry " + Hex16(wImage) +
                    " where its contiguous layout has " + Hex16(wLaid);
        return f;
    }
    // The second copy: the capture writes the same FAT twice.
    std::vector<uint8_t> fat2(static_cast<size_t>(laid.wFatSectors) * SECTOR_BYTES);
    const uint64_t qwFat2 = v.store.qwBase + (static_cast<uint64_t>(laid.wFatStart) + laid.wFatSectors) * SECTOR_BYTES;
    if (!image.reader.Read(qwFat2, fat2.data(), fat2.size())) {
        f.fAgrees = false;
        f.strPath = "/";
        f.strWhat = "the image's second FAT copy cannot be read";
        return f;
    }
    for (size_t i = 0; i < fat.size() && 2 * i + 1 < fat2.size(); ++i) {
        if (LeGet16(fat2.data(), 2 * i) == fat[i]) continue;
        f.fAgrees = false;
        f.dwCluster = static_cast<uint32_t>(i);
        f.strPath = "/";
        f.strWhat = "the image's two FAT copies differ at entry " + std::to_string(i);
        return f;
    }
    return f;
}

// The file against its IMAGE.sha256, when there is one.
struct SumFinding {
    int nPresent = 0;  // 1 read, 0 none, -1 unreadable
    bool fMatches = false;
    std::string strError;
};

SumFinding CheckSum(const CheckOptions& options, const OpenedImage& image) {
    SumFinding s;
    std::string strExpected;
    s.nPresent = ReadSumFile(options.strImage, &strExpected, &s.strError);
    if (s.nPresent != 1) return s;
    Progress progress(ProgressWanted(options.fQuiet, options.fJson));
    progress.Start(image.reader.Length());
    std::string strActual;
    if (!HashFile(image.reader, &progress, &strActual, &s.strError)) {
        s.nPresent = -1;
        return s;
    }
    s.fMatches = strActual == strExpected;
    return s;
}

Json DescribeFindings(const FatFinding& fat, const std::vector<EmptyFileWithCluster>& empty, const SumFinding& sum,
                      const std::string& strImage) {
    Json j;
    j["fat"] = !fat.fChecked ? Json(nullptr)
                             : Json{{"agrees", fat.fAgrees},
                                    {"cluster", fat.fAgrees ? Json(nullptr) : Json(fat.dwCluster)},
                                    {"path", fat.fAgrees ? Json(nullptr) : Json(fat.strPath)},
                                    {"what", fat.fAgrees ? Json(nullptr) : Json(fat.strWhat)}};
    Json files = Json::array();
    for (const EmptyFileWithCluster& e : empty) files.push_back({{"path", e.strPath}, {"cluster", e.wCluster}});
    j["emptyFilesWithClusters"] = fat.fChecked ? files : Json(nullptr);
    Json s{{"file", SumFilePath(strImage)}, {"present", sum.nPresent != 0}};
    s["matches"] = sum.nPresent == 1 ? Json(sum.fMatches) : Json(nullptr);
    if (sum.nPresent < 0) s["error"] = sum.strError;
    j["sha256"] = s;
    return j;
}

// The verdict of the plans in words, on standard output (accepted) or
// standard error (refused).
void PrintVerdict(const CheckOptions& options, const OpenedImage& image, const TargetChoice& choice,
                  const PlanOutcome& outcome, const Json& j) {
    const std::string& strImage = options.strImage;
    if (outcome.fAccepted) {
        if (options.fJson) return;
        std::cout << strImage << ": accepted (" << j["operation"].get<std::string>() << " onto "
                  << DescribeSectors(j["target"]["sectors"].get<uint64_t>(),
                                     j["target"]["bytesPerSector"].get<uint32_t>())
                  << ", " << choice.pszSource << (options.bios ? "" : ", BIOS family not checked") << ")\n";
        return;
    }
    const std::string strReason =
        outcome.strMessage + (outcome.strDetail.empty() ? "" : " (" + outcome.strDetail + ")");
    if (!choice.target) {
        PrintError(strImage + ": no disk takes it: the " + j["operation"].get<std::string>() +
                   " refuses it even on the largest disk: " + strReason);
    } else {
        PrintError(strImage + ": refused by the " + j["operation"].get<std::string>() + ": " + strReason);
    }
    if (!image.fHeader && image.kind == KIND_FLAT && !options.fWriteFlat) {
        PrintError(strImage +
                   ": it has no header and holds a disk; plxce's restore takes a file without a header for a "
                   "compact image. Write it as it is with plxce -writeflat (plxce-image check --writeflat " +
                   strImage + "), or make a compact image of it with plxce-image convert " + strImage + " IMAGE");
    }
}

void PrintFindings(const CheckOptions& options, const PlanOutcome& outcome, const FatFinding& fat,
                   const SumFinding& sum) {
    const std::string& strImage = options.strImage;
    if (fat.fChecked && !fat.fAgrees) {
        PrintError(strImage + ": " + fat.strPath + ": " + fat.strWhat +
                   "; plxce's restore reads chains from the sizes, not from the FAT, and would " +
                   (outcome.fAccepted ? "still accept the image" : "refuse it anyway"));
    } else if (fat.fChecked && !options.fJson) {
        std::cout << strImage << ": its FAT matches the contiguous layout the restore reads\n";
    }
    const std::string strSum = SumFilePath(strImage);
    if (sum.nPresent == 0) {
        if (!options.fJson)
            std::cout << strImage << ": no " << strSum
                      << " beside it, so changed file data cannot be seen (plxce-image sum writes one)\n";
    } else if (sum.nPresent < 0) {
        PrintError(sum.strError);
    } else if (sum.fMatches) {
        if (!options.fJson) std::cout << strImage << ": every byte matches " << strSum << "\n";
    } else {
        PrintError(strImage + ": does not match " + strSum +
                   ": the file has changed since the sum was written (or the sum is of another file)");
    }
}

// One warning per empty file that names a cluster: no reason to refuse
// the image, but the restored disk is not one fsck.fat passes as it is.
void PrintEmptyFileWarnings(const CheckOptions& options, const std::vector<EmptyFileWithCluster>& empty) {
    for (const EmptyFileWithCluster& e : empty) {
        PrintError(options.strImage + ": " + e.strPath + ": warning: an empty file that names cluster " +
                   std::to_string(e.wCluster) +
                   ": the restore gives it a one-cluster chain there, as plxce does on the unit, and fsck.fat will "
                   "report that chain on the disk (\"File size is 0 bytes, cluster chain length is > 0 bytes\"; "
                   "fsck.fat -a truncates it)");
    }
}

}  // namespace

int RunCheck(const CheckOptions& options) {
    OpenedImage image;
    if (!OpenImageOrReport(options.strImage, options.fJson, &image)) return EXIT_FAILS;
    // The volume tells a headerless disk from a headerless compact image,
    // and gives a compact image's two readings.
    ImageVolume volume;
    std::string strIgnored;
    const bool fVolume = OpenImageVolume(&image, &volume, &strIgnored);
    const TargetChoice choice = ChooseTarget(options, image);
    Json j;
    j["image"] = options.strImage;
    PlanOutcome outcome;
    if (choice.target) {
        outcome = RunPlans(image, *choice.target, options.bios, options.fWriteFlat);
        if (outcome.fAccepted && outcome.fFlat) FlatDataHasMbr(image, &outcome);
        j["target"] = DescribeTarget(*choice.target);
        j["target"]["source"] = choice.pszSource;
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
    DescribeOutcome(outcome, options.bios.has_value(), &j);
    const std::vector<EmptyFileWithCluster> empty =
        fVolume ? FindEmptyFilesWithClusters(volume) : std::vector<EmptyFileWithCluster>{};
    const FatFinding fat = fVolume ? CompareFats(volume, image, empty) : FatFinding{};
    const SumFinding sum = CheckSum(options, image);
    j.update(DescribeFindings(fat, empty, sum, options.strImage));
    const bool fSound = outcome.fAccepted && fat.fAgrees && sum.nPresent >= 0 && (sum.nPresent == 0 || sum.fMatches);
    j["sound"] = fSound;
    if (options.fJson) PrintJson(j);
    PrintVerdict(options, image, choice, outcome, j);
    PrintFindings(options, outcome, fat, sum);
    PrintEmptyFileWarnings(options, empty);
    return fSound ? EXIT_GOOD : EXIT_FAILS;
}
