// Reference layout of compact images. The source volume is read here with
// plain file reads (boot sector, first FAT, root directory, clusters), walked
// the way a compact capture walks it, and re-laid into the image: clusters
// handed out from 2 upward in walk order, one consecutive chain per file and
// folder, fresh "." and ".." in every folder, folder sizes grown by 32 bytes
// per live source entry.
#include "tests/support/compact_image.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>
#include <stdexcept>

#include <gtest/gtest.h>

#include "ondisk/fat_layout.h"
#include "ondisk/le.h"
#include "tests/support/tempdir.h"

namespace testsupport {
namespace {

// Header fields, by byte offset.
constexpr size_t HDR_HEADER_SIZE = 0;   // 16-bit
constexpr size_t HDR_SIGNATURE = 2;     // 12 ASCII bytes
constexpr size_t HDR_SECTOR_SIZE = 14;  // 16-bit
constexpr size_t HDR_SECTORS_PER_TRACK = 16;
constexpr size_t HDR_HEADS = 18;
constexpr size_t HDR_CYLINDERS = 20;     // 32-bit
constexpr size_t HDR_SECTOR_COUNT = 32;  // 32-bit
constexpr size_t HDR_MARK_40 = 40;
constexpr size_t HDR_MARK_170 = 170;
constexpr size_t HDR_TARGET_BIOS = 171;  // 256 bytes, NUL-terminated
constexpr size_t HDR_TARGET_BIOS_BYTES = 256;
constexpr size_t HDR_IMAGE_TYPE = 510;
constexpr size_t HDR_CHECKSUM = 511;
constexpr uint8_t HDR_MARK_40_VALUE = 2;
constexpr uint8_t HDR_MARK_170_COMPACT = 4;
constexpr char HDR_SIGNATURE_TEXT[] = "!QV_DRN_STAR";
constexpr size_t HDR_SIGNATURE_BYTES = 12;

constexpr uint8_t LFN_LAST_FLAG = 0x40;   // sequence byte of a run's first entry
constexpr uint8_t LFN_RUN_MASK = 0xBF;    // sequence byte without that flag
constexpr size_t LFN_CARRY_ENTRIES = 20;  // long-name entries carried over a cluster boundary
constexpr size_t LFN_CHARS_PER_ENTRY = 13;
constexpr size_t LFN_CHAR_OFFSETS[LFN_CHARS_PER_ENTRY] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
constexpr size_t DIR_NAME_BYTES = 11;
constexpr size_t DIR_EXT = 8;
constexpr size_t MAX_FOLDER_DEPTH = 4096;
constexpr size_t COPY_RUN_BYTES = 8 << 20;  // file data moved per read and write
constexpr const char EXCLUDED_ROOT_ITEM[] = "documents and settings";
constexpr uint32_t FAT16_HIGHEST_CLUSTER = 0xFFF6;  // 0xFFF7 marks a bad cluster

// A source volume that cannot be laid out: the message becomes the failure.
struct LayoutError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

std::string Hex(uint32_t v) {
    char sz[16];
    snprintf(sz, sizeof(sz), "0x%X", v);
    return sz;
}

// The source volume: BPB numbers, the first FAT and the root directory in
// memory, clusters read on demand.
class SourceVolume {
  public:
    SourceVolume(const std::string& strPath, uint64_t qwOffset)
        : m_strPath(strPath), m_qwOffset(qwOffset), m_file(open(strPath.c_str(), O_RDONLY | O_CLOEXEC)) {
        if (m_file.fd < 0) throw LayoutError("cannot open the source volume " + strPath + ": " + strerror(errno));
        m_boot.resize(SECTOR_BYTES);
        Read(0, m_boot.data(), SECTOR_BYTES, "the boot sector");
        const uint8_t* b = m_boot.data();
        if (LeGet16(b, BPB_BytsPerSec) != SECTOR_BYTES)
            throw LayoutError("source boot sector gives " + std::to_string(LeGet16(b, BPB_BytsPerSec)) +
                              " bytes per sector; compact images hold 512");
        bSectorsPerCluster = LeGet8(b, BPB_SecPerClus);
        if (bSectorsPerCluster == 0 || (bSectorsPerCluster & (bSectorsPerCluster - 1)) != 0)
            throw LayoutError("source boot sector gives " + std::to_string(bSectorsPerCluster) +
                              " sectors per cluster");
        wReservedSectors = LeGet16(b, BPB_RsvdSecCnt);
        bFatCount = LeGet8(b, BPB_NumFATs);
        wRootEntries = LeGet16(b, BPB_RootEntCnt);
        wFatSectors = LeGet16(b, BPB_FATSz16);
        dwHiddenSectors = LeGet32(b, BPB_HiddSec);
        dwTotalSectors = LeGet16(b, BPB_TotSec16) ? LeGet16(b, BPB_TotSec16) : LeGet32(b, BPB_TotSec32);
        if (bFatCount == 0 || wFatSectors == 0 || wReservedSectors == 0)
            throw LayoutError("source boot sector has no FAT (count " + std::to_string(bFatCount) + ", " +
                              std::to_string(wFatSectors) + " sectors) or no reserved sector");
        dwRootSectors = (uint32_t(wRootEntries) * DIR_ENTRY_BYTES + SECTOR_BYTES - 1) / SECTOR_BYTES;
        dwDataStart = wReservedSectors + uint32_t(bFatCount) * wFatSectors + dwRootSectors;
        if (dwTotalSectors <= dwDataStart)
            throw LayoutError("source volume of " + std::to_string(dwTotalSectors) + " sectors has no data area");
        dwBytesPerCluster = uint32_t(bSectorsPerCluster) * SECTOR_BYTES;
        wEntriesPerCluster = static_cast<uint16_t>(dwBytesPerCluster / DIR_ENTRY_BYTES);
        uint32_t dwClusters = (dwTotalSectors - dwDataStart) / bSectorsPerCluster;
        uint32_t dwFatEntries = uint32_t(wFatSectors) * SECTOR_BYTES / 2;
        dwMaxCluster = std::min<uint32_t>({dwClusters + 1, dwFatEntries - 1, FAT16_HIGHEST_CLUSTER});
        fat.resize(size_t(wFatSectors) * SECTOR_BYTES);
        Read(uint64_t(wReservedSectors) * SECTOR_BYTES, fat.data(), fat.size(), "the first FAT");
        root.resize(size_t(dwRootSectors) * SECTOR_BYTES);
        Read(uint64_t(wReservedSectors + uint32_t(bFatCount) * wFatSectors) * SECTOR_BYTES, root.data(), root.size(),
             "the root directory");
    }

