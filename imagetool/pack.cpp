// plxce-image convert and repack: compact images made by the compact
// capture's own copy core, over a flat image (convert) or a compact image
// (repack) as the source volume.
#include <array>
#include <cstring>
#include <iostream>
#include <map>
#include <memory>

#include "capture/compact_copy.h"
#include "disk_volume/settings.h"
#include "fat/fat_exclusion.h"
#include "imagetool/commands.h"
#include "imagetool/host_geometry.h"
#include "imagetool/image_open.h"
#include "imagetool/image_writer.h"
#include "imagetool/output.h"
#include "imagetool/tree.h"
#include "ondisk/le.h"
#include "platform/ce.h"
#include "report/options.h"

namespace {

constexpr WORD MBR_TEMPLATE_ID = 105;
constexpr uint32_t FAT16_MIN_CLUSTERS = 4085;  // fewer make a FAT12 volume
// Clusters are numbered from 2, so this many end at 65525 (0xFFF5), just below the values FAT16
// reserves, which include the bad-cluster mark 0xFFF7.
constexpr uint32_t FAT16_MAX_VOLUME_CLUSTERS = 65524;

// The source volume's sectors with a copy-on-write layer: what the copy
// writes to the source (the exclusion of "\Documents and Settings") is kept
// in memory and read back from there; the file is never written.
struct OverlayStore {
    VolumeStore store;
    // Keyed by the sector number the FAT engine passes, before qwBase is added. The map is
    // ordered, which lets ReadOverlay go straight to the first changed sector of a range.
    std::map<uint32_t, std::array<uint8_t, SECTOR_BYTES>> sectors;
};

// Reads the whole range from the file and then lays the changed sectors over it. With sector 103
// changed, a read of 100 to 107 gets bytes 1536 to 2047 of the buffer from memory. pDevice must
// point to an OverlayStore, as RunConvert sets it.
int ReadOverlay(FatVolume* pVolume, uint32_t dwFirst, uint32_t dwCount, void* pBuffer, uint32_t cbBuffer) {
    auto* pOverlay = static_cast<OverlayStore*>(pVolume->pDevice);
    // Widened to 64 bits because a count of 0x800000 sectors is exactly 2^32 bytes, which would
    // wrap to 0 and pass the test.
    if (cbBuffer < static_cast<uint64_t>(dwCount) * SECTOR_BYTES) return -1;
    const uint64_t qwOffset = pOverlay->store.qwBase + static_cast<uint64_t>(dwFirst) * SECTOR_BYTES;
    if (!pOverlay->store.pReader->Read(qwOffset, pBuffer, static_cast<size_t>(dwCount) * SECTOR_BYTES)) return -1;
    uint8_t* pb = static_cast<uint8_t*>(pBuffer);
    // lower_bound gives no key below dwFirst, so the subtraction cannot go negative, and comparing
    // the difference avoids a dwFirst + dwCount that might overflow.
    for (auto it = pOverlay->sectors.lower_bound(dwFirst);
         it != pOverlay->sectors.end() && it->first - dwFirst < dwCount; ++it) {
        memcpy(pb + static_cast<size_t>(it->first - dwFirst) * SECTOR_BYTES, it->second.data(), SECTOR_BYTES);
    }
    return 0;
}

int WriteOverlay(FatVolume* pVolume, uint32_t dwFirst, uint32_t dwCount, void* pBuffer, uint32_t cbBuffer) {
    auto* pOverlay = static_cast<OverlayStore*>(pVolume->pDevice);
    if (cbBuffer < static_cast<uint64_t>(dwCount) * SECTOR_BYTES) return -1;
    const uint8_t* pb = static_cast<const uint8_t*>(pBuffer);
    for (uint32_t i = 0; i < dwCount; ++i) {
        // The index operator makes the sector on its first write; a later write to the same sector
        // replaces its contents.
        memcpy(pOverlay->sectors[dwFirst + i].data(), pb + static_cast<size_t>(i) * SECTOR_BYTES, SECTOR_BYTES);
    }
    return 0;
}

// Reports and gives the exit code in one step, so that a command can leave with a single return.
int Refuse(const std::string& strImage, const std::string& strText, bool fJson) {
    ReportFailure(strImage, strText, fJson);
    return EXIT_FAILS;
}

// What refuses a source, in the tool's words.
bool CheckSource(CopyContext& c, const std::string& strImage, bool fJson) {
    // Both commands call this before they create an output file, so a refused source leaves none
    // behind. ReportFailure returns false, which is why its result can be returned directly.
    switch (CheckCompactSource(&c)) {
        case COMPACT_SOURCE_OK:
            return true;
        case COMPACT_SOURCE_FAT_IN_BOOT_AREA:
            return ReportFailure(strImage,
                                 "the volume's FAT starts at sector " + std::to_string(c.source.wFatStart) +
                                     ", inside a compact image's boot area (sector 32)",
                                 fJson);
        case COMPACT_SOURCE_UNREADABLE:
            return ReportFailure(strImage, "a sector of the volume could not be read", fJson);
        case COMPACT_SOURCE_TOO_DEEP:
            return ReportFailure(strImage, "the volume's folders nest deeper than 512 levels", fJson);
        case COMPACT_SOURCE_NO_MEMORY:
            return ReportFailure(strImage, "not enough memory to check the volume", fJson);
        case COMPACT_SOURCE_DAMAGED:
            // Leaves the switch for the message below, which also serves a result that has no case
            // of its own.
            break;
    }
    return ReportFailure(strImage, "the volume is damaged (a cluster chain is broken, shared or loops)", fJson);
}

// Copies the boot record template out of the program's resources into pMbr, which needs room for
// one sector. Each step runs only if the one before gave a handle, and a resource shorter than a
// sector is refused before the copy.
bool LoadMbrTemplate(uint8_t* pMbr) {
    HRSRC hTemplate = FindResourceW(hInstance, MAKEINTRESOURCE(MBR_TEMPLATE_ID), u"Binary");
    HGLOBAL hLoaded = hTemplate ? LoadResource(hInstance, hTemplate) : nullptr;
    const void* pTemplate = hLoaded ? LockResource(hLoaded) : nullptr;
    if (pTemplate == nullptr || SizeofResource(hInstance, hTemplate) < SECTOR_BYTES) return false;
    memcpy(pMbr, pTemplate, SECTOR_BYTES);
    return true;
}

void Report(bool fJson, const std::string& strVerb, const std::string& strFrom, const std::string& strTo,
            const CopyContext& c) {
    const uint32_t dwUsed = c.image.wNextFree >= FAT_FIRST_CLUSTER ? c.image.wNextFree - 1u : 0u;
    // Prints either the JSON document or the sentence, so that with --json standard output holds
    // nothing but the document.
    if (fJson) {
        PrintJson(Json{{"source", strFrom},
                       {"image", strTo},
                       {"sectorsPerCluster", c.image.wSectorsPerCluster},
                       {"clustersUsed", dwUsed}});
    } else {
        std::cout << strVerb << " " << strFrom << " -> " << strTo << ": " << c.image.dwBytesPerCluster
                  << "-byte clusters, " << dwUsed << " clusters used\n";
    }
}

// The image volume's boot record for another cluster size: the source's
// with sectors per cluster, sectors per FAT and total sectors for a FAT16
// volume of that cluster size that holds every file and folder (at least
// 4,085 clusters, the source volume's size where that is more). False when
// the tree needs more clusters than FAT16 has.
bool RelayBootRecord(CopyContext& c, uint32_t dwSpc, uint8_t* pBoot, std::string* pstrError) {
    const uint32_t cbNew = dwSpc * SECTOR_BYTES;
    std::vector<TreeEntry> entries;
    if (!CollectFolder(&c.source, nullptr, true, &entries)) {
        *pstrError = "the directory tree cannot be walked";
        return false;
    }
    // As the copy core lays them: a file in its size's whole clusters, a
    // folder in its source chain's bytes rounded up.
    uint64_t qwNeeded = 0;
    // Rounds up to whole new clusters: with 4 sectors per cluster (2,048 bytes), a file of 5,000
    // bytes needs (5000 + 2047) / 2048 = 3. An empty file needs none. A folder is measured by its
    // chain because FAT records a size of 0 for it.
    for (const TreeEntry& e : entries) {
        const uint64_t qwBytes =
            e.fFolder ? static_cast<uint64_t>(CountChain(&c.source, e.FirstCluster())) * c.source.dwBytesPerCluster
                      : e.Size();
        qwNeeded += (qwBytes + cbNew - 1) / cbNew;
    }
    // Tested before the clamping below, which relies on it: the upper limit can then no longer cut
    // the volume below what the tree needs.
    if (qwNeeded > FAT16_MAX_VOLUME_CLUSTERS) {
        *pstrError = "the files and folders need " + std::to_string(qwNeeded) + " clusters of " +
                     std::to_string(dwSpc) + " sectors, more than a FAT16 volume has (" +
                     std::to_string(FAT16_MAX_VOLUME_CLUSTERS) + ")";
        return false;
    }
    // The reserved sectors and the root directory keep their size; the FATs and the data area are
    // what change with the cluster size.
    const uint32_t dwReserved = LeGet16(c.sourceBootSector, BPB_RsvdSecCnt);
    const uint32_t dwRoot = c.source.wRootSectors;
    // A 16-bit total of 0 means that the count is in the 32-bit field.
    const uint32_t dwSourceTotal = LeGet16(c.sourceBootSector, BPB_TotSec16) != 0
                                       ? LeGet16(c.sourceBootSector, BPB_TotSec16)
                                       : LeGet32(c.sourceBootSector, BPB_TotSec32);
    // The source volume's data area as its boot record sizes it (the image
    // file holds only its used part).
    const uint64_t qwOverhead = dwReserved + 2ull * c.source.wFatSectors + dwRoot;
    // The values are unsigned, so a total no larger than the overhead has to give 0 here and not
    // wrap to a huge data area.
    const uint64_t qwSourceData = dwSourceTotal > qwOverhead ? dwSourceTotal - qwOverhead : 0;
    // Starts from the source's data area and then applies the limits. 100,000 data sectors at 64
    // per cluster give 1,562 clusters, raised to 4,085 (or to qwNeeded if larger); at 1 per
    // cluster they give 100,000, cut to 65,524.
    uint64_t qwClusters = qwSourceData / dwSpc;
    if (qwClusters < qwNeeded) qwClusters = qwNeeded;
    if (qwClusters < FAT16_MIN_CLUSTERS) qwClusters = FAT16_MIN_CLUSTERS;
    if (qwClusters > FAT16_MAX_VOLUME_CLUSTERS) qwClusters = FAT16_MAX_VOLUME_CLUSTERS;
    // Each cluster has a two-byte entry, and two more entries are reserved at the start of the
    // FAT. 4,085 clusters take 8,174 bytes, so 16 sectors; 65,524 take 131,052 bytes, so 256.
    const uint32_t dwFatSectors = static_cast<uint32_t>((qwClusters + 2) * 2 + SECTOR_BYTES - 1) / SECTOR_BYTES;
    const uint64_t qwTotal = dwReserved + 2ull * dwFatSectors + dwRoot + qwClusters * dwSpc;
    // Copies the whole sector first, so that fields not set below, such as the hidden sectors
    // RunRepack reads, carry over from the source.
    memcpy(pBoot, c.sourceBootSector, SECTOR_BYTES);
    pBoot[BPB_SecPerClus] = static_cast<uint8_t>(dwSpc);
    LePut16(pBoot, BPB_FATSz16, static_cast<uint16_t>(dwFatSectors));
    // One of the two totals is filled and the other is 0. With 1 reserved sector, two FATs of 16,
    // 32 root sectors and 4,085 clusters of 64 the total is 261,505, which goes into the 32-bit
    // field.
    LePut16(pBoot, BPB_TotSec16, static_cast<uint16_t>(qwTotal < 0x10000 ? qwTotal : 0));
    LePut32(pBoot, BPB_TotSec32, static_cast<uint32_t>(qwTotal < 0x10000 ? 0 : qwTotal));
    return true;
}

}  // namespace

