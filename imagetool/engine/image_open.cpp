/*
 * Turns an image file into a FAT volume whose tree can be walked. ReadImageHeader settles whether
 * a header is there and which kind it implies; OpenImageVolume derives from that the byte where
 * sector 0 lies and which of two openers to use. Both openers wire the volume's read callback to a
 * store over the image's reader, so the OpenedImage must outlive the ImageVolume. A compact volume
 * then gets its FAT rebuilt from its directory tree. A tree that is refused there does not fail
 * OpenImageVolume; OpenImageTree is what turns it into a failure.
 */
#include "imagetool/engine/image_open.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "imagetool/engine/output.h"
#include "ondisk/le.h"
#include "restore/fixup.h"

bool OpenImage(const std::string& strPath, OpenedImage* pImage, std::string* pstrError) {
    return pImage->reader.Open(strPath, pstrError) && ReadImageHeader(pImage, pstrError);
}

bool ReadImageHeader(OpenedImage* pImage, std::string* pstrError) {
    memset(pImage->header, 0, sizeof(pImage->header));
    const uint64_t qwLength = pImage->reader.Length();
    // A file shorter than a header is no error: what it has is read, the rest of the buffer stays
    // zero, and fHeader below comes out false.
    const size_t cbHead = qwLength < IMAGE_HEADER_BYTES ? static_cast<size_t>(qwLength) : IMAGE_HEADER_BYTES;
    if (!pImage->reader.Read(0, pImage->header, cbHead)) {
        *pstrError = "cannot read the header";
        return false;
    }
    pImage->fHeader = cbHead == IMAGE_HEADER_BYTES && ImageHeaderPresent(pImage->header);
    // A header that is present but not valid makes the image compact, whatever type it names; its
    // bytes are still skipped when the volume is opened.
    pImage->fHeaderValid = pImage->fHeader && ImageHeaderValid(pImage->header);
    // The restore's rule: only a valid header of type 2 makes a flat image.
    pImage->kind = pImage->fHeaderValid && pImage->header[IH_ImageType] == IMG_TYPE_FLAT ? KIND_FLAT : KIND_COMPACT;
    return true;
}

namespace {

// Resets the record for a fresh attempt, so a failed OpenAsDisk can be followed by OpenAsCompact
// on the same one. The release has to precede the memset, which would wipe what the release needs.
// pDevice points into the record itself, which therefore must not move.
void PrepareVolume(const OpenedImage& image, uint64_t qwBase, ImageVolume* pVolume) {
    ReleaseVolume(&pVolume->volume);
    memset(&pVolume->volume, 0, sizeof(pVolume->volume));
    // This also puts pMask and fZeroPastEnd back to their defaults.
    pVolume->store = VolumeStore{&image.reader, qwBase};
    pVolume->volume.pDevice = &pVolume->store;
    pVolume->volume.pfnReadSectors = ReadStoreSectors;
    pVolume->volume.pfnWriteSectors = nullptr;
}

bool OpenAsDisk(const OpenedImage& image, uint64_t qwBase, ImageVolume* pVolume) {
    PrepareVolume(image, qwBase, pVolume);
    pVolume->fCompactLayout = false;
    return OpenVolume(&pVolume->volume, pVolume->mbr, pVolume->bootSector) == 0;
}

// The restore's post-processing reads the directories in the target's
// sectors; at the image's own cluster size those are the image volume's.
int ReadVolumeSectors(void* pContext, uint32_t dwFirst, uint32_t dwCount, void* pBuffer, uint32_t cbBuffer) {
    auto* pVolume = static_cast<FatVolume*>(pContext);
    return pVolume->pfnReadSectors(pVolume, dwFirst, dwCount, pBuffer, cbBuffer);
}

bool OpenAsCompact(const OpenedImage& image, uint64_t qwBase, ImageVolume* pVolume) {
    PrepareVolume(image, qwBase, pVolume);
    // Set after PrepareVolume, which clears it, and before the open, whose reads may already reach
    // a cluster that is cut short.
    pVolume->store.fZeroPastEnd = true;
    pVolume->fCompactLayout = true;
    pVolume->fLaid = false;
    pVolume->strTreeRefusal.clear();
    if (OpenCompactVolume(&pVolume->volume, pVolume->mbr, pVolume->bootSector, pVolume->store.Sectors()) != 0) {
        return false;
    }
    // The outcome is only recorded: with a refused tree the volume still opens, on the image's own
    // FAT.
    pVolume->fLaid = LayCompactChains(&pVolume->volume, pVolume->bootSector, pVolume->store.Sectors(),
                                      &pVolume->imageFat, &pVolume->strTreeRefusal);
    return true;
}

}  // namespace

