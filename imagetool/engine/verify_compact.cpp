/*
 * Works out, without writing to the disk, what restoring a compact image onto it would leave
 * there, and stops at the first place where the disk holds something else. VerifyCompactImage
 * opens the image's tree, then PlanForDisk fills the shared Verification with the geometry, the
 * plan, both boot sectors and the cluster ratio that the later steps rely on. CompareBootArea,
 * CompareTreeAndFats and a walk with DataComparer follow in that order, each only when the one
 * before found no difference. A mismatch goes through Differ into the caller's result, while a
 * comparison that cannot be made is told through the error string.
 */
#include "imagetool/engine/verify_compact.h"

#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "imagetool/engine/progress.h"
#include "imagetool/engine/target.h"
#include "imagetool/engine/tree.h"
#include "ondisk/fat_layout.h"
#include "ondisk/le.h"
#include "restore/boot_code.h"
#include "restore/fixup.h"
#include "restore/restore_layout.h"
#include "restore/restore_plan.h"
#include "workstation/file_io.h"
#include "workstation/page_buffer.h"

namespace {

// Lays the boot code of the file at strPath (its first BOOT_CODE_BYTES)
// over the record with lay, as the restore lays the file it was given;
// false, the record unchanged, when the file cannot be read so far.
bool LayBootCodeFile(const std::string& strPath, void (*lay)(uint8_t*, const uint8_t*), uint8_t* pRecord) {
    uint8_t code[BOOT_CODE_BYTES];
    if (!ws::ReadFileStart(strPath, code, sizeof(code))) return false;
    lay(pRecord, code);
    return true;
}

// The bytes compared at a time on each side: both pieces stay in the
// processor's cache between the read and the comparison.
constexpr size_t COMPARE_BYTES = 64 * 1024;

// Everything one comparison shares.
struct Verification {
    OpenedImage* pImage = nullptr;
    ImageVolume* pVolume = nullptr;  // the image's, read as the restore reads it
    const ImageReader* pDisk = nullptr;
    RestoreTarget target = {};
    // Filled by PlanRestore. The layout's FAT, root and data sectors count from the start of the
    // disk, not of the partition, so they are multiplied by SECTOR_BYTES as they stand to get disk
    // offsets.
    RestorePlan plan = {};
    // Both sectors start as the image's own copies and are then changed to what the restore
    // writes; see PlanForDisk.
    uint8_t newMbr[SECTOR_BYTES] = {};
    uint8_t newPbr[SECTOR_BYTES] = {};
    // With 8 sectors per cluster in the image and 2 on the disk the ratio is 4, and image cluster
    // 5 becomes disk cluster (5 - 2) * 4 + 2 = 14, since cluster numbers begin at
    // FAT_FIRST_CLUSTER.
    uint32_t dwRatio = 1;  // image clusters to disk clusters
    // May be null; DataComparer and VerifyCompactImage test it before use.
    Progress* pProgress = nullptr;
    CompactVerification* pResult = nullptr;
};

// Records a difference and returns false, so that a comparing step can end with "return
// Differ(...)". A second call would overwrite the first, which is why callers stop at once. fEqual
// is not touched here: only VerifyCompactImage sets it, after the last step.
bool Differ(Verification& v, const std::string& strPath, const std::string& strWhat) {
    v.pResult->strPath = strPath;
    v.pResult->strWhat = strWhat;
    return false;
}

std::string Hex(uint32_t dw, int nDigits) {
    // Room for "0x", the eight digits a 32-bit value can need, and the terminator. Shorter values
    // are padded with zeros: Hex(0xFFF, 4) gives 0x0FFF.
    char sz[16];
    snprintf(sz, sizeof(sz), "0x%0*X", nDigits, dw);
    return sz;
}

// The first byte at which two buffers differ (cb when none).
size_t FirstDifference(const uint8_t* a, const uint8_t* b, size_t cb) {
    // Equal buffers are the usual case and cost one memcmp. The loop below needs no bound, because
    // some byte under cb is now known to differ.
    if (memcmp(a, b, cb) == 0) return cb;
    size_t i = 0;
    while (a[i] == b[i]) ++i;
    return i;
}

}  // namespace