    uint16_t FatEntry(uint32_t c) const { return LeGet16(fat.data(), size_t(c) * 2); }

    // Reads nCount consecutive clusters from cluster c into pOut.
    void ReadClusters(uint32_t c, uint32_t nCount, uint8_t* pOut) const {
        uint64_t qwSector = dwDataStart + uint64_t(c - 2) * bSectorsPerCluster;
        Read(qwSector * SECTOR_BYTES, pOut, size_t(nCount) * dwBytesPerCluster, "cluster " + std::to_string(c));
    }

    std::vector<uint8_t> m_boot;
    std::vector<uint8_t> fat;
    std::vector<uint8_t> root;
    uint8_t bSectorsPerCluster = 0;
    uint8_t bFatCount = 0;
    uint16_t wReservedSectors = 0;
    uint16_t wRootEntries = 0;
    uint16_t wFatSectors = 0;
    uint16_t wEntriesPerCluster = 0;
    uint32_t dwHiddenSectors = 0;
    uint32_t dwTotalSectors = 0;
    uint32_t dwRootSectors = 0;
    uint32_t dwDataStart = 0;  // volume sector of cluster 2
    uint32_t dwBytesPerCluster = 0;
    uint32_t dwMaxCluster = 0;  // highest cluster number the volume has

  private:
    void Read(uint64_t qwVolumeByte, uint8_t* pOut, size_t nBytes, const std::string& strWhat) const {
        size_t nDone = 0;
        while (nDone < nBytes) {
            ssize_t n = pread(m_file.fd, pOut + nDone, nBytes - nDone, off_t(m_qwOffset + qwVolumeByte + nDone));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0)
                throw LayoutError("cannot read " + strWhat + " of the source volume " + m_strPath +
                                  (n < 0 ? std::string(": ") + strerror(errno) : std::string(": past its end")));
            nDone += size_t(n);
        }
    }