// Runs the restore's fixup over a scratch table, through a device that is given a read callback
// only, and copies the table into pFat once the whole tree has passed. That is why a refusal
// leaves pFat as it was.
bool LayCompactChains(FatVolume* pVolume, const uint8_t* pBootSector, uint64_t qwStoreSectors,
                      std::vector<uint16_t>* pImageFat, std::string* pstrRefusal) {
    FatVolume& v = *pVolume;
    const uint32_t cEntries = FatEntryCount(&v);
    // Kept before anything can fail, so the stored FAT is there for comparison after a refusal
    // too.
    if (pImageFat) pImageFat->assign(v.pFat, v.pFat + cEntries);
    std::unique_ptr<uint8_t[]> pLaid(new (std::nothrow) uint8_t[static_cast<size_t>(cEntries) * 2]);
    if (!pLaid) {
        *pstrRefusal = "out of memory";
        return false;
    }
    memset(pLaid.get(), 0, static_cast<size_t>(cEntries) * 2);
    // Entries 0 and 1 are reserved and name no cluster; all others start free, so an entry in use
    // afterwards was laid by the fixup.
    LePut16(pLaid.get(), 0, FAT_MEDIA_ENTRY);
    LePut16(pLaid.get(), 2, FAT_EOC);
    FatTable fat{pLaid.get(), cEntries};
    // A zero 16-bit count means the 32-bit field holds the size. With the hidden sectors added,
    // the end is counted from the store's sector 0: 63 hidden and 1000 in the volume give 1063.
    const uint32_t dwTotal16 = LeGet16(pBootSector, BPB_TotSec16);
    const uint64_t qwVolumeEnd = static_cast<uint64_t>(LeGet32(pBootSector, BPB_HiddSec)) +
                                 (dwTotal16 != 0 ? dwTotal16 : LeGet32(pBootSector, BPB_TotSec32));
    // Sectors between the data start and an end: 1063 with data at 500 gives 563. An end before
    // the data gives 0, and a count too large for 32 bits is held at the maximum.
    auto sectorsFromData = [&](uint64_t qwEnd) {
        const uint64_t qw = qwEnd > v.wDataStart ? qwEnd - v.wDataStart : 0;
        return static_cast<uint32_t>(qw < 0xFFFFFFFFu ? qw : 0xFFFFFFFFu);
    };
    // The same boot record serves as both source and target, so the cluster size does not change
    // and cluster numbers keep their meaning.
    const FixupGeometry geometry{pBootSector, pBootSector, v.wDataStart, sectorsFromData(qwVolumeEnd),
                                 sectorsFromData(qwStoreSectors)};
    const SectorDevice io{&v, ReadVolumeSectors, nullptr, nullptr, nullptr};
    FixupDetail detail;
    if (FixupDirectory(io, geometry, &fat, v.wRootStart, v.wRootSectors, &detail) != 0) {
        *pstrRefusal = ProductText(detail.szText);
        if (pstrRefusal->empty()) *pstrRefusal = "the directory tree cannot be read";
        return false;
    }
    // One past the highest cluster in use: a last chain ending in cluster 9 gives 10.
    uint32_t dwLaidEnd = FAT_FIRST_CLUSTER;
    for (uint32_t i = 0; i < cEntries; ++i) {
        v.pFat[i] = LeGet16(pLaid.get(), 2 * static_cast<size_t>(i));
        if (i >= FAT_FIRST_CLUSTER && v.pFat[i] != FAT_FREE) dwLaidEnd = i + 1;
    }
    // The restore takes a file whose last cluster the image holds only in
    // part (the sectors with its bytes): so does this reading. It also lays
    // an empty file that names a cluster a one-cluster chain there, a
    // cluster of the volume the image need not hold (nothing is read of
    // it): the reading covers every chain laid, each inside the volume.
    const uint64_t qwStored = qwStoreSectors > v.wDataStart ? qwStoreSectors - v.wDataStart : 0;
    // Rounded up to count a partial last cluster: 10 stored sectors at 4 per cluster give 3
    // clusters, numbers 2 to 4, so the end is 5.
    uint64_t qwEnd = (qwStored + v.wSectorsPerCluster - 1) / v.wSectorsPerCluster + FAT_FIRST_CLUSTER;
    const uint64_t qwVolumeClusters = sectorsFromData(qwVolumeEnd) / v.wSectorsPerCluster + FAT_FIRST_CLUSTER;
    // The larger of stored and laid ends, cut to the volume's whole clusters, the table's entries
    // and the bad-cluster mark, which must not pass for a cluster number. Stored end 5 and laid
    // end 8 in a volume ending at 100 give 8.
    qwEnd = std::min<uint64_t>({std::max<uint64_t>(qwEnd, dwLaidEnd), qwVolumeClusters, cEntries, FAT_BAD_CLUSTER});
    // The end is only ever raised, never lowered below what the open had set.
    if (qwEnd > v.dwClusterEnd) v.dwClusterEnd = static_cast<uint32_t>(qwEnd);
    return true;
}

