// plxce-image info: what an image holds, and what a restore onto a given
// disk would do.
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <iostream>

#include "imagetool/commands/commands.h"
#include "imagetool/engine/image_open.h"
#include "imagetool/engine/output.h"
#include "imagetool/engine/plans.h"
#include "imagetool/engine/tree.h"
#include "imagetool/engine/volume_facts.h"
#include "ondisk/le.h"
#include "restore/restore_layout.h"

namespace {

// Cuts the text at each comma and keeps what lies between as it stands, untrimmed. Empty pieces
// are kept: "A,,B" gives "A", "" and "B". The loop condition allows nStart to equal the length so
// that a trailing comma yields a last empty piece: for "A," the second pass starts at 2, finds no
// comma and pushes "". An empty text gives no pieces at all.
std::vector<std::string> SplitList(const std::string& strList) {
    std::vector<std::string> parts;
    size_t nStart = 0;
    while (!strList.empty() && nStart <= strList.size()) {
        size_t nComma = strList.find(',', nStart);
        if (nComma == std::string::npos) nComma = strList.size();
        parts.push_back(strList.substr(nStart, nComma - nStart));
        nStart = nComma + 1;
    }
    return parts;
}

// Without a header the object holds "present" alone, so a reader must test that key before asking
// for another. A header that is present but not valid still has its fields listed, which lets the
// user see what is in it.
Json DescribeHeader(const OpenedImage& image) {
    Json j;
    j["present"] = image.fHeader;
    if (!image.fHeader) return j;
    const uint8_t* p = image.header;
    j["valid"] = image.fHeaderValid;
    j["headerSize"] = LeGet16(p, IH_HeaderSize);
    // The sum is expected to come to zero. It is reported apart from "valid", so a checksum
    // failure can be told from another reason for rejecting the header.
    j["checksumOk"] = ImageHeaderSum(p) == 0;
    j["type"] = p[IH_ImageType];
    j["sectorSize"] = LeGet16(p, IH_SectorSize);
    j["sectorsPerTrack"] = LeGet16(p, IH_SectorsPerTrack);
    j["heads"] = LeGet16(p, IH_Heads);
    j["cylinders"] = LeGet32(p, IH_Cylinders);
    j["sourceCylinders"] = SourceCylinders(p);
    j["sectorCount"] = LeGet32(p, IH_SectorCount);
    const std::string strList = HeaderBiosList(p);
    j["targetBios"] = strList;
    // What the restore compares: an empty list admits the default family.
    j["biosFamilies"] = SplitList(strList.empty() ? std::string(szRestoreDefaultBios) : strList);
    return j;
}

// Reads the fields straight from the volume's boot sector; the cluster size in bytes and the
// cluster count come from the opened volume instead. The caller must therefore have had
// OpenImageVolume succeed first.
Json DescribeBootRecord(const ImageVolume& v) {
    const uint8_t* p = v.bootSector;
    Json j;
    j["bytesPerSector"] = LeGet16(p, BPB_BytsPerSec);
    j["sectorsPerCluster"] = p[BPB_SecPerClus];
    j["clusterBytes"] = v.volume.dwBytesPerCluster;
    j["reservedSectors"] = LeGet16(p, BPB_RsvdSecCnt);
    j["fatCount"] = p[BPB_NumFATs];
    j["fatSectors"] = LeGet16(p, BPB_FATSz16);
    j["rootEntries"] = LeGet16(p, BPB_RootEntCnt);
    j["hiddenSectors"] = LeGet32(p, BPB_HiddSec);
    const uint32_t dwTotal16 = LeGet16(p, BPB_TotSec16);
    // FAT keeps the sector count in a 16-bit field when it fits and otherwise sets that to 0 and
    // uses the 32-bit one. A volume of 2,000,000 sectors thus has 0 in the first field and its
    // count in the second.
    j["totalSectors"] = dwTotal16 != 0 ? dwTotal16 : LeGet32(p, BPB_TotSec32);
    j["media"] = p[BPB_Media];
    j["volumeId"] = LeGet32(p, BS_VolID);
    j["label"] = FixedText(p + BS_VolLab, BS_VOLLAB_BYTES);
    j["fileSystem"] = FixedText(p + BS_FilSysType, BS_FILSYSTYPE_BYTES);
    // Cluster numbers start at FAT_FIRST_CLUSTER (2 in FAT), and the end is one past the last
    // number, so an end of 1002 means 1000 data clusters.
    j["dataClusters"] = v.volume.dwClusterEnd - FAT_FIRST_CLUSTER;
    return j;
}

// Counts the files and folders, their bytes and clusters, as the tree is
// walked (a compact image as the restore reads it).
class Counter : public TreeVisitor {
  public:
    explicit Counter(const FatVolume* pVolume) : m_pVolume(pVolume) {}
    TreeStep Item(const TreeEntry& e) override {
        if (e.fFolder) {
            ++m_qwFolders;
            // A FAT folder's entry records no length, so its clusters are counted by following its
            // chain. A result of zero or less adds nothing, though the folder itself has already
            // been counted.
            const int32_t n = CountChain(m_pVolume, e.FirstCluster());
            if (n > 0) m_qwClusters += static_cast<uint64_t>(n);
        } else {
            ++m_qwFiles;
            m_qwBytes += e.Size();
            // A file's clusters come from its size, rounded up, and not from its chain. With
            // 2048-byte clusters, 5000 bytes give (5000 + 2047) / 2048 = 3, and an empty file
            // gives 0. Clusters chained beyond the recorded size are not included.
            m_qwClusters += (e.Size() + m_pVolume->dwBytesPerCluster - 1) / m_pVolume->dwBytesPerCluster;
        }
        return TREE_CONTINUE;
    }
    uint64_t m_qwFiles = 0, m_qwFolders = 0, m_qwBytes = 0, m_qwClusters = 0;