    std::string m_strPath;
    uint64_t m_qwOffset;
    ScopedFd m_file;
};

// The image file: image sector s at file offset 512 × (s + base), base 1
// behind a header and 0 without; remembers the highest sector written.
class ImageFile {
  public:
    ImageFile(const std::string& strPath, bool fHeader)
        : m_strPath(strPath),
          m_dwBase(fHeader ? 1 : 0),
          m_file(open(strPath.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)) {
        if (m_file.fd < 0) throw LayoutError("cannot create the image " + strPath + ": " + strerror(errno));
    }

    // Writes whole sectors from sector s; a partial last sector is padded with zeros.
    void WriteSectors(uint64_t s, const uint8_t* p, size_t nBytes) {
        if (nBytes == 0) return;
        size_t nSectors = (nBytes + SECTOR_BYTES - 1) / SECTOR_BYTES;
        WriteAt((s + m_dwBase) * SECTOR_BYTES, p, nBytes);
        if (nBytes % SECTOR_BYTES) {
            std::vector<uint8_t> pad(SECTOR_BYTES - nBytes % SECTOR_BYTES, 0);
            WriteAt((s + m_dwBase) * SECTOR_BYTES + nBytes, pad.data(), pad.size());
        }
        m_qwEndSector = std::max<uint64_t>(m_qwEndSector, s + nSectors);
    }

    void WriteAt(uint64_t qwOffset, const uint8_t* p, size_t nBytes) {
        size_t nDone = 0;
        while (nDone < nBytes) {
            ssize_t n = pwrite(m_file.fd, p + nDone, nBytes - nDone, off_t(qwOffset + nDone));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) throw LayoutError("cannot write the image " + m_strPath + ": " + strerror(errno));
            nDone += size_t(n);
        }
    }

    // Cuts the file to the end of the highest sector written; returns its length.
    uint64_t Finish() {
        uint64_t qwBytes = (m_qwEndSector + m_dwBase) * SECTOR_BYTES;
        if (ftruncate(m_file.fd, off_t(qwBytes)) != 0)
            throw LayoutError("cannot set the length of " + m_strPath + ": " + strerror(errno));
        return qwBytes;
    }

    uint32_t Base() const { return m_dwBase; }

  private:
    std::string m_strPath;
    uint32_t m_dwBase;
    ScopedFd m_file;
    uint64_t m_qwEndSector = 0;
};

// The entries of one directory as the walk hands them out: each visit is a
// single entry, or an item (its long-name run and its short entry).
struct DirListing {
    std::vector<uint8_t> entries;                   // 32 bytes each, in visit order
    std::vector<std::pair<size_t, size_t>> visits;  // (first entry, entry count)
};

// One image directory being filled: the image root, or a folder's clusters.
struct ImageDir {
    bool fRoot = false;
    std::string strPath;
    std::vector<uint8_t> entries;  // the root directory, or all of the folder's clusters
    size_t nCount = 0;             // entries placed
    size_t nCapacity = 0;
    uint16_t wFirstCluster = 0;  // 0 for the root
    bool fEndMark = false;       // the source folder's end mark was met
    bool fFilled = false;        // the last cluster filled up: nothing more may come
};

bool IsSkipped(const uint8_t* e) {
    return e[DIR_Name] == DIR_DOT || e[DIR_Name] == DIR_DELETED || e[DIR_Attr] == ATTR_LABEL_ARCHIVE;
}

uint8_t LowerAscii(uint16_t c) { return static_cast<uint8_t>(c < 128 ? std::tolower(static_cast<int>(c)) : 0xFF); }

// The 8.3 text of a short entry: the name without trailing blanks, then a dot
// and the extension when the extension's first byte is not a blank.
std::string FormatShortName(const uint8_t* e) {
    std::string strText;
    for (size_t k = 0; k < DIR_EXT && e[k]; ++k) strText += char(e[k]);
    while (!strText.empty() && strText.back() == ' ') strText.pop_back();
    if (e[DIR_EXT] != ' ') {
        strText += '.';
        for (size_t k = DIR_EXT; k < DIR_NAME_BYTES && e[k]; ++k) strText += char(e[k]);
        while (!strText.empty() && strText.back() == ' ') strText.pop_back();
    }
    return strText;
}

