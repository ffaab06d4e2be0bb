// The compact images plxce-image makes with the compact capture's own copy
// core: the sources of a copy (a flat image, a unit's disk, a compact image
// re-laid), each opened afresh for a pass, and the two passes of the same
// copy (image_writer.h): a layout pass without the file data, then the data
// pass, hashed as it is written, for IMAGE.sha256.
#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>

#include "capture/capture_source.h"
#include "capture/compact_copy.h"
#include "fat/fat_exclusion.h"
#include "fat/sector_overlay.h"
#include "imagetool/engine/image_open.h"
#include "imagetool/engine/image_writer.h"
#include "imagetool/engine/output.h"
#include "imagetool/engine/pack.h"
#include "imagetool/engine/progress.h"
#include "imagetool/engine/sha256.h"
#include "imagetool/engine/target.h"
#include "imagetool/engine/tree.h"
#include "ondisk/le.h"
#include "platform/ce.h"
#include "resources/mbr_template_bytes.h"
#include "settings/image_ini.h"
#include "workstation/stop.h"

namespace {

// What refuses a source, in the tool's words.
bool CheckSource(CopyContext& c, std::string* pstrError) {
    switch (CheckCompactSource(&c)) {
        case COMPACT_SOURCE_OK:
            return true;
        case COMPACT_SOURCE_FAT_IN_BOOT_AREA:
            *pstrError = "the volume's FAT starts at sector " + std::to_string(c.source.wFatStart) +
                         ", inside a compact image's boot area (sector 32)";
            return false;
        case COMPACT_SOURCE_UNREADABLE:
            *pstrError = "a sector of the volume could not be read";
            return false;
        case COMPACT_SOURCE_TOO_DEEP:
            *pstrError = "the volume's folders nest deeper than 512 levels";
            return false;
        case COMPACT_SOURCE_NO_MEMORY:
            *pstrError = "not enough memory to check the volume";
            return false;
        case COMPACT_SOURCE_DAMAGED:
            break;
    }
    *pstrError = "the volume is damaged (a cluster chain is broken, shared or loops, or an entry is unsound)";
    return false;
}

// The image volume's boot record for another cluster size: the source's
// with sectors per cluster, sectors per FAT and total sectors for a FAT16
// volume of that cluster size that holds every file and folder (at least
// 4,085 clusters, the source volume's size where that is more). False when
// the tree needs more clusters than FAT16 has.
bool RelayBootRecord(CopyContext& c, uint32_t dwSpc, uint8_t* pBoot, std::string* pstrError) {
    const uint32_t cbNew = dwSpc * SECTOR_BYTES;
    // As the copy core lays them: a file in its size's whole clusters, a
    // folder in its source chain's bytes rounded up.
    class Needs : public TreeVisitor {
      public:
        Needs(const FatVolume* pSource, uint32_t cbNew) : m_pSource(pSource), m_cbNew(cbNew) {}
        TreeStep Item(const TreeEntry& e) override {
            const uint64_t qwBytes = e.fFolder ? static_cast<uint64_t>(CountChain(m_pSource, e.FirstCluster())) *
                                                     m_pSource->dwBytesPerCluster
                                               : e.Size();
            m_qwNeeded += (qwBytes + m_cbNew - 1) / m_cbNew;
            return TREE_CONTINUE;
        }
        uint64_t m_qwNeeded = 0;

      private:
        const FatVolume* m_pSource;
        uint32_t m_cbNew;
    } needs(&c.source, cbNew);
    if (WalkTree(&c.source, nullptr, true, needs) < 0) {
        *pstrError = "the directory tree cannot be walked";
        return false;
    }
    const uint64_t qwNeeded = needs.m_qwNeeded;
    if (qwNeeded > FAT16_MAX_VOLUME_CLUSTERS) {
        *pstrError = "the files and folders need " + std::to_string(qwNeeded) + " clusters of " +
                     std::to_string(dwSpc) + " sectors, more than a FAT16 volume has (" +
                     std::to_string(FAT16_MAX_VOLUME_CLUSTERS) + ")";
        return false;
    }
    const uint32_t dwReserved = LeGet16(c.sourceBootSector, BPB_RsvdSecCnt);
    const uint32_t dwRoot = c.source.wRootSectors;
    const uint32_t dwSourceTotal = LeGet16(c.sourceBootSector, BPB_TotSec16) != 0
                                       ? LeGet16(c.sourceBootSector, BPB_TotSec16)
                                       : LeGet32(c.sourceBootSector, BPB_TotSec32);
    // The source volume's data area as its boot record sizes it (the image
    // file holds only its used part).
    const uint64_t qwOverhead = dwReserved + 2ull * c.source.wFatSectors + dwRoot;
    const uint64_t qwSourceData = dwSourceTotal > qwOverhead ? dwSourceTotal - qwOverhead : 0;
    uint64_t qwClusters = qwSourceData / dwSpc;
    if (qwClusters < qwNeeded) qwClusters = qwNeeded;
    if (qwClusters < FAT16_MIN_CLUSTERS) qwClusters = FAT16_MIN_CLUSTERS;
    if (qwClusters > FAT16_MAX_VOLUME_CLUSTERS) qwClusters = FAT16_MAX_VOLUME_CLUSTERS;
    const uint32_t dwFatSectors = static_cast<uint32_t>((qwClusters + 2) * 2 + SECTOR_BYTES - 1) / SECTOR_BYTES;
    const uint64_t qwTotal = dwReserved + 2ull * dwFatSectors + dwRoot + qwClusters * dwSpc;
    memcpy(pBoot, c.sourceBootSector, SECTOR_BYTES);
    pBoot[BPB_SecPerClus] = static_cast<uint8_t>(dwSpc);
    LePut16(pBoot, BPB_FATSz16, static_cast<uint16_t>(dwFatSectors));
    LePut16(pBoot, BPB_TotSec16, static_cast<uint16_t>(qwTotal < 0x10000 ? qwTotal : 0));
    LePut32(pBoot, BPB_TotSec32, static_cast<uint32_t>(qwTotal < 0x10000 ? 0 : qwTotal));
    return true;
}

// The layout pass reads no file data: from now on its source's data
// clusters other than folders read as zeros.
bool MaskData(Pass& pass, PackFailure* pFailure, const std::string& strFrom) {
    if (MaskFileData(&pass.pContext->source, &pass.mask)) {
        pass.store.pMask = &pass.mask;
        return true;
    }
    *pFailure = {strFrom, "the directory tree cannot be walked"};
    return false;
}

// A disk's first partition as the source of a compact image, checked as
// the capture checks the unit's volume, with room for a copy-on-write layer
// reserved: the volume opened over the disk's sectors, its tree sound, the
// BIOS list it carries (PLXBIOS), the MBR template, the image's boot record
// and layout the source's own.
bool OpenPartitionSource(const ImageReader& reader, uint64_t qwBase, const std::string& strFrom, Pass& pass,
                         PackFailure* pFailure) {
    CopyContext& c = *pass.pContext;
    pass.store = VolumeStore{&reader, qwBase};
    c.source.pDevice = &pass.store;
    c.source.pfnReadSectors = ReadStoreSectors;
    if (OpenVolume(&c.source, c.sourceMbr, c.sourceBootSector) != 0) {
        *pFailure = {strFrom, "the disk's first partition is not a FAT16 volume that can be read"};
        return false;
    }
    if (!CheckSource(c, &pFailure->strText)) {
        pFailure->strFile = strFrom;
        return false;
    }
    // The BIOS list the unit's capture would write: the volume's PLXBIOS.
    const int nList = FindBiosListSetting(&c.source, pass.szList);
    // A list that cannot be read would leave the default list in the header
    // (a damaged chain is the tree check's to refuse).
    if (nList < 0 && nList != IO_DAMAGED) {
        *pFailure = {strFrom, "IMAGE.INI cannot be read (its PLXBIOS list goes into the header)"};
        return false;
    }
    pass.fields.pszTargetBios = nList == SETTING_FOUND ? pass.szList : nullptr;
    if (!CopyMbrTemplate(c.imageMbr)) {
        *pFailure = {strFrom, "the MBR template is missing"};
        return false;
    }
    memcpy(c.imageBootSector, c.sourceBootSector, SECTOR_BYTES);
    pass.layout = c.source;
    pass.layout.pFat = nullptr;
    pass.layout.pRootDir = nullptr;
    if (!ReserveSourceOverlay(&c.source, &pass.overlay)) {
        *pFailure = {strFrom, "not enough memory for the copy-on-write layer"};
        return false;
    }
    return true;
}

}  // namespace