RestoreTarget DiskGeometryOf(const ImageReader& disk, const uint8_t* pMbr) {
    BlankDisk blank;
    // A trailing part of a sector is dropped by the division.
    blank.qwSectors = disk.Length() / SECTOR_BYTES;
    const uint32_t dwStart = LeGet32(pMbr, MBR_PART1_LBA);
    uint8_t pbr[SECTOR_BYTES];
    // The partition's start doubles as the number of sectors per track, so it must be a number a
    // CHS sector field can hold. It is widened before the multiplication to keep the byte offset
    // from wrapping at 32 bits.
    if (dwStart >= 1 && dwStart <= CHS_SECTOR_MAX && disk.Read(uint64_t(dwStart) * SECTOR_BYTES, pbr, SECTOR_BYTES)) {
        const uint32_t dwHeads = LeGet16(pbr, BPB_NumHeads);
        // The boot record counts only when it agrees with the partition table. A start of 32 with
        // 32 sectors per track and 16 heads sets both values; a start of 32 with 63 sectors per
        // track sets neither, and ReportedBlankDisk gets the size alone.
        if (LeGet16(pbr, BPB_SecPerTrk) == dwStart && dwHeads >= 1 && dwHeads <= 256) {
            blank.fHeads = blank.fSectorsPerTrack = true;
            blank.dwHeads = dwHeads;
            blank.dwSectorsPerTrack = dwStart;
        }
    }
    DiskGeometry g;
    DeriveDiskGeometry(ReportedBlankDisk(blank), pMbr, &g);
    return RestoreTarget{g.dwSectorsPerTrack, g.dwHeads, g.dwCylinders, g.dwBytesPerSector};
}