// The item's name compared with EXCLUDED_ROOT_ITEM without regard to case:
// its long name when the visit starts a run, else its 8.3 text.
bool IsExcludedName(const uint8_t* pFirst, size_t nEntries) {
    std::vector<uint16_t> name;
    if (nEntries > 1) {
        const size_t n = nEntries - 1;
        name.assign(n * LFN_CHARS_PER_ENTRY, 0);
        for (size_t j = 0; j < n; ++j) {
            for (size_t k = 0; k < LFN_CHARS_PER_ENTRY; ++k)
                name[(n - 1 - j) * LFN_CHARS_PER_ENTRY + k] =
                    LeGet16(pFirst + j * DIR_ENTRY_BYTES, LFN_CHAR_OFFSETS[k]);
        }
        name.erase(std::find(name.begin(), name.end(), 0), name.end());
    } else {
        for (char c : FormatShortName(pFirst)) name.push_back(static_cast<uint8_t>(c));
    }
    const size_t nLen = strlen(EXCLUDED_ROOT_ITEM);
    if (name.size() != nLen) return false;
    for (size_t k = 0; k < nLen; ++k) {
        if (LowerAscii(name[k]) != static_cast<uint8_t>(EXCLUDED_ROOT_ITEM[k])) return false;
    }
    return true;
}

class CompactBuilder {
  public:
    CompactBuilder(const SourceVolume& src, ImageFile& image, const CompactImageOptions& options)
        : m_src(src), m_image(image), m_options(options) {
        m_fat.assign(size_t(src.wFatSectors) * SECTOR_BYTES, 0);
        LePut16(m_fat.data(), 0, FAT_MEDIA_ENTRY);
        LePut16(m_fat.data(), 2, FAT_EOC);
        m_dwFatSector = src.dwHiddenSectors + src.wReservedSectors;
        m_dwRootSector = m_dwFatSector + uint32_t(src.bFatCount) * src.wFatSectors;
        m_dwDataSector = m_dwRootSector + src.dwRootSectors;
    }

    CompactImageLayout Build(const std::vector<uint8_t>& mbr) {
        ImageDir root;
        root.fRoot = true;
        root.entries.assign(m_src.root.size(), 0);
        root.nCapacity = m_src.wRootEntries;
        DirListing listing;
        WalkArray(m_src.root.data(), m_src.wRootEntries, nullptr, listing);
        CopyDirectory(listing, root, 0);

        // The fixed structures go last, in the order a capture writes them.
        const uint32_t dwPbrSector = LeGet32(mbr.data(), MBR_PART1_LBA);
        m_image.WriteSectors(0, mbr.data(), SECTOR_BYTES);
        m_image.WriteSectors(dwPbrSector, m_src.m_boot.data(), SECTOR_BYTES);
        m_image.WriteSectors(m_dwFatSector, m_fat.data(), m_fat.size());
        m_image.WriteSectors(m_dwFatSector + m_src.wFatSectors, m_fat.data(), m_fat.size());
        m_image.WriteSectors(m_dwRootSector, root.entries.data(), root.entries.size());

        CompactImageLayout layout;
        const uint64_t qwBase = m_image.Base();
        layout.qwMbrOffset = qwBase * SECTOR_BYTES;
        layout.qwPbrOffset = (qwBase + dwPbrSector) * SECTOR_BYTES;
        layout.qwFatOffset = (qwBase + m_dwFatSector) * SECTOR_BYTES;
        layout.qwRootOffset = (qwBase + m_dwRootSector) * SECTOR_BYTES;
        layout.qwDataOffset = (qwBase + m_dwDataSector) * SECTOR_BYTES;
        layout.dwClustersUsed = m_dwNextFree - 2;
        layout.dwBytesPerCluster = m_src.dwBytesPerCluster;
        layout.dwFatBytes = static_cast<uint32_t>(m_fat.size());
        layout.dwRootBytes = static_cast<uint32_t>(root.entries.size());
        return layout;
    }

  private:
    // n consecutive image clusters chained first to last; returns the first.
    uint16_t Allocate(uint32_t n, const std::string& strWhat) {
        if (m_dwNextFree + n - 1 > m_src.dwMaxCluster)
            throw LayoutError("the image volume is full at " + strWhat + " (" + std::to_string(n) + " clusters from " +
                              std::to_string(m_dwNextFree) + ", volume ends at " + std::to_string(m_src.dwMaxCluster) +
                              ")");
        uint32_t dwFirst = m_dwNextFree;
        for (uint32_t i = 0; i < n; ++i) {
            uint16_t wNext = i + 1 == n ? FAT_EOC : static_cast<uint16_t>(dwFirst + i + 1);
            LePut16(m_fat.data(), size_t(dwFirst + i) * 2, wNext);
        }
        m_dwNextFree += n;
        return static_cast<uint16_t>(dwFirst);
    }

