// plxce-image verify: does a disk hold what was restored or written from
// the image? A flat image against the disk's bytes; a compact image against
// the disk's first partition, item by item, as the restore lays it out.
#include <cinttypes>
#include <cstring>
#include <iostream>
#include <memory>
#include <new>
#include <vector>

#include "imagetool/commands.h"
#include "imagetool/image_open.h"
#include "imagetool/output.h"
#include "imagetool/tree.h"
#include "ondisk/le.h"

namespace {

constexpr size_t COMPARE_BYTES = 1024 * 1024;

struct Verification {
    FatVolume* pImage = nullptr;
    FatVolume* pDisk = nullptr;
    const ImageReader* pImageReader = nullptr;
    uint64_t qwImageBase = 0;
    const ImageReader* pDiskReader = nullptr;
    uint32_t dwRatio = 1;          // image cluster size / disk cluster size
    std::vector<uint8_t> claimed;  // disk clusters owned by an item
    uint64_t qwClaimed = 0;
    uint64_t qwFiles = 0;
    uint64_t qwFolders = 0;
    uint64_t qwBytes = 0;
    std::string strPath;  // the first difference: where
    std::string strWhat;  // and what
    std::unique_ptr<uint8_t[]> pImageBuffer;
    std::unique_ptr<uint8_t[]> pDiskBuffer;
};

bool Differ(Verification& v, const std::string& strPath, const std::string& strWhat) {
    v.strPath = strPath;
    v.strWhat = strWhat;
    return false;
}

// The disk cluster the restore gives an image cluster.
uint32_t RestoredCluster(const Verification& v, uint16_t wImage) {
    return wImage == 0 ? 0 : (static_cast<uint32_t>(wImage) - FAT_FIRST_CLUSTER) * v.dwRatio + FAT_FIRST_CLUSTER;
}

// True when the chain from dwFirst is dwFirst, dwFirst + 1, ... for
// nClusters clusters, then an end mark.
bool IsContiguousChain(const FatVolume* pVolume, uint32_t dwFirst, uint64_t qwClusters) {
    for (uint64_t k = 0; k < qwClusters; ++k) {
        const uint32_t c = dwFirst + static_cast<uint32_t>(k);
        if (!IsDataCluster(pVolume, c)) return false;
        const uint16_t wNext = FatEntry(pVolume, c);
        if (k + 1 == qwClusters ? wNext < FAT_EOC_MIN : wNext != c + 1) return false;
    }
    return true;
}

// The byte offset of a data cluster in a store.
uint64_t ClusterOffset(const FatVolume* pVolume, uint32_t dwCluster, uint64_t qwBase) {
    return qwBase + static_cast<uint64_t>(ClusterToSector(pVolume, static_cast<uint16_t>(dwCluster))) * SECTOR_BYTES;
}

// The item's disk chain: where the restore puts it, contiguous, as long as
// its size asks, each cluster claimed once.
bool CheckDiskChain(Verification& v, const TreeEntry& image, const TreeEntry& disk) {
    const uint32_t dwExpected = RestoredCluster(v, image.FirstCluster());
    if (disk.FirstCluster() != dwExpected) {
        return Differ(v, disk.strPath,
                      "first cluster " + std::to_string(disk.FirstCluster()) + ", the restore lays it at " +
                          std::to_string(dwExpected));
    }
    // The restore lays a chain as long as the image entry's size asks (a
    // folder's: its entries), at least one cluster when there is a first.
    if (dwExpected == 0) return true;
    uint64_t qwClusters =
        (static_cast<uint64_t>(image.Size()) + v.pDisk->dwBytesPerCluster - 1) / v.pDisk->dwBytesPerCluster;
    if (qwClusters == 0) qwClusters = 1;
    if (!IsContiguousChain(v.pDisk, dwExpected, qwClusters)) {
        return Differ(v, disk.strPath, "its cluster chain is not one contiguous run of its size");
    }
    for (uint64_t k = 0; k < qwClusters; ++k) {
        uint8_t& bClaimed = v.claimed[dwExpected + k];
        if (bClaimed) return Differ(v, disk.strPath, "shares clusters with another item");
        bClaimed = 1;
    }
    v.qwClaimed += qwClusters;
    return true;
}

// A file's bytes on both sides; the disk's chain is contiguous (checked).
bool CompareFileData(Verification& v, const TreeEntry& image, const TreeEntry& disk) {
    const uint64_t qwSize = image.Size();
    if (qwSize == 0) return true;
    uint64_t qwDisk = ClusterOffset(v.pDisk, disk.FirstCluster(), 0);
    const uint64_t qwImageClusters = (qwSize + v.pImage->dwBytesPerCluster - 1) / v.pImage->dwBytesPerCluster;
    uint64_t qwDone = 0;
    bool fDiskOk = true;
    auto compare = [&](const uint8_t* pb, size_t cb) {
        if (!v.pDiskReader->Read(qwDisk, v.pDiskBuffer.get(), cb)) {
            fDiskOk = false;
            return false;
        }
        if (memcmp(pb, v.pDiskBuffer.get(), cb) != 0) {
            size_t i = 0;
            while (pb[i] == v.pDiskBuffer[i]) ++i;
            Differ(v, disk.strPath, "differs at byte " + std::to_string(qwDone + i));
            return false;
        }
        qwDisk += cb;
        qwDone += cb;
        return true;
    };
    bool fOk = true;
    if (IsContiguousChain(v.pImage, image.FirstCluster(), qwImageClusters)) {
        // The usual case: one read per megabyte on both sides.
        uint64_t qwImage = ClusterOffset(v.pImage, image.FirstCluster(), v.qwImageBase);
        while (fOk && qwDone < qwSize) {
            const size_t cb = static_cast<size_t>(qwSize - qwDone < COMPARE_BYTES ? qwSize - qwDone : COMPARE_BYTES);
            if (!v.pImageReader->Read(qwImage, v.pImageBuffer.get(), cb)) {
                return Differ(v, image.strPath, "cannot be read from the image");
            }
            fOk = compare(v.pImageBuffer.get(), cb);
            qwImage += cb;
        }
    } else {
        fOk = ReadFileData(v.pImage, image, compare);
        if (!fOk && v.strWhat.empty() && fDiskOk) return Differ(v, image.strPath, "cannot be read from the image");
    }
    if (!fDiskOk) return Differ(v, disk.strPath, "cannot be read from the disk");
    return fOk;
}

bool CompareFolder(Verification& v, const TreeEntry* pImageFolder, const TreeEntry* pDiskFolder, int nDepth);

// One item: its 32-byte entry (name, attributes, times, size) but for the
// first cluster (and a folder's size, 0 on the disk), its name, its chain,
// and then its bytes or contents.
bool CompareItem(Verification& v, const TreeEntry& image, const TreeEntry& disk, int nDepth) {
    if (image.wstrName != disk.wstrName || image.strShortName != disk.strShortName) {
        return Differ(v, image.strPath, "the disk holds \"" + disk.strPath + "\" in its place");
    }
    uint8_t a[DIR_ENTRY_BYTES], b[DIR_ENTRY_BYTES];
    memcpy(a, image.entry, sizeof(a));
    memcpy(b, disk.entry, sizeof(b));
    LePut16(a, DIR_FstClusLO, 0);
    LePut16(b, DIR_FstClusLO, 0);
    // A folder's size holds its entries' bytes in the image and 0 on a FAT
    // volume: the restore puts the 0 back.
    if (image.fFolder) LePut32(a, DIR_FileSize, 0);
    if (memcmp(a, b, sizeof(a)) != 0) {
        const char* pszWhat = "its directory entry differs";
        if (a[DIR_Attr] != b[DIR_Attr]) {
            pszWhat = "its attributes differ";
        } else if (LeGet32(a, DIR_FileSize) != LeGet32(b, DIR_FileSize)) {
            pszWhat = "its size differs";
        } else if (memcmp(a + DIR_CrtTimeTenth, b + DIR_CrtTimeTenth, DIR_FstClusLO - DIR_CrtTimeTenth) != 0) {
            pszWhat = "its times differ";
        }
        return Differ(v, image.strPath, pszWhat);
    }
    if (!CheckDiskChain(v, image, disk)) return false;
    if (image.fFolder) {
        ++v.qwFolders;
        return CompareFolder(v, &image, &disk, nDepth + 1);
    }
    ++v.qwFiles;
    v.qwBytes += image.Size();
    return CompareFileData(v, image, disk);
}

bool CompareFolder(Verification& v, const TreeEntry* pImageFolder, const TreeEntry* pDiskFolder, int nDepth) {
    const std::string strWhere = pImageFolder ? pImageFolder->strPath : std::string("/");
    if (nDepth > 512) return Differ(v, strWhere, "folders nest too deep");
    std::vector<TreeEntry> image, disk;
    if (!CollectFolder(v.pImage, pImageFolder, false, &image)) {
        return Differ(v, strWhere, "the image's folder cannot be read");
    }
    if (!CollectFolder(v.pDisk, pDiskFolder, false, &disk)) {
        return Differ(v, strWhere, "the disk's folder cannot be read");
    }
    for (size_t i = 0; i < image.size(); ++i) {
        if (i >= disk.size()) return Differ(v, image[i].strPath, "missing on the disk");
        if (!CompareItem(v, image[i], disk[i], nDepth)) return false;
    }
    if (disk.size() > image.size()) return Differ(v, disk[image.size()].strPath, "on the disk but not in the image");
    return true;
}

// Both FAT copies byte for byte, and no cluster in use that no item owns.
bool CheckFats(Verification& v) {
    const FatVolume& d = *v.pDisk;
    const size_t cbFat = static_cast<size_t>(d.wFatSectors) * SECTOR_BYTES;
    std::vector<uint8_t> fat1(cbFat), fat2(cbFat);
    if (!v.pDiskReader->Read(static_cast<uint64_t>(d.wFatStart) * SECTOR_BYTES, fat1.data(), cbFat) ||
        !v.pDiskReader->Read((static_cast<uint64_t>(d.wFatStart) + d.wFatSectors) * SECTOR_BYTES, fat2.data(), cbFat)) {
        return Differ(v, "/", "the disk's FATs cannot be read");
    }
    if (fat1 != fat2) {
        size_t i = 0;
        while (fat1[i] == fat2[i]) ++i;
        return Differ(v, "/", "the two FAT copies differ at entry " + std::to_string(i / 2));
    }
    for (uint32_t c = FAT_FIRST_CLUSTER; c < d.dwClusterEnd; ++c) {
        if (FatEntry(&d, c) != FAT_FREE && !v.claimed[c]) {
            return Differ(v, "/", "FAT entry " + std::to_string(c) + " is in use but no file or folder owns it");
        }
    }
    return true;
}

bool VerifyCompact(OpenedImage& image, const ImageReader& disk, Json* pReport, std::string* pstrError) {
    ImageVolume imageVolume;
    if (!OpenImageVolume(&image, &imageVolume, pstrError)) return false;
    ImageVolume diskVolume;
    diskVolume.store = VolumeStore{&disk, 0};
    diskVolume.volume.pDevice = &diskVolume.store;
    diskVolume.volume.pfnReadSectors = ReadStoreSectors;
    if (OpenVolume(&diskVolume.volume, diskVolume.mbr, diskVolume.bootSector) != 0) {
        *pstrError = "the disk's first partition is not a FAT16 volume that can be read";
        return false;
    }
    Verification v;
    v.pImage = &imageVolume.volume;
    v.pDisk = &diskVolume.volume;
    v.pImageReader = &image.reader;
    v.qwImageBase = imageVolume.store.qwBase;
    v.pDiskReader = &disk;
    const uint32_t dwImageSpc = imageVolume.volume.wSectorsPerCluster;
    const uint32_t dwDiskSpc = diskVolume.volume.wSectorsPerCluster;
    v.claimed.assign(diskVolume.volume.dwClusterEnd + 1, 0);
    v.pImageBuffer.reset(new (std::nothrow) uint8_t[COMPARE_BYTES]);
    v.pDiskBuffer.reset(new (std::nothrow) uint8_t[COMPARE_BYTES]);
    if (!v.pImageBuffer || !v.pDiskBuffer) {
        *pstrError = "out of memory";
        return false;
    }
    bool fEqual = true;
    if (dwDiskSpc > dwImageSpc || dwImageSpc % dwDiskSpc != 0) {
        fEqual = Differ(v, "/",
                        "the disk's clusters (" + std::to_string(dwDiskSpc) +
                            " sectors) cannot come from a restore of the image's (" + std::to_string(dwImageSpc) +
                            " sectors)");
    } else {
        v.dwRatio = dwImageSpc / dwDiskSpc;
        fEqual = CompareFolder(v, nullptr, nullptr, 0) && CheckFats(v);
    }
    Json& j = *pReport;
    j["kind"] = "compact";
    j["equal"] = fEqual;
    j["difference"] = fEqual ? Json(nullptr) : Json{{"path", v.strPath}, {"what", v.strWhat}};
    j["files"] = v.qwFiles;
    j["folders"] = v.qwFolders;
    j["bytes"] = v.qwBytes;
    return true;
}

bool VerifyFlat(const OpenedImage& image, const ImageReader& disk, Json* pReport) {
    const uint64_t qwBase = image.fHeader ? IMAGE_HEADER_BYTES : 0;
    const uint64_t qwLength = image.reader.Length() - qwBase;
    Json& j = *pReport;
    j["kind"] = "flat";
    j["bytes"] = qwLength;
    std::string strWhat;
    if (disk.Length() < qwLength) {
        strWhat = "the disk is shorter than the image's " + std::to_string(qwLength) + " bytes";
    } else {
        std::vector<uint8_t> a(COMPARE_BYTES), b(COMPARE_BYTES);
        for (uint64_t qwDone = 0; qwDone < qwLength && strWhat.empty();) {
            const size_t cb =
                static_cast<size_t>(qwLength - qwDone < COMPARE_BYTES ? qwLength - qwDone : COMPARE_BYTES);
            if (!image.reader.Read(qwBase + qwDone, a.data(), cb)) {
                strWhat = "the image cannot be read";
            } else if (!disk.Read(qwDone, b.data(), cb)) {
                strWhat = "the disk cannot be read";
            } else if (memcmp(a.data(), b.data(), cb) != 0) {
                size_t i = 0;
                while (a[i] == b[i]) ++i;
                strWhat = "differs at byte " + std::to_string(qwDone + i) + " (sector " +
                          std::to_string((qwDone + i) / SECTOR_BYTES) + ")";
            }
            qwDone += cb;
        }
    }
    j["equal"] = strWhat.empty();
    j["difference"] = strWhat.empty() ? Json(nullptr) : Json{{"path", nullptr}, {"what", strWhat}};
    return true;
}

}  // namespace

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
        strError = options.strImage + ": the image's header is invalid";
    }
    Json j;
    j["image"] = options.strImage;
    j["disk"] = options.strDisk;
    if (fOk) {
        // A headerless file is flat when it holds a disk, as OpenImageVolume
        // decides; a valid header says which.
        if (!image.fHeader) {
            ImageVolume probe;
            std::string strIgnored;
            (void)OpenImageVolume(&image, &probe, &strIgnored);
        }
        fOk = image.kind == KIND_FLAT ? VerifyFlat(image, disk, &j) : VerifyCompact(image, disk, &j, &strError);
        if (!fOk) strError = options.strImage + ": " + strError;
    }
    if (!fOk) {
        PrintError(strError);
        if (options.fJson) PrintJson(Json{{"image", options.strImage}, {"disk", options.strDisk}, {"error", strError}});
        return EXIT_FAILS;
    }
    const bool fEqual = j["equal"].get<bool>();
    if (options.fJson) {
        PrintJson(j);
    } else if (fEqual) {
        std::cout << options.strDisk << " holds " << options.strImage << " ("
                  << (j["kind"] == "flat" ? std::to_string(j["bytes"].get<uint64_t>()) + " bytes"
                                          : std::to_string(j["files"].get<uint64_t>()) + " files, " +
                                                std::to_string(j["folders"].get<uint64_t>()) + " folders, " +
                                                std::to_string(j["bytes"].get<uint64_t>()) + " bytes")
                  << ")\n";
    }
    if (!fEqual) {
        const Json& d = j["difference"];
        PrintError(options.strDisk + " differs from " + options.strImage + ": " +
                   (d["path"].is_null() ? std::string() : d["path"].get<std::string>() + ": ") +
                   d["what"].get<std::string>());
        return EXIT_FAILS;
    }
    return EXIT_GOOD;
}