// convert's source: the flat image's first partition, with the folder left
// out in a copy-on-write layer as on the unit; the header's geometry from
// the flat header, or as the device layer would see this disk file.
bool OpenFlatSource(const OpenedImage& image, const std::string& strFrom, bool fLayout, Pass& pass,
                    PackFailure* pFailure) {
    if (!OpenPartitionSource(image.reader, image.fHeader ? IMAGE_HEADER_BYTES : 0, strFrom, pass, pFailure)) {
        return false;
    }
    CopyContext& c = *pass.pContext;
    InstallOverlay(&c.source, &pass.overlay.overlay);
    if (BeginFolderExclusion(&c.source, &pass.exclusion) != IO_OK) {
        *pFailure = {strFrom, "\"\\Documents and Settings\" cannot be left out"};
        return false;
    }
    CompactHeaderFields& fields = pass.fields;
    if (image.fHeader) {
        fields.wSectorsPerTrack = LeGet16(image.header, IH_SectorsPerTrack);
        fields.wHeads = LeGet16(image.header, IH_Heads);
        fields.dwCylinders = LeGet32(image.header, IH_Cylinders) - 1;
    } else {
        BlankDisk blank;
        blank.qwSectors = image.reader.Length() / SECTOR_BYTES;
        DiskGeometry geometry;
        DeriveDiskGeometry(ReportedBlankDisk(blank), c.sourceMbr, &geometry);
        fields.wSectorsPerTrack = static_cast<uint16_t>(geometry.dwSectorsPerTrack);
        fields.wHeads = static_cast<uint16_t>(geometry.dwHeads);
        fields.dwCylinders = geometry.dwCylinders - 1;
    }
    return !fLayout || MaskData(pass, pFailure, strFrom);
}