    void CheckCluster(uint32_t c, const std::string& strWhat) const {
        if (c < 2 || c > m_src.dwMaxCluster)
            throw LayoutError("the chain of " + strWhat + " names cluster " + Hex(c) + ", outside the volume's 2.." +
                              std::to_string(m_src.dwMaxCluster));
    }

    // A file's chain as a capture copies it: from the first cluster while the
    // number is above 1 and below 0xFFF8.
    std::vector<uint32_t> FileChain(uint32_t c, const std::string& strWhat) const {
        std::vector<uint32_t> chain;
        while (c > 1 && c < FAT_EOC_MIN) {
            CheckCluster(c, strWhat);
            if (chain.size() >= m_src.dwMaxCluster) throw LayoutError("the chain of " + strWhat + " runs in a cycle");
            chain.push_back(c);
            c = m_src.FatEntry(c);
        }
        return chain;
    }

    // A folder's chain: every link must name a cluster of the volume.
    std::vector<uint32_t> FolderChain(uint32_t c, const std::string& strWhat) const {
        std::vector<uint32_t> chain;
        if (c >= FAT_EOC_MIN) return chain;
        for (;;) {
            CheckCluster(c, strWhat);
            if (chain.size() >= m_src.dwMaxCluster) throw LayoutError("the chain of " + strWhat + " runs in a cycle");
            chain.push_back(c);
            uint32_t next = m_src.FatEntry(c);
            if (next >= FAT_EOC_MIN) return chain;
            if (next < 2)
                throw LayoutError("the chain of " + strWhat + " runs into FAT entry " + Hex(next) + " at cluster " +
                                  std::to_string(c));
            c = next;
        }
    }

    // Walks one entry array as the directory walk does: single entries for end
    // mark, dot, deleted and label entries; items as their long-name run plus
    // short entry. A run whose short entry lies beyond the array is moved to
    // *pCarry (at most 20 entries) when given, else dropped.
    // Returns true at the end mark.
    bool WalkArray(const uint8_t* a, size_t nCount, std::vector<uint8_t>* pCarry, DirListing& out) const {
        bool fCarry = false;
        std::vector<uint8_t> carried;
        auto add = [&](size_t i, size_t n) {
            out.visits.push_back({out.entries.size() / DIR_ENTRY_BYTES, n});
            out.entries.insert(out.entries.end(), a + i * DIR_ENTRY_BYTES, a + (i + n) * DIR_ENTRY_BYTES);
        };
        for (size_t i = 0; i < nCount; ++i) {
            const uint8_t* e = a + i * DIR_ENTRY_BYTES;
            const uint8_t b0 = e[DIR_Name];
            if (b0 == DIR_END || IsSkipped(e)) {
                add(i, 1);
                if (b0 == DIR_END) return true;
                continue;
            }
            size_t nRun = 0;
            if (e[DIR_Attr] == ATTR_LONG_NAME) {
                if (b0 & LFN_LAST_FLAG) nRun = b0 & LFN_RUN_MASK;
                if ((b0 & LFN_LAST_FLAG) && i + nRun >= nCount) fCarry = true;
                if (fCarry) {
                    if (pCarry && carried.size() < LFN_CARRY_ENTRIES * DIR_ENTRY_BYTES)
                        carried.insert(carried.end(), e, e + DIR_ENTRY_BYTES);
                    continue;
                }
            }
            for (size_t j = 1; j <= nRun; ++j) {
                if (a[(i + j) * DIR_ENTRY_BYTES] == DIR_END)
                    throw LayoutError("a long-name run reaches over the end of its directory");
            }
            add(i, nRun + 1);
            i += nRun;
        }
        if (pCarry) *pCarry = std::move(carried);
        return false;
    }

    // Walks a folder's clusters (their bytes in data, in chain order),
    // carrying long-name runs across cluster boundaries. Returns true at the
    // end mark.
    bool WalkFolder(const std::vector<uint8_t>& data, size_t nClusters, DirListing& out) const {
        std::vector<uint8_t> carry;
        for (size_t k = 0; k < nClusters; ++k) {
            std::vector<uint8_t> array;
            for (size_t j = 0; j * DIR_ENTRY_BYTES < carry.size() && carry[j * DIR_ENTRY_BYTES] != DIR_END; ++j)
                array.insert(array.end(), carry.begin() + j * DIR_ENTRY_BYTES,
                             carry.begin() + (j + 1) * DIR_ENTRY_BYTES);
            array.insert(array.end(), data.begin() + k * m_src.dwBytesPerCluster,
                         data.begin() + (k + 1) * m_src.dwBytesPerCluster);
            if (WalkArray(array.data(), array.size() / DIR_ENTRY_BYTES, &carry, out)) return true;
        }
        return false;
    }