  private:
    const FatVolume* m_pVolume;
};

// A failed walk sets *pstrError but still returns the totals gathered up to that point, so they
// may be partial. *pstrError is left untouched on success, and the caller must pass it in empty to
// tell the two apart.
Json DescribeContents(ImageVolume& v, std::string* pstrError) {
    Counter counter(&v.volume);
    if (WalkTree(&v.volume, nullptr, true, counter) < 0) {
        *pstrError = "the directory tree cannot be walked (a folder is damaged, or a read failed)";
    }
    Json j;
    j["files"] = counter.m_qwFiles;
    j["folders"] = counter.m_qwFolders;
    j["dataBytes"] = counter.m_qwBytes;
    j["clustersUsed"] = counter.m_qwClusters;
    return j;
}

// Where the table's row for the disk asks for larger clusters than the
// image has, the image's cluster size limits the partition; else (above
// 4,194,304 sectors, or too many clusters) FAT16's cluster count does.
const char* LimitOf(const ResolvedTarget& target, uint8_t bImageSpc) {
    const uint32_t dwDisk = target.geometry.dwTotalSectors;
    // Finds the first row whose limit is not below the disk's size; a disk of exactly a row's
    // limit takes that row. The loop has no bound of its own and relies on the table ending in a
    // row that covers the largest 32-bit sector count.
    int i = 0;
    while (ClusterSizeTable[i].dwSectorLimit < dwDisk) ++i;
    // Rows past index 6 are not compared, since they lie above the sizes for which the table asks
    // for a cluster size. If the row asks for 32 sectors and the image has 4, the image's clusters
    // are the limit; if the image already has 32, the answer is FAT16's cluster count.
    if (i <= 6 && ClusterSizeTable[i].bSecPerClus > bImageSpc) return "imageClusterSize";
    return "fat16ClusterCount";
}

// Builds on the target's own description and adds to it in stages, returning early on a refusal
// and on a flat write. PrintTarget depends on the resulting shape: "accepted" is there in each
// case, while "partition" and "repack" appear together and just for an accepted restore.
Json DescribeTargetOutcome(const OpenedImage& image, const ResolvedTarget& target,
                           const std::optional<std::string>& bios) {
    Json j = DescribeTarget(target);
    const PlanOutcome outcome = RunPlans(image, target, bios, false);
    DescribeOutcome(outcome, bios.has_value(), &j);
    if (!outcome.fAccepted) return j;
    if (outcome.fFlat) {
        j["sectorsWritten"] = outcome.flat.qwSectorCount;
        return j;
    }
    const RestoreLayout& layout = outcome.plan.layout;
    const uint8_t bImageSpc = outcome.plan.imagePbr[BPB_SecPerClus];
    // The layout's total is the sector where the partition ends, counted from the start of the
    // disk, so it can be compared with the disk's size directly. A layout ending at sector
    // 4,000,000 on a disk of 8,000,000 is limited.
    const bool fLimited = layout.dwTotalSectors < target.geometry.dwTotalSectors;
    Json part;
    part["start"] = target.geometry.dwSectorsPerTrack;
    part["sectors"] = layout.dwPartitionSectors;
    part["end"] = layout.dwTotalSectors;
    part["sectorsPerCluster"] = layout.bSecPerClus;
    part["clusterBytes"] = static_cast<uint32_t>(layout.bSecPerClus) * SECTOR_BYTES;
    part["clusters"] = layout.dwClusters;
    part["fatSectors"] = layout.wFatSectors;
    part["reservedSectors"] = layout.dwReservedSectors;
    part["rootSectors"] = layout.dwRootSectors;
    part["dataStart"] = layout.dwData;
    part["limited"] = fLimited;
    // LimitOf explains a shortfall and does not detect one: it would name a limit even for a disk
    // filled to its end. It is therefore asked just when fLimited holds, and null stands for no
    // limit.
    part["limitedBy"] = fLimited ? Json(LimitOf(target, bImageSpc)) : Json(nullptr);
    j["partition"] = part;
    // Whether the image repacked to larger clusters would be given more of
    // the disk: the restore's own layout for each larger cluster size.
    RestoreLayout repacked{};
    const uint32_t dwRepack = RepackClusterSize(outcome.plan, ToRestoreTarget(target), &repacked);
    // A returned size of 0 means that no repack is offered, and the layout in "repacked" is then
    // not read.
    const Json repack = dwRepack == 0
                            ? Json(nullptr)
                            : Json{{"sectorsPerCluster", dwRepack}, {"partitionSectors", repacked.dwPartitionSectors}};
    j["repack"] = repack;
    return j;
}

// What a restore (or flat write) onto the --target disk would do.
void PrintTarget(const Json& t) {
    std::cout << "Target:     " << DescribeSectors(t["sectors"].get<uint64_t>(), t["bytesPerSector"].get<uint32_t>())
              << ", " << t["heads"].get<uint32_t>() << " heads x " << t["sectorsPerTrack"].get<uint32_t>()
              << " sectors per track, " << t["cylinders"].get<uint32_t>() << " cylinders\n";
    if (!t["accepted"].get<bool>()) {
        std::cout << "  " << t["operation"].get<std::string>() << " refused: " << t["message"].get<std::string>()
                  << "\n";
        // The detail is optional in a refusal, so its presence is checked before it is read.
        if (t.contains("detail")) std::cout << "  " << t["detail"].get<std::string>() << "\n";
    } else if (t.contains("partition")) {
        const Json& p = t["partition"];
        std::cout << "  restore accepted: partition at sector " << p["start"].get<uint32_t>() << ", "
                  << DescribeSectors(p["sectors"].get<uint32_t>()) << ", " << p["clusterBytes"].get<uint32_t>()
                  << "-byte clusters";
        // "limitedBy" is null when nothing limits the partition, and taking a string from null
        // would throw, so this test has to come first.
        if (p["limited"].get<bool>()) {
            std::cout << ", limited by "
                      << (p["limitedBy"].get<std::string>() == "imageClusterSize" ? "the image's cluster size"
                                                                                  : "FAT16's cluster count");
        }
        std::cout << "\n";
        if (!t["repack"].is_null()) {
            std::cout << "  repacked to " << t["repack"]["sectorsPerCluster"].get<uint32_t>()
                      << "-sector clusters it would get "
                      << DescribeSectors(t["repack"]["partitionSectors"].get<uint32_t>()) << "\n";
        }
    } else {
        std::cout << "  flat write accepted: " << t["sectorsWritten"].get<uint64_t>() << " sectors\n";
    }
}

// Prints from the finished JSON alone, so the text and --json outputs rest on the same values.
// Sections that RunInfo may leave out are tested with contains() before they are read; a key added
// or renamed there must be matched here.
void PrintText(const Json& j) {
    std::cout << "Image:      " << j["image"].get<std::string>() << " (" << j["fileBytes"].get<uint64_t>()
              << " bytes)\n";
    const Json& h = j["header"];
    if (!h["present"].get<bool>()) {
        std::cout << "Header:     none\n";
    } else {
        std::cout << "Header:     " << (h["valid"].get<bool>() ? "valid" : "INVALID") << ", type "
                  << h["type"].get<int>() << ", " << h["sectorSize"].get<int>() << "-byte sectors, source "
                  << h["sourceCylinders"].get<uint64_t>() << " cylinders x " << h["heads"].get<int>() << " heads x "
                  << h["sectorsPerTrack"].get<int>() << " sectors, sectorCount " << h["sectorCount"].get<uint32_t>()
                  << "\n";
        std::cout << "BIOS list:  " << h["targetBios"].get<std::string>() << "\n";
    }
    std::cout << "Kind:       " << j["kind"].get<std::string>() << "\n";
    if (j.contains("volumeError")) {
        std::cout << "Volume:     " << j["volumeError"].get<std::string>() << "\n";
    }
    if (j.contains("bootRecord")) {
        const Json& b = j["bootRecord"];
        std::cout << "Volume:     " << b["clusterBytes"].get<uint32_t>() << "-byte clusters ("
                  << b["sectorsPerCluster"].get<int>() << " sectors), FAT " << b["fatSectors"].get<int>()
                  << " sectors, " << b["rootEntries"].get<int>() << " root entries, "
                  << b["totalSectors"].get<uint32_t>() << " sectors, label \"" << b["label"].get<std::string>()
                  << "\"\n";
    }
    // Contents and a contents error can both be present, when the walk failed partway. Both lines
    // are then printed, and the error further down qualifies these counts.
    if (j.contains("contents")) {
        const Json& c = j["contents"];
        std::cout << "Contents:   " << c["files"].get<uint64_t>() << " files, " << c["folders"].get<uint64_t>()
                  << " folders, " << c["dataBytes"].get<uint64_t>() << " bytes of data\n";
    }
    if (j.contains("settings")) {
        const Json& s = j["settings"];
        std::cout << "IMAGE.INI:  "
                  << (s["imageIni"].get<bool>()
                          ? "ModDate " +
                                (s["modDate"].is_null() ? std::string("(none)") : s["modDate"].get<std::string>()) +
                                ", PLXBIOS " +
                                (s["plxbios"].is_null() ? std::string("(none)") : s["plxbios"].get<std::string>())
                          : std::string("absent"))
                  << "\n";
    }
    if (j.contains("contentsError")) std::cout << "Contents:   " << j["contentsError"].get<std::string>() << "\n";
    // The 4 x 32 geometry is fixed text here, not read from the target, so it must stay in step
    // with the geometry SmallestTarget uses.
    auto smallest = [](const Json& t) {
        return DescribeSectors(t["sectors"].get<uint64_t>()) + " (" + std::to_string(t["cylinders"].get<uint32_t>()) +
               " cylinders of 4 heads x 32 sectors)";
    };
    const Json& t = j["smallestTarget"];
    // The presence of this key and its value say different things: present means the image is a
    // flat one without a header, for which both operations are reported, and null means that no
    // disk size suits the flat write.
    if (j.contains("smallestFlatWriteTarget")) {
        const Json& f = j["smallestFlatWriteTarget"];
        std::cout << "Smallest:   " << (t.is_null() ? std::string("no disk for a restore") : smallest(t))
                  << " (a file without a header is restored as a compact image)\n";
        std::cout << "            "
                  << (f.is_null() ? std::string("no disk for a flat write") : smallest(f) + " for plxce -writeflat")
                  << "\n";
    } else {
        std::cout << "Smallest:   " << (t.is_null() ? std::string("no disk takes this image") : smallest(t)) << "\n";
    }
    if (j.contains("target")) PrintTarget(j["target"]);
}

}  // namespace