int RunConvert(const ConvertOptions& options) {
    const std::string& strFrom = options.strFlatImage;
    OpenedImage image;
    std::string strError;
    if (!OpenImage(strFrom, &image, &strError)) return Refuse(strFrom, strError, options.fJson);
    // A file without a header passes this and the next test and is treated as a plain disk file.
    if (image.fHeader && !image.fHeaderValid) return Refuse(strFrom, "the image's header is invalid", options.fJson);
    if (image.fHeader && image.kind != KIND_FLAT) {
        return Refuse(strFrom, "not a flat image (its header says compact); see repack", options.fJson);
    }
    // Compared before anything is written, since committing the result would put it in the place
    // of its own source.
    if (SameFile(strFrom, options.strCompactImage)) {
        return Refuse(strFrom, "the compact image would replace the flat image", options.fJson);
    }
    if (image.fHeader && LeGet16(image.header, IH_SectorSize) != SECTOR_BYTES) {
        return Refuse(strFrom, "the flat image does not hold 512-byte sectors", options.fJson);
    }
    auto pContext = std::make_unique<CopyContext>();
    CopyContext& c = *pContext;
    c.fReportProgress = false;
    OverlayStore overlay;
    // The base skips the header, so that sector 0 is the disk's MBR in both kinds of file. The
    // volume reaches image and overlay through pointers, so both must outlive the copy.
    overlay.store = VolumeStore{&image.reader, image.fHeader ? IMAGE_HEADER_BYTES : 0};
    c.source.pDevice = &overlay;
    c.source.pfnReadSectors = ReadOverlay;
    c.source.pfnWriteSectors = WriteOverlay;
    // The callbacks above must be in place by now, because opening the volume reads through them.
    // It also fills sourceMbr and sourceBootSector, which the steps below use.
    if (OpenVolume(&c.source, c.sourceMbr, c.sourceBootSector) != 0) {
        return Refuse(strFrom, "the disk's first partition is not a FAT16 volume that can be read", options.fJson);
    }
    if (!CheckSource(c, strFrom, options.fJson)) return EXIT_FAILS;
    // The BIOS list the unit's capture would write: the volume's PLXBIOS.
    char szList[BIOS_LIST_RESULT_BYTES] = {};
    // The text stays in szList, and fields keeps a pointer to it, so the buffer has to last until
    // FinishCompactImage has run.
    const bool fList = FindBiosListSetting(&c.source, szList) == SETTING_FOUND;
    if (!LoadMbrTemplate(c.imageMbr)) return Refuse(strFrom, "the MBR template is missing", options.fJson);
    // The boot sector is taken over unchanged, so convert keeps the cluster size; the MBR comes
    // from the template and not from the source disk.
    memcpy(c.imageBootSector, c.sourceBootSector, SECTOR_BYTES);

    // The header's geometry: the source disk's, as the flat header records
    // it, or as the device layer would see this disk file.
    CompactHeaderFields fields{};
    fields.pszTargetBios = fList ? szList : nullptr;
    if (image.fHeader) {
        fields.wSectorsPerTrack = LeGet16(image.header, IH_SectorsPerTrack);
        fields.wHeads = LeGet16(image.header, IH_Heads);
        // The field is one less than the header's cylinder count: 1,024 there gives 1,023 here.
        // The branch for a headerless file subtracts 1 in the same way.
        fields.dwCylinders = LeGet32(image.header, IH_Cylinders) - 1;
    } else {
        BlankDisk blank;
        // Without a header the disk's size is the file's length in whole sectors; a partial sector
        // at the end is not counted.
        blank.qwSectors = image.reader.Length() / SECTOR_BYTES;
        DiskGeometry geometry;
        DeriveDiskGeometry(HostDiskInfo(blank), c.sourceMbr, &geometry);
        fields.wSectorsPerTrack = static_cast<uint16_t>(geometry.dwSectorsPerTrack);
        fields.wHeads = static_cast<uint16_t>(geometry.dwHeads);
        fields.dwCylinders = geometry.dwCylinders - 1;
    }

    ImageWriter writer;
    if (!writer.Create(options.strCompactImage, false, &strError)) {
        return Refuse(options.strCompactImage, strError, options.fJson);
    }
    LPCWSTR pszFailure = nullptr;
    // The layout passed is the source volume itself; RunRepack passes a newly computed one at this
    // point.
    if (!SetUpImageVolume(&c, c.source, writer.Sink(), &pszFailure)) {
        return Refuse(strFrom, ProductText(pszFailure), options.fJson);
    }
    // The unit's own exclusion, on the overlay: the flat image stays as it is.
    FolderExclusion exclusion;
    // Must come before CopyVolumeTree, which is to see the changed folder entries. The changes go
    // into overlay.sectors through WriteOverlay and vanish with it when this function returns.
    if (BeginFolderExclusion(&c.source, &exclusion) != 0) {
        return Refuse(strFrom, "\"\\Documents and Settings\" cannot be left out", options.fJson);
    }
    if (CopyVolumeTree(&c) != 0) return Refuse(strFrom, "the copy failed", options.fJson);
    // Commit runs only after the image was finished without error. If FinishCompactImage is what
    // failed, strError has no text from Commit, hence the test for an empty string in the message.
    if (!FinishCompactImage(&c, fields, writer.Sink()) || !writer.Commit(&strError)) {
        return Refuse(options.strCompactImage, "cannot write the image" + (strError.empty() ? "" : ": " + strError),
                      options.fJson);
    }
    Report(options.fJson, "converted", strFrom, options.strCompactImage, c);
    return EXIT_GOOD;
}