    size_t Place(ImageDir& dir, const uint8_t* e) {
        if (dir.fFilled || dir.nCount >= dir.nCapacity)
            throw LayoutError((dir.fRoot ? std::string("the root directory") : "folder " + dir.strPath) +
                              " gets more entries than its " + std::to_string(dir.nCapacity) + " places");
        memcpy(&dir.entries[dir.nCount * DIR_ENTRY_BYTES], e, DIR_ENTRY_BYTES);
        return dir.nCount++;
    }

    void CopyDirectory(const DirListing& listing, ImageDir& dir, size_t nDepth) {
        for (const auto& [nFirst, nEntries] : listing.visits) {
            const uint8_t* pFirst = &listing.entries[nFirst * DIR_ENTRY_BYTES];
            if (dir.fRoot && m_options.fExcludeDocumentsAndSettings) {
                const uint8_t* pShort = pFirst + (nEntries - 1) * DIR_ENTRY_BYTES;
                bool fItem = pShort[DIR_Name] != DIR_END && !IsSkipped(pShort) && pShort[DIR_Attr] != ATTR_LONG_NAME;
                if (fItem && IsExcludedName(pFirst, nEntries)) continue;
            }
            for (size_t j = 0; j < nEntries; ++j) {
                const uint8_t* e = pFirst + j * DIR_ENTRY_BYTES;
                if (IsSkipped(e)) continue;
                if (e[DIR_Name] == DIR_END) {
                    if (!dir.fRoot) {
                        if (dir.fFilled)
                            throw LayoutError("folder " + dir.strPath + " fills its clusters before its end mark");
                        dir.fEndMark = true;
                    }
                    return;
                }
                size_t nPlace = Place(dir, e);
                uint8_t* d = &dir.entries[nPlace * DIR_ENTRY_BYTES];
                if (e[DIR_Attr] == ATTR_LONG_NAME) continue;
                std::string strPath = dir.strPath + "/" + FormatShortName(e);
                if (e[DIR_Attr] & ATTR_DIRECTORY) {
                    CopyFolder(e, d, dir, strPath, nDepth + 1);
                } else {
                    CopyFile(e, d, strPath);
                }
                // A folder whose last cluster is full is written out and left:
                // a capture would put any later entry into the parent.
                if (!dir.fRoot && dir.nCount == dir.nCapacity) dir.fFilled = true;
            }
        }
    }