// Failing to open the image is the one case that returns EXIT_FAILS. An unreadable volume, a
// damaged tree or a refused target is a finding about the image: it goes into the report and the
// exit code stays EXIT_GOOD.
int RunInfo(const InfoOptions& options) {
    OpenedImage image;
    if (!OpenImageOrReport(options.strImage, options.fJson, &image)) return EXIT_FAILS;
    Json j;
    j["image"] = options.strImage;
    j["fileBytes"] = image.reader.Length();
    j["header"] = DescribeHeader(image);
    ImageVolume volume;
    std::string strVolumeError;
    const bool fVolume = OpenImageVolume(&image, &volume, &strVolumeError);
    j["kind"] = image.kind == KIND_FLAT ? "flat" : "compact";
    if (fVolume) {
        j["bootRecord"] = DescribeBootRecord(volume);
        // A compact image whose tree could not be laid out has a readable boot record but no tree
        // to walk. The boot record is kept, the refusal is given as the contents error, and
        // contents and settings are left out.
        if (volume.fCompactLayout && !volume.fLaid) {
            j["contentsError"] = "the restore refuses the image's directory tree: " + volume.strTreeRefusal;
        } else {
            std::string strTreeError;
            j["contents"] = DescribeContents(volume, &strTreeError);
            if (!strTreeError.empty()) j["contentsError"] = strTreeError;
            j["settings"] = DescribeSettings(volume);
        }
    } else {
        j["volumeError"] = strVolumeError;
    }
    const std::optional<ResolvedTarget> smallest = SmallestTarget(image);
    j["smallestTarget"] = smallest ? DescribeTarget(*smallest) : Json(nullptr);
    // A disk file without a header: the restore takes it for a compact
    // image, the flat write as it is.
    if (!image.fHeader && image.kind == KIND_FLAT) {
        // The second argument asks for the smallest disk for a flat write instead of a restore, so
        // the two answers may differ for the same file.
        const std::optional<ResolvedTarget> flat = SmallestTarget(image, true);
        j["smallestFlatWriteTarget"] = flat ? DescribeTarget(*flat) : Json(nullptr);
    }
    if (options.target) j["target"] = DescribeTargetOutcome(image, ResolveTarget(*options.target), options.bios);
    if (options.fJson) {
        PrintJson(j);
    } else {
        PrintText(j);
    }
    return EXIT_GOOD;
}