bool OpenImageVolume(OpenedImage* pImage, ImageVolume* pVolume, std::string* pstrError) {
    const uint64_t qwBase = pImage->fHeader ? IMAGE_HEADER_BYTES : 0;
    // A valid flat header is binding: if the partition does not open, the compact layout is not
    // tried.
    if (pImage->fHeader && pImage->kind == KIND_FLAT) {
        if (LeGet16(pImage->header, IH_SectorSize) != SECTOR_BYTES) {
            *pstrError = "the flat image holds sectors of " + std::to_string(LeGet16(pImage->header, IH_SectorSize)) +
                         " bytes; its volume can be read only with 512-byte sectors";
            return false;
        }
        if (OpenAsDisk(*pImage, qwBase, pVolume)) return true;
        *pstrError = "the flat image's first partition is not a FAT16 volume that can be read";
        return false;
    }
    if (pImage->fHeader) {
        if (OpenAsCompact(*pImage, qwBase, pVolume)) return true;
        *pstrError = "the compact image's boot record does not describe a FAT16 volume that can be read";
        return false;
    }
    // Without a header: a disk (its first partition's boot record names its
    // own start), else a compact image.
    if (!pImage->fHeaderlessAsCompact && OpenAsDisk(*pImage, 0, pVolume)) {
        pImage->kind = KIND_FLAT;
        return true;
    }
    // If this fails too, the kind stays as ReadImageHeader set it.
    if (OpenAsCompact(*pImage, 0, pVolume)) {
        pImage->kind = KIND_COMPACT;
        return true;
    }
    *pstrError = "the file holds neither a disk with a FAT16 first partition nor a compact image";
    return false;
}

bool OpenImageTree(OpenedImage* pImage, ImageVolume* pVolume, std::string* pstrError) {
    if (!OpenImageVolume(pImage, pVolume, pstrError)) return false;
    // fLaid counts only for a compact layout; OpenAsDisk does not set it.
    if (!pVolume->fCompactLayout || pVolume->fLaid) return true;
    *pstrError = "the restore refuses the image's directory tree: " + pVolume->strTreeRefusal;
    return false;
}

std::string HeaderBiosList(const uint8_t* pHeader) {
    // The length is bounded because a list that fills the field has no NUL.
    const char* psz = reinterpret_cast<const char*>(pHeader + IH_TargetBios);
    return std::string(psz, strnlen(psz, TARGET_BIOS_BYTES));
}

bool OpenImageTreeOrReport(const std::string& strImage, bool fJson, OpenedImage* pImage, ImageVolume* pVolume) {
    std::string strError;
    // The chain stops at the first failure, so strError holds that step's reason.
    if (OpenImage(strImage, pImage, &strError) && OpenImageTree(pImage, pVolume, &strError)) return true;
    return ReportFailure(strImage, strError, fJson);
}

bool OpenImageOrReport(const std::string& strImage, bool fJson, OpenedImage* pImage) {
    std::string strError;
    return OpenImage(strImage, pImage, &strError) || ReportFailure(strImage, strError, fJson);
}