    void CopyFolder(const uint8_t* e, uint8_t* d, const ImageDir& parent, const std::string& strPath, size_t nDepth) {
        if (nDepth > MAX_FOLDER_DEPTH)
            throw LayoutError("folders nest deeper than " + std::to_string(MAX_FOLDER_DEPTH));
        const uint32_t dwSourceFirst = LeGet16(e, DIR_FstClusLO);
        if (dwSourceFirst < 2)
            throw LayoutError("folder " + strPath + " has first cluster " + std::to_string(dwSourceFirst));
        if (dwSourceFirst < FAT_EOC_MIN && !m_openFolders.insert(dwSourceFirst).second)
            throw LayoutError("folder " + strPath + " starts at cluster " + std::to_string(dwSourceFirst) +
                              ", which holds one of its parents");
        std::vector<uint32_t> chain = FolderChain(dwSourceFirst, "folder " + strPath);
        std::vector<uint8_t> data(chain.size() * m_src.dwBytesPerCluster);
        for (size_t k = 0; k < chain.size(); ++k) m_src.ReadClusters(chain[k], 1, &data[k * m_src.dwBytesPerCluster]);

        // The size field grows by 32 for every live entry up to the end mark of each cluster.
        uint32_t dwLive = 0;
        for (size_t k = 0; k < chain.size(); ++k) {
            for (size_t j = 0; j < m_src.wEntriesPerCluster; ++j) {
                const uint8_t* s = &data[k * m_src.dwBytesPerCluster + j * DIR_ENTRY_BYTES];
                if (s[DIR_Name] == DIR_END) break;
                if (s[DIR_Name] != DIR_DELETED && s[DIR_Attr] != ATTR_LABEL_ARCHIVE) ++dwLive;
            }
        }
        const uint32_t dwClusters = std::max<uint32_t>(1, static_cast<uint32_t>(chain.size()));
        const uint16_t wFirst = Allocate(dwClusters, "folder " + strPath);
        LePut16(d, DIR_FstClusLO, wFirst);
        LePut32(d, DIR_FileSize, LeGet32(d, DIR_FileSize) + dwLive * static_cast<uint32_t>(DIR_ENTRY_BYTES));

        ImageDir folder;
        folder.strPath = strPath;
        folder.entries.assign(size_t(dwClusters) * m_src.dwBytesPerCluster, 0);
        folder.nCapacity = size_t(dwClusters) * m_src.wEntriesPerCluster;
        folder.wFirstCluster = wFirst;
        uint8_t* pDot = folder.entries.data();
        uint8_t* pDotDot = pDot + DIR_ENTRY_BYTES;
        memset(pDot, ' ', DIR_NAME_BYTES);
        memset(pDotDot, ' ', DIR_NAME_BYTES);
        pDot[0] = pDotDot[0] = pDotDot[1] = DIR_DOT;
        pDot[DIR_Attr] = pDotDot[DIR_Attr] = ATTR_DIRECTORY;
        LePut16(pDot, DIR_FstClusLO, wFirst);
        LePut16(pDotDot, DIR_FstClusLO, parent.fRoot ? 0 : parent.wFirstCluster);
        folder.nCount = 2;

        DirListing listing;
        WalkFolder(data, chain.size(), listing);
        data.clear();
        data.shrink_to_fit();
        CopyDirectory(listing, folder, nDepth);
        m_openFolders.erase(dwSourceFirst);

        // Clusters that received entries are written; after a full cluster,
        // the end mark opens (and writes) the next one, left empty.
        const size_t nPerCluster = m_src.wEntriesPerCluster;
        size_t nWritten = (folder.nCount + nPerCluster - 1) / nPerCluster;
        if (folder.fEndMark && folder.nCount % nPerCluster == 0) ++nWritten;
        nWritten = std::min<size_t>(nWritten, dwClusters);
        m_image.WriteSectors(ClusterSector(wFirst), folder.entries.data(), nWritten * m_src.dwBytesPerCluster);
    }

    void CopyFile(const uint8_t* e, uint8_t* d, const std::string& strPath) {
        std::vector<uint32_t> chain = FileChain(LeGet16(e, DIR_FstClusLO), "file " + strPath);
        LePut16(d, DIR_FstClusLO, 0);
        if (chain.empty()) return;
        const uint16_t wFirst = Allocate(static_cast<uint32_t>(chain.size()), "file " + strPath);
        LePut16(d, DIR_FstClusLO, wFirst);
        const size_t nRunMax = std::max<size_t>(1, COPY_RUN_BYTES / m_src.dwBytesPerCluster);
        std::vector<uint8_t> buffer;
        for (size_t k = 0; k < chain.size();) {
            // Source clusters that follow one another are read in one go.
            size_t n = 1;
            while (k + n < chain.size() && n < nRunMax && chain[k + n] == chain[k] + n) ++n;
            buffer.resize(n * m_src.dwBytesPerCluster);
            m_src.ReadClusters(chain[k], static_cast<uint32_t>(n), buffer.data());
            m_image.WriteSectors(ClusterSector(static_cast<uint32_t>(wFirst + k)), buffer.data(), buffer.size());
            k += n;
        }
    }

    uint64_t ClusterSector(uint32_t c) const { return m_dwDataSector + uint64_t(c - 2) * m_src.bSectorsPerCluster; }

    const SourceVolume& m_src;
    ImageFile& m_image;
    const CompactImageOptions& m_options;
    std::vector<uint8_t> m_fat;
    uint32_t m_dwNextFree = 2;
    uint32_t m_dwFatSector = 0;
    uint32_t m_dwRootSector = 0;
    uint32_t m_dwDataSector = 0;
    std::set<uint32_t> m_openFolders;  // source first clusters of the folders being copied
};