int RunRepack(const RepackOptions& options) {
    const std::string& strFrom = options.strImage;
    const uint32_t dwSpc = options.uSectorsPerCluster;
    // A power of two has a single bit set, so clearing its lowest bit leaves 0: 16 & 15 is 0, but
    // 24 & 23 is 16 and is refused. Zero would pass that test and is excluded by itself.
    if (dwSpc == 0 || dwSpc > 64 || (dwSpc & (dwSpc - 1)) != 0) {
        PrintError("--cluster-size must be 1, 2, 4, 8, 16, 32 or 64 sectors");
        return EXIT_USAGE;
    }
    OpenedImage image;
    std::string strError;
    if (!OpenImage(strFrom, &image, &strError)) return Refuse(strFrom, strError, options.fJson);
    if (image.fHeader && !image.fHeaderValid) return Refuse(strFrom, "the image's header is invalid", options.fJson);
    if (SameFile(strFrom, options.strOutput)) {
        return Refuse(strFrom, "the repacked image would replace its source", options.fJson);
    }
    auto pContext = std::make_unique<CopyContext>();
    CopyContext& c = *pContext;
    c.fReportProgress = false;
    // A plain store without an overlay: repack leaves no folder out, so it sets no write callback
    // for the source.
    VolumeStore store{&image.reader, image.fHeader ? IMAGE_HEADER_BYTES : 0};
    c.source.pDevice = &store;
    c.source.pfnReadSectors = ReadStoreSectors;
    // The kind is tested first, so a flat image is not opened as a compact volume. The store's
    // sector count is passed along because a compact file holds only the used part of its volume.
    if (image.kind != KIND_COMPACT ||
        OpenCompactVolume(&c.source, c.sourceMbr, c.sourceBootSector, store.Sectors()) != 0) {
        return Refuse(strFrom, "not a compact image whose volume can be read", options.fJson);
    }
    if (!CheckSource(c, strFrom, options.fJson)) return EXIT_FAILS;
    // Unlike convert, the MBR is the source image's own, as this image already carries the one it
    // was made with.
    memcpy(c.imageMbr, c.sourceMbr, SECTOR_BYTES);
    if (!RelayBootRecord(c, dwSpc, c.imageBootSector, &strError)) return Refuse(strFrom, strError, options.fJson);
    FatVolume layout{};
    // The first sector after the volume, counted from the start of the disk: hidden sectors plus
    // the total, from whichever field RelayBootRecord filled. 63 hidden sectors and a total of
    // 261,505 give 261,568.
    const uint64_t qwVolumeEnd =
        static_cast<uint64_t>(LeGet32(c.imageBootSector, BPB_HiddSec)) +
        (LeGet16(c.imageBootSector, BPB_TotSec16) != 0 ? LeGet16(c.imageBootSector, BPB_TotSec16)
                                                       : LeGet32(c.imageBootSector, BPB_TotSec32));
    // Works out where the FATs, root and data lie for the new boot sector. It runs before the
    // output is created, so a size that does not fit leaves no file.
    if (ComputeCompactLayout(&layout, c.imageBootSector, qwVolumeEnd) != 0) {
        return Refuse(strFrom, "no FAT16 layout of that cluster size holds the image", options.fJson);
    }
    ImageWriter writer;
    // The second argument asks for an image without a header: a headerless source gives a
    // headerless result, whereas convert passes false.
    if (!writer.Create(options.strOutput, !image.fHeader, &strError)) {
        return Refuse(options.strOutput, strError, options.fJson);
    }
    LPCWSTR pszFailure = nullptr;
    // This layout is what changes the cluster size: the copy reads with the source's clusters and
    // writes with the new ones.
    if (!SetUpImageVolume(&c, layout, writer.Sink(), &pszFailure)) {
        return Refuse(strFrom, ProductText(pszFailure), options.fJson);
    }
    if (CopyVolumeTree(&c) != 0) return Refuse(strFrom, "the copy failed", options.fJson);
    CompactHeaderFields fields{};
    // An existing header serves as the template for the new one, so the geometry is not derived
    // again as in convert. It lies in image, which must still exist when FinishCompactImage runs.
    fields.pHeaderTemplate = image.fHeader ? image.header : nullptr;
    fields.fNoHeader = !image.fHeader;
    if (!FinishCompactImage(&c, fields, writer.Sink()) || !writer.Commit(&strError)) {
        return Refuse(options.strOutput, "cannot write the image" + (strError.empty() ? "" : ": " + strError),
                      options.fJson);
    }
    Report(options.fJson, "repacked", strFrom, options.strOutput, c);
    return EXIT_GOOD;
}