namespace {

// Turns an offset in sector 0 into the field it falls in. The tests go up through the sector and
// each relies on those before it having failed, so their order matters: offset 448 is past the
// boot flag at 446 and below the type at 450, hence the CHS start.
const char* MbrField(size_t i) {
    if (i < MBR_DISK_SIGNATURE) return "its boot code differs";
    if (i < MBR_PART1) return "its disk signature area differs";
    if (i == MBR_PART1_BOOT) return "partition 1's boot flag differs";
    if (i < MBR_PART1_TYPE) return "partition 1's start (CHS) differs";
    if (i == MBR_PART1_TYPE) return "partition 1's type differs";
    if (i < MBR_PART1_LBA) return "partition 1's end (CHS) differs";
    if (i < MBR_PART1_SECTORS) return "partition 1's start sector differs";
    if (i < MBR_PART1 + MBR_PART_ENTRY_BYTES) return "partition 1's size differs";
    if (i < BOOT_SIG_OFFSET) return "partitions 2 to 4 differ";
    return "its signature differs";
}

const char* PbrField(size_t i) {
    // Each row pairs a field's text with the offset where that field ends, which is where the next
    // one starts, so the constant and the text in a row name neighbouring fields. Byte 13 is not
    // below BPB_SecPerClus (13) but is below BPB_RsvdSecCnt (14), which gives the sectors per
    // cluster.
    static const struct {
        size_t nEnd;
        const char* pszWhat;
    } rgFields[] = {{BS_OEMName, "its jump instruction"},     {BPB_BytsPerSec, "its OEM name"},
                    {BPB_SecPerClus, "its bytes per sector"}, {BPB_RsvdSecCnt, "its sectors per cluster"},
                    {BPB_NumFATs, "its reserved sectors"},    {BPB_RootEntCnt, "its FAT count"},
                    {BPB_TotSec16, "its root entries"},       {BPB_Media, "its total sectors"},
                    {BPB_FATSz16, "its media byte"},          {BPB_SecPerTrk, "its sectors per FAT"},
                    {BPB_NumHeads, "its sectors per track"},  {BPB_HiddSec, "its heads"},
                    {BPB_TotSec32, "its hidden sectors"},     {BS_DrvNum, "its total sectors"},
                    {BS_Reserved1, "its drive number"},       {BS_BootSig, "its reserved byte"},
                    {BS_VolID, "its boot signature byte"},    {BS_VolLab, "its volume ID"},
                    {BS_FilSysType, "its volume label"},      {BS_CODE_START, "its file-system type"},
                    {BOOT_SIG_OFFSET, "its boot code"},       {SECTOR_BYTES, "its signature"}};
    // The first row whose end lies above the offset wins, so the rows must stay in ascending
    // order.
    for (const auto& field : rgFields) {
        if (i < field.nEnd) return field.pszWhat;
    }
    return "its contents";
}

// The MBR, the boot record (its volume ID taken from the disk) and the
// zero-filled reserved sectors behind it.
bool CompareBootArea(Verification& v) {
    uint8_t disk[SECTOR_BYTES];
    if (!v.pDisk->Read(0, disk, SECTOR_BYTES)) return Differ(v, "", "the disk's MBR cannot be read");
    const uint8_t zero[SECTOR_BYTES] = {};
    // Tested before the field comparison, which would otherwise report a blank disk as one with
    // different boot code.
    if (memcmp(disk, zero, SECTOR_BYTES) == 0) return Differ(v, "", "its sector 0 is blank: it holds no restore");
    size_t i = FirstDifference(v.newMbr, disk, SECTOR_BYTES);
    if (i < SECTOR_BYTES)
        return Differ(v, "", std::string("the MBR is not the one the restore writes: ") + MbrField(i));
    // The boot record lies one track into the disk, at the sector whose number equals the sectors
    // per track.
    const uint32_t dwSpt = v.target.dwSectorsPerTrack;
    if (!v.pDisk->Read(uint64_t(dwSpt) * SECTOR_BYTES, disk, SECTOR_BYTES)) {
        return Differ(v, "", "the disk's boot record cannot be read");
    }
    // The restore takes the volume ID from its clock, so it cannot be foretold. Copying the disk's
    // four bytes keeps them from counting as a difference, and newPbr goes on to the directory
    // pass with them in place.
    memcpy(v.newPbr + BS_VolID, disk + BS_VolID, 4);
    i = FirstDifference(v.newPbr, disk, SECTOR_BYTES);
    if (i < SECTOR_BYTES) {
        return Differ(v, "",
                      std::string("the boot record is not the one the restore writes: ") + PbrField(i) + " (byte " +
                          std::to_string(i) + ")");
    }
    // Starts at 1 because reserved sector 0 is the boot record just compared. With 32 sectors per
    // track and 4 reserved sectors this reads sectors 33, 34 and 35; a failed read ends the
    // comparison like a nonzero byte.
    for (uint32_t s = 1; s < v.plan.layout.dwReservedSectors; ++s) {
        if (!v.pDisk->Read(uint64_t(dwSpt + s) * SECTOR_BYTES, disk, SECTOR_BYTES) ||
            memcmp(disk, zero, SECTOR_BYTES)) {
            return Differ(v, "",
                          "reserved sector " + std::to_string(dwSpt + s) + " is not zero as the restore writes it");
        }
    }
    return true;
}

// The post-processing's reads: target sectors of the root directory and
// data area, as the copy puts them, read from the image.
struct TreeSource {
    Verification* pV = nullptr;
    ImageTreeReader image = {};  // the image's directory sectors by target sector
    // The first directory the disk does not hold as the restore writes it.
    bool fDiffers = false;
    // This and the members below mean something only once fDiffers is set.
    uint32_t dwDirSector = 0;
    uint32_t dwDirSectors = 0;
    uint32_t dwOffset = 0;  // the first differing byte in it
    // A copy of the whole directory as the restore writes it, kept because DescribeTreeDifference
    // looks up names in it after the pass that owned the buffer has returned.
    std::vector<uint8_t> expected;
};

// The directories as the restore's plan reads them from the image.
int ReadTreeFromImage(void* pContext, uint32_t dwFirst, uint32_t dwCount, void* pBuffer, uint32_t cbBuffer) {
    return ReadImageTree(&static_cast<TreeSource*>(pContext)->image, dwFirst, dwCount, pBuffer, cbBuffer);
}

// The post-processing's writes: each directory as the restore writes it
// back, compared with the disk's.
int CompareWrittenTree(void* pContext, uint32_t dwFirst, uint32_t dwCount, const void* pBuffer, uint32_t cbBuffer) {
    auto* pSource = static_cast<TreeSource*>(pContext);
    const size_t cb = size_t(dwCount) * SECTOR_BYTES;
    // The buffer must cover all the sectors named, since the loop below reads cb bytes from it.
    if (cbBuffer < cb) return IO_ERROR;
    // In pieces: a folder may be 2 MiB, and the expected bytes are here already.
    constexpr size_t PIECE_BYTES = 64 * 1024;
    ws::PageBuffer disk;
    if (!disk.Allocate(PIECE_BYTES)) return IO_NO_MEMORY;
    uint8_t* const pDisk = disk.Data();
    const uint8_t* pExpected = static_cast<const uint8_t*>(pBuffer);
    for (size_t cbDone = 0; cbDone < cb; cbDone += PIECE_BYTES) {
        // The last piece may be shorter: 200 sectors are 102400 bytes, compared as 65536 and then
        // 36864.
        const size_t cbPiece = cb - cbDone < PIECE_BYTES ? cb - cbDone : PIECE_BYTES;
        if (!pSource->pV->pDisk->Read(uint64_t(dwFirst) * SECTOR_BYTES + cbDone, pDisk, cbPiece)) return IO_ERROR;
        const size_t i = FirstDifference(pExpected + cbDone, pDisk, cbPiece);
        if (i == cbPiece) continue;
        // Tells a mismatch from a real I/O failure. FixupDirectory fails in both cases, and
        // CompareTreeAndFats looks at this flag to choose what to report.
        pSource->fDiffers = true;
        pSource->dwDirSector = dwFirst;
        pSource->dwDirSectors = dwCount;
        // Counted from the start of the directory, not of the piece: byte 10 of the second piece
        // is 65546.
        pSource->dwOffset = static_cast<uint32_t>(cbDone + i);
        pSource->expected.assign(pExpected, pExpected + cb);
        return IO_DAMAGED;  // the disk does not hold what the restore writes: the pass stops here
    }
    return IO_OK;
}

// The image's folder whose first cluster restores to the disk's folder at
// dwSector ("" for the root directory).
std::string FolderAt(Verification& v, uint32_t dwSector) {
    // Goes back from a disk sector to the image's folder by way of the cluster numbers. With data
    // at sector 600, 4 sectors per cluster and a ratio of 2, sector 640 is disk cluster (640 -
    // 600) / 4 + 2 = 12 and image cluster (12 - 2) / 2 + 2 = 7.
    const RestoreLayout& layout = v.plan.layout;
    if (dwSector == layout.dwRoot) return "";
    const uint32_t dwTarget = (dwSector - layout.dwData) / layout.bSecPerClus + FAT_FIRST_CLUSTER;
    const uint32_t dwImage = (dwTarget - FAT_FIRST_CLUSTER) / v.dwRatio + FAT_FIRST_CLUSTER;
    class Finder : public TreeVisitor {
      public:
        explicit Finder(uint32_t dw) : m_dwCluster(dw) {}
        TreeStep Item(const TreeEntry& e) override {
            if (!e.fFolder || e.FirstCluster() != m_dwCluster) return TREE_CONTINUE;
            m_strPath = e.strPath;
            return TREE_STOP;
        }
        std::string m_strPath;

      private:
        uint32_t m_dwCluster;
    } finder(dwImage);
    WalkTree(&v.pVolume->volume, nullptr, true, finder);
    // An empty path means the root to the caller, so a folder that the walk did not find gets a
    // text with its cluster number instead.
    return finder.m_strPath.empty() ? "(a folder at cluster " + std::to_string(dwTarget) + ")" : finder.m_strPath;
}

// Takes an offset within one directory entry and tests upwards, so the order matters. The first
// cluster appears twice because its high and low halves lie on either side of the write time and
// date.
const char* EntryField(size_t i) {
    if (i < DIR_Attr) return "its name differs";
    if (i == DIR_Attr) return "its attributes differ";
    if (i == DIR_NTRes) return "its name's case flags differ";
    if (i < DIR_FstClusHI) return "its creation or access time differs";
    if (i < DIR_WrtTime) return "its first cluster differs";
    if (i < DIR_FstClusLO) return "its times differ";
    if (i < DIR_FileSize) return "its first cluster differs";
    return "its size differs";
}

// Names the item (or entry) of the directory where the disk differs.
bool DescribeTreeDifference(Verification& v, const TreeSource& source) {
    const std::string strFolder = FolderAt(v, source.dwDirSector);
    // Two forms of the same folder: the root is "/" when reported by itself, but stays empty in
    // strFolder so that joining it with "/" and a name does not double the slash.
    const std::string strWhere = strFolder.empty() ? "/" : strFolder;
    const int nEntries = static_cast<int>(source.expected.size() / DIR_ENTRY_BYTES);
    // Offset 100 in a directory is byte 4 of entry 3, at 32 bytes an entry.
    const int nEntry = static_cast<int>(source.dwOffset / DIR_ENTRY_BYTES);
    const size_t nByte = source.dwOffset % DIR_ENTRY_BYTES;
    // Every folder but the root begins with "." and "..", which have no item name to look up.
    if (strFolder.size() && nEntry < 2) {
        return Differ(v, strWhere,
                      std::string("its \"") + (nEntry == 0 ? "." : "..") + "\" entry: " + EntryField(nByte));
    }
    int nShort = -1;
    const std::string strName = ItemNameAt(source.expected.data(), nEntries, nEntry, &nShort);
    if (strName.empty()) {
        return Differ(v, strWhere,
                      "directory entry " + std::to_string(nEntry) +
                          " (unused, deleted or a volume label) differs from what the restore writes");
    }
    const std::string strPath = strFolder + "/" + strName;
    // Long-name entries come before the short entry they belong to. Their bytes are laid out
    // differently, so EntryField applies only from the short entry on.
    if (nEntry < nShort) return Differ(v, strPath, "its long name differs");
    return Differ(v, strPath, EntryField(nByte));
}

// The item whose restored chain holds a disk cluster.
std::string OwnerOfDiskCluster(Verification& v, uint32_t dwCluster) {
    class Finder : public TreeVisitor {
      public:
        Finder(const Verification& v, uint32_t dw) : m_v(v), m_dwCluster(dw) {}
        TreeStep Item(const TreeEntry& e) override {
            // An item without a cluster, such as an empty file, owns no chain, and the subtraction
            // below would wrap.
            if (e.FirstCluster() < FAT_FIRST_CLUSTER) return TREE_CONTINUE;
            const uint32_t dwFirst = (e.FirstCluster() - FAT_FIRST_CLUSTER) * m_v.dwRatio + FAT_FIRST_CLUSTER;
            const uint32_t cbCluster = uint32_t(m_v.plan.layout.bSecPerClus) * SECTOR_BYTES;
            // Rounded up to whole disk clusters: with 1024-byte clusters a file of 2500 bytes
            // holds 3, so one starting at cluster 12 owns 12 to 14.
            uint64_t qwClusters = (uint64_t(e.Size()) + cbCluster - 1) / cbCluster;
            // FAT records a size of 0 for folders, so an item of that size that has a first
            // cluster is counted as holding that one cluster.
            if (qwClusters == 0) qwClusters = 1;
            if (m_dwCluster < dwFirst || m_dwCluster >= dwFirst + qwClusters) return TREE_CONTINUE;
            m_strPath = e.strPath;
            return TREE_STOP;
        }
        std::string m_strPath;

      private:
        const Verification& m_v;
        uint32_t m_dwCluster;
    } finder(v, dwCluster);
    WalkTree(&v.pVolume->volume, nullptr, true, finder);
    return finder.m_strPath;
}

// The directories through the restore's own post-processing (reading the
// image, comparing each write with the disk), then both FAT copies with
// the table it laid.
bool CompareTreeAndFats(Verification& v) {
    const RestoreLayout& layout = v.plan.layout;
    const size_t cbFat = size_t(layout.wFatSectors) * SECTOR_BYTES;
    std::vector<uint8_t> fat(cbFat, 0);
    // Entries 0 and 1 are reserved and belong to no file. The rest start at zero, which is free,
    // and the directory pass below fills in the chains.
    LePut16(fat.data(), 0, FAT_MEDIA_ENTRY);
    LePut16(fat.data(), 2, FAT_EOC);
    // FAT16 entries take two bytes, so 10 FAT sectors make 5120 bytes and 2560 entries.
    FatTable table{fat.data(), static_cast<uint32_t>(cbFat / 2)};
    const uint32_t dwDataSectors = layout.dwTotalSectors - layout.dwData;
    const FixupGeometry geometry{v.plan.imagePbr, v.newPbr, layout.dwData, dwDataSectors, dwDataSectors};
    const ByteStore imageStore = v.pImage->reader.Store();
    TreeSource source;
    source.pV = &v;
    source.image = TreeReaderOf(v.plan, &imageStore);
    // The two callbacks work on different sides: reads come from the image, and a "write" only
    // compares with the disk. This lets the restore's own code run here without changing the disk.
    const SectorDevice io{&source, ReadTreeFromImage, CompareWrittenTree, nullptr, nullptr};
    FixupDetail detail;
    // Has to finish before the FATs are compared, because it is this pass that completes the
    // expected table.
    if (FixupDirectory(io, geometry, &table, layout.dwRoot, layout.dwRootSectors, &detail) != 0) {
        if (source.fDiffers) return DescribeTreeDifference(v, source);
        return Differ(v, "/", "the directories cannot be compared: " + ProductText(detail.szText));
    }
    std::vector<uint8_t> disk(cbFat);
    for (int nCopy = 0; nCopy < 2; ++nCopy) {
        // The second copy follows directly on the first: with dwFat1 at 40 and 10 sectors each,
        // they begin at sectors 40 and 50.
        const uint64_t qwOffset = (uint64_t(layout.dwFat1) + uint64_t(nCopy) * layout.wFatSectors) * SECTOR_BYTES;
        if (!v.pDisk->Read(qwOffset, disk.data(), cbFat)) return Differ(v, "/", "the disk's FATs cannot be read");
        const size_t i = FirstDifference(fat.data(), disk.data(), cbFat);
        if (i == cbFat) continue;
        const uint32_t dwEntry = static_cast<uint32_t>(i / 2);
        const uint16_t wDisk = LeGet16(disk.data(), 2 * dwEntry), wRestore = LeGet16(fat.data(), 2 * dwEntry);
        // Copy 0 has already matched the expected table by now, so a difference in copy 1 is also
        // one between the two copies.
        if (nCopy == 1) return Differ(v, "/", "the two FAT copies differ at entry " + std::to_string(dwEntry));
        // An entry the restore leaves free has no owner to look for in the image.
        const std::string strOwner = wRestore != FAT_FREE ? OwnerOfDiskCluster(v, dwEntry) : std::string();
        const std::string strValues = "FAT entry " + std::to_string(dwEntry) + " is " + Hex(wDisk, 4) +
                                      " where the restore writes " + Hex(wRestore, 4);
        if (strOwner.empty()) return Differ(v, "/", strValues + " (a cluster no file or folder owns)");
        return Differ(v, strOwner, "its cluster chain on the disk is not one contiguous run of its size: " + strValues);
    }
    return true;
}

// Every file's bytes: contiguous in the image from its first cluster (as
// the restore reads it) and on the disk where the copy put them.
class DataComparer : public TreeVisitor {
  public:
    explicit DataComparer(Verification& v)
        : m_v(v),
          m_fReady(m_image.Allocate(COMPARE_BYTES) && m_disk.Allocate(COMPARE_BYTES)),
          m_pImage(m_image.Data()),
          m_pDisk(m_disk.Data()) {}
    bool Ready() const { return m_fReady; }
    TreeStep Item(const TreeEntry& e) override;