void WriteHeader(ImageFile& image, uint64_t qwFileBytes, const CompactImageOptions& options) {
    uint8_t header[SECTOR_BYTES] = {};
    LePut16(header, HDR_HEADER_SIZE, SECTOR_BYTES);
    memcpy(header + HDR_SIGNATURE, HDR_SIGNATURE_TEXT, HDR_SIGNATURE_BYTES);
    LePut16(header, HDR_SECTOR_SIZE, SECTOR_BYTES);
    LePut16(header, HDR_SECTORS_PER_TRACK, options.wSourceSectorsPerTrack);
    LePut16(header, HDR_HEADS, options.wSourceHeads);
    LePut32(header, HDR_CYLINDERS, options.dwSourceCylinders - 1);
    LePut32(header, HDR_SECTOR_COUNT, static_cast<uint32_t>((qwFileBytes - SECTOR_BYTES) / SECTOR_BYTES));
    header[HDR_MARK_40] = HDR_MARK_40_VALUE;
    header[HDR_MARK_170] = HDR_MARK_170_COMPACT;
    size_t nBios = std::min(options.strTargetBios.size(), HDR_TARGET_BIOS_BYTES - 1);
    memcpy(header + HDR_TARGET_BIOS, options.strTargetBios.data(), nBios);
    header[HDR_IMAGE_TYPE] = options.bImageType;
    uint8_t bSum = 0;
    for (uint8_t b : header) bSum = static_cast<uint8_t>(bSum + b);
    header[HDR_CHECKSUM] = static_cast<uint8_t>(0 - bSum);
    image.WriteAt(0, header, SECTOR_BYTES);
}

}  // namespace

std::vector<uint8_t> MbrTemplateBytes() {
    std::vector<uint8_t> bytes;
    struct stat st;
    if (stat(PLXCE_MBR_TEMPLATE_BIN, &st) != 0) {
        ADD_FAILURE() << "the MBR template " << PLXCE_MBR_TEMPLATE_BIN << " has not been built";
        return bytes;
    }
    bytes = ReadFileBytes(PLXCE_MBR_TEMPLATE_BIN);
    if (bytes.size() != SECTOR_BYTES) {
        ADD_FAILURE() << "the MBR template " << PLXCE_MBR_TEMPLATE_BIN << " holds " << bytes.size()
                      << " bytes, not 512";
        bytes.clear();
    }
    return bytes;
}

CompactImageLayout BuildCompactImageFromVolume(const std::string& strImagePath, const std::string& strVolume,
                                               uint64_t qwOffsetBytes, const CompactImageOptions& options) {
    std::vector<uint8_t> mbr = options.mbrTemplate.empty() ? MbrTemplateBytes() : options.mbrTemplate;
    if (mbr.size() != SECTOR_BYTES) {
        ADD_FAILURE() << "the MBR for the compact image holds " << mbr.size() << " bytes, not 512";
        return {};
    }
    try {
        SourceVolume src(strVolume, qwOffsetBytes);
        ImageFile image(strImagePath, options.fHeader);
        CompactBuilder builder(src, image, options);
        CompactImageLayout layout = builder.Build(mbr);
        layout.qwFileBytes = image.Finish();
        if (options.fHeader) WriteHeader(image, layout.qwFileBytes, options);
        return layout;
    } catch (const LayoutError& error) {
        ADD_FAILURE() << "cannot lay out a compact image of " << strVolume << " at " << qwOffsetBytes << ": "
                      << error.what();
        return {};
    }
}

CompactImageLayout BuildCompactImage(const std::string& strImagePath, const std::vector<TreeItem>& tree,
                                     const CompactImageOptions& options) {
    const bool fKeep = !options.strSourceVolumePath.empty();
    const std::string strSource = fKeep ? options.strSourceVolumePath : strImagePath + ".source.tmp";
    Fat16VolumeRecipe volume;
    volume.dwSectors = options.dwVolumeSectors;
    volume.bSectorsPerCluster = options.bSectorsPerCluster;
    volume.wRootEntries = options.wRootEntries;
    volume.wReservedSectors = options.wReservedSectors;
    volume.dwHiddenSectors = options.dwHiddenSectors;
    volume.wHeads = options.wSourceHeads;
    volume.wSectorsPerTrack = options.wSourceSectorsPerTrack;
    volume.dwVolumeId = options.dwVolumeId;
    volume.strLabel = options.strLabel;
    CompactImageLayout layout;
    if (MakeFat16Volume(strSource, volume)) {
        if (FillVolume(strSource, 0, tree)) layout = BuildCompactImageFromVolume(strImagePath, strSource, 0, options);
    }
    if (!fKeep) remove(strSource.c_str());
    return layout;
}

}  // namespace testsupport