bool OpenCaptureSource(const ImageReader& disk, const DiskGeometry& geometry, const SYSTEMTIME& now, bool fLayout,
                       Pass& pass, PackFailure* pFailure) {
    const std::string& strFrom = disk.Path();
    if (!OpenPartitionSource(disk, 0, strFrom, pass, pFailure)) return false;
    CopyContext& c = *pass.pContext;
    switch (ChangeCaptureSource(&c.source, &pass.overlay, now)) {
        case SOURCE_CHANGED:
            break;
        case SOURCE_STAMP_FAILED:
            *pFailure = {strFrom, "IMAGE.INI cannot be read to stamp the capture date"};
            return false;
        case SOURCE_EXCLUSION_FAILED:
            *pFailure = {strFrom, "\"\\Documents and Settings\" cannot be left out"};
            return false;
    }
    // The header as the unit's capture writes it: the device's geometry,
    // its cylinders less one.
    pass.fields.wSectorsPerTrack = static_cast<uint16_t>(geometry.dwSectorsPerTrack);
    pass.fields.wHeads = static_cast<uint16_t>(geometry.dwHeads);
    pass.fields.dwCylinders = geometry.dwCylinders - 1;
    return !fLayout || MaskData(pass, pFailure, strFrom);
}

// repack's source: the compact image read as the restore reads it, re-laid
// for dwSpc sectors per cluster; the header kept but for its sectorCount.
bool OpenCompactSource(const OpenedImage& image, const std::string& strFrom, uint32_t dwSpc, bool fLayout, Pass& pass,
                       PackFailure* pFailure) {
    CopyContext& c = *pass.pContext;
    pass.store = VolumeStore{&image.reader, image.fHeader ? IMAGE_HEADER_BYTES : 0};
    pass.store.fZeroPastEnd = true;
    c.source.pDevice = &pass.store;
    c.source.pfnReadSectors = ReadStoreSectors;
    if (image.kind != KIND_COMPACT ||
        OpenCompactVolume(&c.source, c.sourceMbr, c.sourceBootSector, pass.store.Sectors()) != 0) {
        *pFailure = {strFrom, "not a compact image whose volume can be read (a flat image: see convert)"};
        return false;
    }
    std::string strRefusal;
    if (!LayCompactChains(&c.source, c.sourceBootSector, pass.store.Sectors(), nullptr, &strRefusal)) {
        *pFailure = {strFrom, "the restore refuses the image's directory tree: " + strRefusal};
        return false;
    }
    if (!CheckSource(c, &pFailure->strText) || !RelayBootRecord(c, dwSpc, c.imageBootSector, &pFailure->strText)) {
        pFailure->strFile = strFrom;
        return false;
    }
    // The capture's MBR template, as every compact image has: a source
    // whose own MBR the restore would refuse gives an image it takes.
    if (!CopyMbrTemplate(c.imageMbr)) {
        *pFailure = {strFrom, "the MBR template is missing"};
        return false;
    }
    const uint32_t dwTotal16 = LeGet16(c.imageBootSector, BPB_TotSec16);
    const uint64_t qwVolumeEnd = static_cast<uint64_t>(LeGet32(c.imageBootSector, BPB_HiddSec)) +
                                 (dwTotal16 != 0 ? dwTotal16 : LeGet32(c.imageBootSector, BPB_TotSec32));
    if (ComputeCompactLayout(&pass.layout, c.imageBootSector, qwVolumeEnd) != 0) {
        *pFailure = {strFrom, "no FAT16 layout of that cluster size holds the image"};
        return false;
    }
    pass.fields.pHeaderTemplate = image.fHeader ? image.header : nullptr;
    pass.fields.fNoHeader = !image.fHeader;
    return !fLayout || MaskData(pass, pFailure, strFrom);
}

