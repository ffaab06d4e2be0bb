// The flash volume's files over the FAT engine core.

#include "port_common/flash_file.h"

#include <algorithm>
#include <cstring>

#include "fat/fat_walker.h"
#include "io/io_result.h"
#include "ondisk/fat_layout.h"
#include "ondisk/le.h"
#include "port_common/storage_manager.h"

namespace port_common {

namespace {

// Opens, reads, writes and positions existing files on a FAT volume, and changes their attributes.
// Open connects the backing to m_volume, walks the directories with LookupVisitor to find the
// item's entry, and has LoadChain list the file's clusters. Read and Write then check mount,
// access and size before Transfer moves the data cluster by cluster from m_ullPosition. The
// engine's sector requests come back through BackingRead and BackingWrite to the VolumeBacking.
// The entry and chain are kept from open on, which works because no operation here changes a
// file's size or clusters.
constexpr uint8_t FAT_ATTR_MASK =
    FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE;

bool Fail(DWORD dwError) {
    SetLastError(dwError);
    return false;
}

bool IsSeparator(WCHAR c) { return c == TEXT('\\') || c == TEXT('/'); }

int BackingTransfer(FatVolume* pVolume, uint32_t dwFirst, uint32_t dwCount, void* pBuffer, uint32_t cbBuffer,
                    bool fWrite) {
    // pDevice is the raw pointer Open took from m_pBacking, so the backing must live as long as
    // the volume record is used.
    auto* pBacking = static_cast<VolumeBacking*>(pVolume->pDevice);
    const uint64_t cb = static_cast<uint64_t>(dwCount) * FAT_VOLUME_SECTOR_BYTES;
    // Refused before any byte moves: a buffer too small for the sectors, or a write to a backing
    // that is not writable.
    if (cbBuffer < cb || (fWrite && !pBacking->Writable())) return IO_ERROR;
    const uint64_t qwOffset = static_cast<uint64_t>(dwFirst) * FAT_VOLUME_SECTOR_BYTES;
    const bool fDone = fWrite ? pBacking->WriteAt(qwOffset, pBuffer, static_cast<size_t>(cb))
                              : pBacking->ReadAt(qwOffset, pBuffer, static_cast<size_t>(cb));
    return fDone ? IO_OK : IO_ERROR;
}

// The flash volume's files work only while DSK1:'s store is mounted.
bool StoreStillMounted() { return IsStoreMounted(FLASH_DEVICE) || Fail(ERROR_NOT_READY); }

int BackingRead(FatVolume* pVolume, uint32_t dwFirst, uint32_t dwCount, void* pBuffer, uint32_t cbBuffer) {
    return BackingTransfer(pVolume, dwFirst, dwCount, pBuffer, cbBuffer, false);
}

int BackingWrite(FatVolume* pVolume, uint32_t dwFirst, uint32_t dwCount, void* pBuffer, uint32_t cbBuffer) {
    return BackingTransfer(pVolume, dwFirst, dwCount, pBuffer, cbBuffer, true);
}

// What a path names: its short entry and where that lies.
struct FoundItem {
    // The root has no entry of its own, so for it only this flag is set and the other fields stay
    // zero.
    bool fFound = false;
    uint8_t entry[DIR_ENTRY_BYTES] = {};
    uint32_t dwEntrySector = 0;
    uint32_t dwEntryOffset = 0;
};

// State of one path search, shared by the nested directory walks. nLevel is the index in parts of
// the name wanted in the directory now being walked.
struct Lookup {
    std::vector<std::u16string> parts;
    size_t nLevel = 0;
    FoundItem* pFound = nullptr;
};

// True when the item's name (the last component of its path, its long name
// when it has one) or its 8.3 name is the wanted part.
bool ItemMatches(const char16_t* pszPath, const uint8_t* pShort, const std::u16string& part) {
    const char16_t* pszName = pszPath;
    for (const char16_t* p = pszPath; *p; ++p) {
        if (*p == u'\\') pszName = p + 1;
    }
    if (NamesEqualNoCase(pszName, part.c_str())) return true;
    char szShort[FAT_SHORT_NAME_BYTES];
    FormatShortName(szShort, pShort);
    std::u16string shortName;
    // Widened through unsigned char so that a byte such as 0xE9 becomes 0x00E9 and is not
    // sign-extended to 0xFFE9.
    for (const char* p = szShort; *p; ++p) shortName.push_back(static_cast<unsigned char>(*p));
    return NamesEqualNoCase(shortName.c_str(), part.c_str());
}

int LookupVisitor(FatVolume* pVolume, char16_t* pszPath, void* pUser, uint8_t* pEntries, int nIndex, int nRun) {
    auto* pLookup = static_cast<Lookup*>(pUser);
    // The short entry comes right after the run: with nIndex 4 and nRun 2 it is entry 6.
    const int nShort = nIndex + nRun;
    const uint8_t* pShort = pEntries + static_cast<size_t>(nShort) * DIR_ENTRY_BYTES;
    if (!IsItemEntry(pShort) || !ItemMatches(pszPath, pShort, pLookup->parts[pLookup->nLevel])) {
        return VISIT_CONTINUE;
    }
    if (pLookup->nLevel + 1 == pLookup->parts.size()) {
        FoundItem* pFound = pLookup->pFound;
        if (VisitedEntryLocation(pVolume, nShort, &pFound->dwEntrySector, &pFound->dwEntryOffset) != 0) {
            return VISIT_FAILED;
        }
        // Copied out so that the entry remains after the walk has ended.
        memcpy(pFound->entry, pShort, DIR_ENTRY_BYTES);
        pFound->fFound = true;
        return VISIT_STOP;
    }
    // A file whose name matches a middle part cannot lead further, so the search goes on with the
    // next item.
    if ((pShort[DIR_Attr] & ATTR_DIRECTORY) == 0) return VISIT_CONTINUE;
    // The level goes up for the nested walk and back down after it, so the outer walk again
    // compares against its own part. For "logs\a.txt", level 0 matches the folder logs and level 1
    // looks for a.txt inside it.
    ++pLookup->nLevel;
    const int nResult = WalkDirectory(pVolume, pszPath, LeGet16(pShort, DIR_FstClusLO), pLookup, LookupVisitor);
    --pLookup->nLevel;
    return nResult;
}

// Empty parts are dropped, so doubled, leading and trailing separators do not matter:
// "logs//a.txt\" gives logs and a.txt. A name with nothing but separators gives an empty list,
// which Open takes as the root.
std::vector<std::u16string> SplitPath(const std::u16string& strName) {
    std::vector<std::u16string> parts;
    std::u16string part;
    for (char16_t c : strName) {
        if (c == u'\\' || c == u'/') {
            if (!part.empty()) parts.push_back(part);
            part.clear();
        } else {
            part.push_back(c);
        }
    }
    if (!part.empty()) parts.push_back(part);
    return parts;
}

}  // namespace

bool IsFlashVolumePath(LPCWSTR pszPath, std::u16string* pstrName) {
    static const WCHAR szMount[] = TEXT("Hard Disk");
    // The array size counts the terminator, hence the minus one: 10 - 1 = 9 characters to compare.
    constexpr size_t cchMount = sizeof(szMount) / sizeof(szMount[0]) - 1;
    if (!IsSeparator(pszPath[0]) || _wcsnicmp(pszPath + 1, szMount, cchMount) != 0) return false;
    LPCWSTR pRest = pszPath + 1 + cchMount;
    if (*pRest == 0) {
        pstrName->clear();
        return true;
    }
    // Keeps out names that merely begin like the mount point, such as "\Hard Disk2\a.txt".
    if (!IsSeparator(*pRest)) return false;
    // WCHAR and char16_t are both UTF-16 code units: copied unit for unit.
    *pstrName = std::u16string(pRest + 1, pRest + 1 + wcslen(pRest + 1));
    return true;
}

// Gives the destructor a zeroed record to release even when Open was never called.
FlashFile::FlashFile() { memset(&m_volume, 0, sizeof(m_volume)); }

// The body runs before the members are destroyed, so the backing that m_volume points to still
// exists during the release.
FlashFile::~FlashFile() { ReleaseVolume(&m_volume); }

bool FlashFile::IsFolder() const { return m_fRoot || (m_entry[DIR_Attr] & ATTR_DIRECTORY) != 0; }

// A folder counts as size 0 whatever its entry holds.
uint32_t FlashFile::FileSize() const { return IsFolder() ? 0 : LeGet32(m_entry, DIR_FileSize); }

bool FlashFile::OpenOnFlashDevice(FlashBackingOpener pfnOpenBacking, const std::u16string& strName, DWORD dwAccess,
                                  DWORD dwDisposition) {
    // Only existing files open; nothing is created or truncated here.
    if (!OpensWith(dwDisposition)) return Fail(ERROR_ACCESS_DENIED);
    if (!IsStoreMounted(FLASH_DEVICE)) return Fail(ERROR_PATH_NOT_FOUND);
    DWORD dwSectorBytes = 0;
    std::unique_ptr<VolumeBacking> pBacking = pfnOpenBacking(&dwSectorBytes);
    if (!pBacking) return Fail(ERROR_PATH_NOT_FOUND);
    if (dwSectorBytes != FAT_VOLUME_SECTOR_BYTES) return Fail(ERROR_NOT_SUPPORTED);
    // OPEN_ALWAYS does not create: a missing item fails here just as with OPEN_EXISTING.
    if (!Open(std::move(pBacking), strName, dwAccess)) return false;
    // Clears whatever error value was left from before, so a caller that checks after success sees
    // none.
    SetLastError(ERROR_SUCCESS);
    return true;
}

bool FlashFile::Open(std::unique_ptr<VolumeBacking> pBacking, const std::u16string& strName, DWORD dwAccess) {
    // The backing and both callbacks must be in place before OpenVolume, which reads the volume
    // through them.
    m_pBacking = std::move(pBacking);
    m_volume.pDevice = m_pBacking.get();
    m_volume.pfnReadSectors = BackingRead;
    m_volume.pfnWriteSectors = BackingWrite;
    uint8_t mbr[SECTOR_BYTES];
    uint8_t bootSector[SECTOR_BYTES];
    if (OpenVolume(&m_volume, mbr, bootSector) != 0) return Fail(ERROR_PATH_NOT_FOUND);

    FoundItem found;
    Lookup lookup;
    lookup.parts = SplitPath(strName);
    lookup.pFound = &found;
    if (lookup.parts.empty()) {
        // The root needs no walk. With m_fRoot set IsFolder is true, so the open ends at the
        // folder test below and no chain is loaded.
        m_fRoot = found.fFound = true;
    } else {
        char16_t szPath[FAT_PATH_CHARS] = {0};
        if (WalkDirectory(&m_volume, szPath, 0, &lookup, LookupVisitor) < 0) return Fail(ERROR_FILE_CORRUPT);
    }
    if (!found.fFound) return Fail(lookup.parts.size() > 1 ? ERROR_PATH_NOT_FOUND : ERROR_FILE_NOT_FOUND);
    memcpy(m_entry, found.entry, sizeof(m_entry));
    m_dwEntrySector = found.dwEntrySector;
    m_dwEntryOffset = found.dwEntryOffset;

    m_dwAccess = dwAccess;
    // A folder opens only without read or write access, which is enough for its attributes.
    if (IsFolder()) return (dwAccess & (GENERIC_READ | GENERIC_WRITE)) == 0 || Fail(ERROR_ACCESS_DENIED);
    if (dwAccess & GENERIC_WRITE) {
        if (m_entry[DIR_Attr] & FILE_ATTRIBUTE_READONLY) return Fail(ERROR_ACCESS_DENIED);
        if (!m_pBacking->Writable()) return Fail(ERROR_WRITE_PROTECT);
    }
    return LoadChain();
}

bool FlashFile::LoadChain() {
    const uint32_t dwSize = FileSize();
    // Rounds up in 64 bits, so sizes near 4 GB do not overflow. 5000 bytes in clusters of 2048
    // give 7047 / 2048 = 3 clusters. An empty file needs none, and its first cluster number is
    // never examined.
    const uint64_t qwNeeded =
        (static_cast<uint64_t>(dwSize) + m_volume.dwBytesPerCluster - 1) / m_volume.dwBytesPerCluster;
    uint32_t c = LeGet16(m_entry, DIR_FstClusLO);
    // The clusters the file's size needs, no more: a chain that ends early,
    // loops or leaves the volume makes the file unreadable.
    while (m_chain.size() < qwNeeded) {
        // Tested before c is stored or used to look up the next link, so m_chain holds only data
        // clusters.
        if (!IsDataCluster(&m_volume, c)) return Fail(ERROR_FILE_CORRUPT);
        m_chain.push_back(static_cast<uint16_t>(c));
        c = FatEntry(&m_volume, c);
    }
    return true;
}

// Callers must ensure that the position plus cb stays within the file size; the index into m_chain
// and the subtraction from FileSize rely on it. With cb 0 the loop does not run, which is what
// makes a read from beyond the end harmless.
bool FlashFile::Transfer(uint8_t* pBuffer, DWORD cb, bool fWrite) {
    const uint32_t cbCluster = m_volume.dwBytesPerCluster;
    std::vector<uint8_t> bounce(cbCluster);
    DWORD cbDone = 0;
    while (cbDone < cb) {
        const uint64_t qwIndex = m_ullPosition / cbCluster;
        const uint32_t dwOffset = static_cast<uint32_t>(m_ullPosition % cbCluster);
        // A piece ends at the cluster's end, the request's end or the file's end, whichever is
        // first. With 2048-byte clusters, size 5000, position 2000 and cb 3000, the pieces are 48,
        // 2048 and 904 bytes from chain entries 0, 1 and 2.
        const uint32_t cbPiece = static_cast<uint32_t>(
            std::min<uint64_t>({static_cast<uint64_t>(cbCluster - dwOffset), cb - cbDone, FileSize() - m_ullPosition}));
        const uint16_t wCluster = m_chain[static_cast<size_t>(qwIndex)];
        // Writes read the cluster first too, because it is written back whole and the bytes around
        // the piece must keep their values.
        if (ReadCluster(&m_volume, wCluster, bounce.data(), cbCluster) != 0) {
            return Fail(fWrite ? ERROR_WRITE_FAULT : ERROR_READ_FAULT);
        }
        if (fWrite) {
            memcpy(bounce.data() + dwOffset, pBuffer + cbDone, cbPiece);
            if (WriteCluster(&m_volume, wCluster, bounce.data(), cbCluster) != 0) return Fail(ERROR_WRITE_FAULT);
        } else {
            memcpy(pBuffer + cbDone, bounce.data() + dwOffset, cbPiece);
        }
        cbDone += cbPiece;
        m_ullPosition += cbPiece;
    }
    return true;
}

bool FlashFile::Read(void* pBuffer, DWORD cb, DWORD* pcbRead) {
    *pcbRead = 0;
    if (!StoreStillMounted()) return false;
    if ((m_dwAccess & GENERIC_READ) == 0 || IsFolder()) return Fail(ERROR_ACCESS_DENIED);
    // At or past the end nothing is left, and the read succeeds with 0 bytes. At position 4900 of
    // 5000, a request for 200 returns 100.
    const uint64_t qwLeft = m_ullPosition < FileSize() ? FileSize() - m_ullPosition : 0;
    const DWORD cbRead = qwLeft < cb ? static_cast<DWORD>(qwLeft) : cb;
    if (!Transfer(static_cast<uint8_t*>(pBuffer), cbRead, false)) return false;
    *pcbRead = cbRead;
    return true;
}

bool FlashFile::Write(const void* pBuffer, DWORD cb, DWORD* pcbWritten) {
    *pcbWritten = 0;
    if (!StoreStillMounted()) return false;
    if ((m_dwAccess & GENERIC_WRITE) == 0 || IsFolder()) return Fail(ERROR_ACCESS_DENIED);
    // In place only: a write that would grow the file is refused whole.
    if (m_ullPosition + cb > FileSize()) return Fail(ERROR_DISK_FULL);
    // The const_cast is sound because Transfer only reads from the buffer when fWrite is true.
    if (!Transfer(static_cast<uint8_t*>(const_cast<void*>(pBuffer)), cb, true)) return false;
    *pcbWritten = cb;
    return true;
}

bool FlashFile::Seek(int64_t llDistance, DWORD dwMoveMethod, uint64_t* pullPosition) {
    int64_t llBase = 0;
    if (dwMoveMethod == FILE_CURRENT) {
        llBase = static_cast<int64_t>(m_ullPosition);
    } else if (dwMoveMethod == FILE_END) {
        llBase = FileSize();
    } else if (dwMoveMethod != FILE_BEGIN) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    if ((llDistance < 0 && -llDistance > llBase) || (llDistance > 0 && llDistance > INT64_MAX - llBase)) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    // A position past the end is accepted; Read then returns 0 bytes and Write refuses.
    m_ullPosition = static_cast<uint64_t>(llBase + llDistance);
    *pullPosition = m_ullPosition;
    return true;
}

DWORD FlashFile::Attributes() const {
    if (!StoreStillMounted()) return INVALID_FILE_ATTRIBUTES;
    if (m_fRoot) return FILE_ATTRIBUTE_DIRECTORY;
    const DWORD dwAttributes = m_entry[DIR_Attr] & (FAT_ATTR_MASK | ATTR_DIRECTORY);
    // No attribute bits at all is reported as FILE_ATTRIBUTE_NORMAL, not as 0.
    return dwAttributes ? dwAttributes : FILE_ATTRIBUTE_NORMAL;
}

// Does not look at m_dwAccess, so an item opened with no read or write access can still be
// changed; only the mount and the backing decide.
bool FlashFile::SetAttributes(DWORD dwAttributes) {
    if (!StoreStillMounted()) return false;
    if (m_fRoot) return true;
    if (!m_pBacking->Writable()) return Fail(ERROR_WRITE_PROTECT);
    const uint8_t bOld = m_entry[DIR_Attr];
    // Bits outside the mask come from the old value, so a folder stays a folder: 0x10 with hidden
    // (0x02) requested gives 0x12. FILE_ATTRIBUTE_NORMAL has no bit in the mask and clears all
    // four.
    const uint8_t bNew = static_cast<uint8_t>((bOld & ~FAT_ATTR_MASK) | (dwAttributes & FAT_ATTR_MASK));
    if (bNew == bOld) return true;
    uint8_t sector[SECTOR_BYTES];
    if (BackingRead(&m_volume, m_dwEntrySector, 1, sector, sizeof(sector)) != 0) return Fail(ERROR_READ_FAULT);
    // The entry must still be the one found at open.
    if (memcmp(sector + m_dwEntryOffset, m_entry, DIR_ENTRY_BYTES) != 0) return Fail(ERROR_FILE_CORRUPT);
    sector[m_dwEntryOffset + DIR_Attr] = bNew;
    if (BackingWrite(&m_volume, m_dwEntrySector, 1, sector, sizeof(sector)) != 0) return Fail(ERROR_WRITE_FAULT);
    // Updated only after the write succeeded, so the comparison in the next call still matches the
    // entry on the volume.
    m_entry[DIR_Attr] = bNew;
    return true;
}

}  // namespace port_common