  private:
    Verification& m_v;
    ws::PageBuffer m_image;  // the pieces compared, the image's and the disk's
    ws::PageBuffer m_disk;
    // Must stay declared after the buffers and before the pointers. Members are initialised in the
    // order of their declaration, so both allocations have run by the time Data() is taken.
    bool m_fReady;
    uint8_t* m_pImage;
    uint8_t* m_pDisk;
};

TreeStep DataComparer::Item(const TreeEntry& e) {
    CompactVerification& r = *m_v.pResult;
    // Folders are only counted here; CompareTreeAndFats has already compared their directory
    // sectors.
    if (e.fFolder) {
        ++r.qwFolders;
        return TREE_CONTINUE;
    }
    // Counted before the comparison, so the totals include a file that turns out to differ, at its
    // full size.
    ++r.qwFiles;
    r.qwBytes += e.Size();
    // An empty file has no first cluster from which an offset could be computed.
    if (e.Size() == 0) return TREE_CONTINUE;
    const FatVolume& image = m_v.pVolume->volume;
    uint64_t qwImage = m_v.pVolume->store.qwBase + uint64_t(ClusterToSector(&image, e.FirstCluster())) * SECTOR_BYTES;
    const uint32_t dwDiskCluster = (e.FirstCluster() - FAT_FIRST_CLUSTER) * m_v.dwRatio + FAT_FIRST_CLUSTER;
    // With data at sector 600 and 2 sectors per cluster, disk cluster 14 starts at sector 600 + 12
    // * 2 = 624.
    uint64_t qwDisk =
        (uint64_t(m_v.plan.layout.dwData) + uint64_t(dwDiskCluster - FAT_FIRST_CLUSTER) * m_v.plan.layout.bSecPerClus) *
        SECTOR_BYTES;
    for (uint64_t qwDone = 0; qwDone < e.Size();) {
        // Stops at the file's size and leaves the rest of its last cluster out. A file of 70000
        // bytes is compared as 65536 and then 4464.
        const size_t cb = static_cast<size_t>(e.Size() - qwDone < COMPARE_BYTES ? e.Size() - qwDone : COMPARE_BYTES);
        if (!m_v.pImage->reader.Read(qwImage, m_pImage, cb)) {
            Differ(m_v, e.strPath, "cannot be read from the image");
            return TREE_STOP;
        }
        if (!m_v.pDisk->Read(qwDisk, m_pDisk, cb)) {
            Differ(m_v, e.strPath, "cannot be read from the disk");
            return TREE_STOP;
        }
        const size_t i = FirstDifference(m_pImage, m_pDisk, cb);
        if (i < cb) {
            Differ(m_v, e.strPath, "differs at byte " + std::to_string(qwDone + i));
            return TREE_STOP;
        }
        if (m_v.pProgress) m_v.pProgress->Add(cb);
        qwDone += cb;
        qwImage += cb;
        qwDisk += cb;
    }
    return TREE_CONTINUE;
}

// The restore's plan for the image on this disk, and the MBR and boot
// record it writes. False when it would refuse.
bool PlanForDisk(Verification& v, const std::optional<std::string>& mbrCode, const std::optional<std::string>& pbrCode,
                 std::string* pstrError) {
    uint8_t mbr[SECTOR_BYTES] = {};
    const bool fMbr = v.pDisk->Read(0, mbr, SECTOR_BYTES);
    v.target = DiskGeometryOf(*v.pDisk, fMbr ? mbr : nullptr);
    RestoreRefusal refusal;
    const PlanHooks hooks{nullptr, nullptr, nullptr};
    // Any other result means that this image would not go onto this disk. That is recorded as a
    // difference and leaves *pstrError empty, which is how VerifyCompactImage tells it from an
    // error.
    if (PlanRestore(v.pImage->reader.Store(), v.pImage->reader.Length(), v.target, hooks, &v.plan, &refusal) !=
        PLAN_COMPACT) {
        const std::string strDetail = ProductText(refusal.szDetail);
        return Differ(v, "",
                      "plxce would not restore the image onto this disk (" + std::to_string(v.target.dwHeads) +
                          " heads, " + std::to_string(v.target.dwSectorsPerTrack) + " sectors per track): " +
                          ProductText(refusal.pszMessage) + (strDetail.empty() ? "" : " (" + strDetail + ")"));
    }
    // The image's records are the base; the calls below put in what depends on this disk's layout
    // and geometry.
    memcpy(v.newMbr, v.plan.imageMbr, SECTOR_BYTES);
    SetRestoreMbrEntry(v.newMbr, v.plan.layout, v.target.dwSectorsPerTrack, v.target.dwHeads, mbrCode.has_value());
    memcpy(v.newPbr, v.plan.imagePbr, SECTOR_BYTES);
    SetRestorePbrFields(v.newPbr, v.plan.layout, v.target.dwSectorsPerTrack, v.target.dwHeads, 0);
    // A boot-code file that cannot be read says nothing about the disk, so it sets *pstrError
    // instead of calling Differ.
    if (mbrCode && !LayBootCodeFile(*mbrCode, LayMbrBootCode, v.newMbr)) {
        *pstrError = *mbrCode + ": cannot be read as 512 bytes of MBR code";
        return false;
    }
    if (pbrCode && !LayBootCodeFile(*pbrCode, LayPbrBootCode, v.newPbr)) {
        *pstrError = *pbrCode + ": cannot be read as 512 bytes of boot-record code";
        return false;
    }
    v.dwRatio = v.plan.imagePbr[BPB_SecPerClus] / v.plan.layout.bSecPerClus;
    return true;
}

}  // namespace