// The copy of one pass into the writer.
bool CopyPass(Pass& pass, const ByteStore* pSink, const std::string& strFrom, const std::string& strTo,
              PackFailure* pFailure) {
    CopyContext& c = *pass.pContext;
    LPCWSTR pszFailure = nullptr;
    if (!SetUpImageVolume(&c, pass.layout, pSink, &pszFailure)) {
        *pFailure = {strFrom, ProductText(pszFailure)};
        return false;
    }
    const int nCopy = CopyVolumeTree(&c);
    if (nCopy != IO_OK) {
        // A failed write of the image is named by the writer (its cause);
        // a failed read is the source's.
        const int nReadErr = pass.store.pReader ? pass.store.pReader->LastErrno() : 0;
        *pFailure = {strFrom, nCopy == IO_FULL ? "the copy failed: the image volume is full"
                              : nCopy == IO_ERROR
                                  ? "the copy failed: the source cannot be read" +
                                        (nReadErr != 0 ? " (" + std::string(strerror(nReadErr)) + ")" : std::string())
                              : nCopy == IO_NO_MEMORY ? "the copy failed: out of memory"
                                                      : "the copy failed: the volume is damaged"};
        return false;
    }
    if (!FinishCompactImage(&c, pass.fields, pSink)) {
        *pFailure = {strTo, "cannot write the image"};
        return false;
    }
    return true;
}

namespace {

// A pass that failed: the image's own write failure (its cause) where
// there was one, else the source's; a stop signal is the caller's to name.
bool PassFailed(const ImageWriter& writer, const std::string& strTo, PackFailure* pFailure) {
    const int nErr = writer.WriteErrno();
    if (nErr != 0 && nErr != EINTR) {
        *pFailure = {strTo,
                     std::string("the destination cannot be written: ") + strerror(nErr) + "; nothing was replaced"};
    }
    return false;
}

}  // namespace

bool Pack(const PassOpener& open, const std::string& strFrom, const std::string& strTo, bool fNoHeader, bool fProgress,
          PackResult* pResult, PackFailure* pFailure) {
    ImageWriter writer;
    if (!writer.Create(strTo, fNoHeader, &pFailure->strText)) {
        pFailure->strFile = strTo;
        return false;
    }
    {
        Pass layout;
        if (!open(true, layout, pFailure) || !CopyPass(layout, writer.Sink(), strFrom, strTo, pFailure)) {
            return PassFailed(writer, strTo, pFailure);
        }
    }
    Progress progress(fProgress);
    if (!writer.BeginDataPass(&progress, &pFailure->strText)) {
        pFailure->strFile = strTo;
        return false;
    }
    Pass data;
    if (!open(false, data, pFailure) || !CopyPass(data, writer.Sink(), strFrom, strTo, pFailure)) {
        return PassFailed(writer, strTo, pFailure);
    }
    const CopyContext& c = *data.pContext;
    pResult->dwSectorsPerCluster = c.image.wSectorsPerCluster;
    pResult->cbCluster = c.image.dwBytesPerCluster;
    pResult->dwClustersUsed = c.image.wNextFree >= FAT_FIRST_CLUSTER ? c.image.wNextFree - 1u : 0u;
    pFailure->strFile = strTo;
    if (!writer.Finish(&pResult->strHex, &pFailure->strText)) {
        pFailure->strText += "; nothing was replaced";
        return false;
    }
    return writer.Commit(pResult->strHex, &pFailure->strText);
}

bool ReportPackFailure(const PackFailure& failure, const std::string& strSource, bool fJson) {
    if (!ws::StopRequested()) return ReportFailure(failure.strFile, failure.strText, fJson);
    const std::string strSignal = ws::StopSignalName(ws::StopSignal());
    return ReportFailure(failure.strFile,
                         "stopped by " + strSignal + ": no image was made, and the file begun beside it was removed (" +
                             strSource + " was only read)",
                         fJson);
}