bool VerifyCompactImage(OpenedImage& image, const ImageReader& disk, const std::optional<std::string>& mbrCode,
                        const std::optional<std::string>& pbrCode, Progress* pProgress, CompactVerification* pResult,
                        std::string* pstrError) {
    ImageVolume volume;
    if (!OpenImageTree(&image, &volume, pstrError)) return false;
    Verification v;
    v.pImage = &image;
    v.pVolume = &volume;
    v.pDisk = &disk;
    v.pProgress = pProgress;
    v.pResult = pResult;
    // Emptied so that any text found after PlanForDisk was put there by it.
    pstrError->clear();
    // False from PlanForDisk has two meanings: without an error text a difference was recorded and
    // the answer is true, with one the comparison failed and the answer is false.
    if (!PlanForDisk(v, mbrCode, pbrCode, pstrError)) return pstrError->empty();
    // True says only that the comparison was made; fEqual keeps its default of false.
    if (!CompareBootArea(v) || !CompareTreeAndFats(v)) return true;
    DataComparer data(v);
    if (!data.Ready()) {
        *pstrError = "out of memory";
        return false;
    }
    if (pProgress && pProgress->Enabled()) pProgress->Start(FileBytesBelow(&volume.volume, nullptr));
    const int nResult = WalkTree(&volume.volume, nullptr, true, data);
    if (nResult < 0) {
        Differ(v, "/", "the image's tree cannot be walked");
        return true;
    }
    // Zero means that the walk reached its end. When DataComparer stops it, the result is not zero
    // and Differ has already recorded the reason.
    pResult->fEqual = nResult == 0;
    return true;
}
