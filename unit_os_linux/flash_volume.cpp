// "\Hard Disk\": the files of DSK1:'s first partition while its store is
// mounted, served through the product's FAT engine over the device's
// backing file. Existing files can be opened (names matched without regard
// to case on long or 8.3 names, in the root and in folders), read, written
// in place within their size, positioned and sized, and their attributes
// read and set. Nothing is created, grown, shrunk or deleted, and directory
// times are left as they are, so a write that puts back what was there
// leaves the volume byte for byte as it was.

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "fat/fat_walker.h"
#include "ondisk/fat_layout.h"
#include "ondisk/le.h"
#include "unit_os_linux/host_files.h"
#include "unit_os_linux/host_holds.h"
#include "unit_os_linux/host_test_controls.h"

namespace {

constexpr int FLASH_DEVICE = 1;  // "\Hard Disk" is DSK1:'s first partition
constexpr uint8_t FAT_ATTR_MASK =
    FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE;

bool Fail(DWORD dwError) {
    SetLastError(dwError);
    return false;
}

// The backing descriptor behind a volume's sector callbacks, and the hold
// on the disk it shares with the device's other users.
struct Backing {
    int fd = -1;
    bool fWritable = false;
    std::shared_ptr<host::DeviceHold> pHold;
};

int BackingTransfer(FatVolume* pVolume, uint32_t dwFirst, uint32_t dwCount, void* pBuffer, uint32_t cbBuffer,
                    bool fWrite) {
    const auto* pBacking = static_cast<const Backing*>(pVolume->pDevice);
    const uint64_t cb = static_cast<uint64_t>(dwCount) * FAT_VOLUME_SECTOR_BYTES;
    if (cbBuffer < cb || (fWrite && !pBacking->fWritable)) return -1;
    const uint64_t qwOffset = static_cast<uint64_t>(dwFirst) * FAT_VOLUME_SECTOR_BYTES;
    // The device's gathered writes to these sectors go first, and a write
    // here drops what the device read ahead of them.
    host::IoCache& cache = pBacking->pHold->cache;
    const size_t cbRange = static_cast<size_t>(cb);
    if (!(fWrite ? cache.BeforeOtherWrite(qwOffset, cbRange) : cache.BeforeOtherRead(qwOffset, cbRange))) return -1;
    const int64_t llDone = fWrite ? host::PwriteFull(pBacking->fd, pBuffer, static_cast<size_t>(cb), qwOffset)
                                  : host::PreadFull(pBacking->fd, pBuffer, static_cast<size_t>(cb), qwOffset);
    return llDone == static_cast<int64_t>(cb) ? 0 : -1;
}

int BackingRead(FatVolume* pVolume, uint32_t dwFirst, uint32_t dwCount, void* pBuffer, uint32_t cbBuffer) {
    return BackingTransfer(pVolume, dwFirst, dwCount, pBuffer, cbBuffer, false);
}

int BackingWrite(FatVolume* pVolume, uint32_t dwFirst, uint32_t dwCount, void* pBuffer, uint32_t cbBuffer) {
    return BackingTransfer(pVolume, dwFirst, dwCount, pBuffer, cbBuffer, true);
}

// What a path names: its short entry and where that lies, or the root.
struct FoundItem {
    bool fFound = false;
    bool fRoot = false;
    uint8_t entry[DIR_ENTRY_BYTES] = {};
    uint32_t dwEntrySector = 0;
    uint32_t dwEntryOffset = 0;
};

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
    for (const char* p = szShort; *p; ++p) shortName.push_back(static_cast<unsigned char>(*p));
    return NamesEqualNoCase(shortName.c_str(), part.c_str());
}

int LookupVisitor(FatVolume* pVolume, char16_t* pszPath, void* pUser, uint8_t* pEntries, int nIndex, int nRun) {
    auto* pLookup = static_cast<Lookup*>(pUser);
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
        memcpy(pFound->entry, pShort, DIR_ENTRY_BYTES);
        pFound->fFound = true;
        return VISIT_STOP;
    }
    if ((pShort[DIR_Attr] & ATTR_DIRECTORY) == 0) return VISIT_CONTINUE;
    ++pLookup->nLevel;
    const int nResult = WalkDirectory(pVolume, pszPath, LeGet16(pShort, DIR_FstClusLO), pLookup, LookupVisitor);
    --pLookup->nLevel;
    return nResult;
}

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

// One open file (or folder, for its attributes) of the flash volume. It
// keeps its own descriptor and volume record, and works only while the
// store stays mounted.
class FlashVolumeFile : public host::FileObject {
  public:
    FlashVolumeFile() { memset(&m_volume, 0, sizeof(m_volume)); }
    ~FlashVolumeFile() override {
        ReleaseVolume(&m_volume);
        if (m_backing.fd >= 0) close(m_backing.fd);
    }

    // Opens the volume and finds the item; false with the last error set.
    bool Open(const std::u16string& strName, DWORD dwAccess, DWORD dwDisposition);

    bool Read(void* pBuffer, DWORD cb, DWORD* pcbRead) override;
    bool Write(const void* pBuffer, DWORD cb, DWORD* pcbWritten) override;
    bool Seek(int64_t llDistance, DWORD dwMoveMethod, uint64_t* pullPosition) override;
    bool Size(uint64_t* pullSize) override {
        *pullSize = FileSize();
        return true;
    }
    DWORD Attributes() override;
    bool SetAttributes(DWORD dwAttributes) override;
    // Writes go straight to the backing file: its data, with what the
    // device gathered, on stable storage.
    bool Flush() override {
        if (!m_backing.pHold->cache.IssueWrites() || fdatasync(m_backing.fd) != 0) {
            return Fail(errno == ENOSPC ? ERROR_DISK_FULL : ERROR_WRITE_FAULT);
        }
        return true;
    }

  private:
    bool IsFolder() const { return m_found.fRoot || (m_found.entry[DIR_Attr] & ATTR_DIRECTORY) != 0; }
    uint32_t FileSize() const { return IsFolder() ? 0 : LeGet32(m_found.entry, DIR_FileSize); }
    bool CheckMounted() const { return host::IsStoreMounted(FLASH_DEVICE) || Fail(ERROR_NOT_READY); }
    bool LoadChain();
    // Moves bytes between the file at the position and pBuffer, one cluster
    // at a time through a bounce buffer.
    bool Transfer(uint8_t* pBuffer, DWORD cb, bool fWrite);

    Backing m_backing;
    FatVolume m_volume;
    FoundItem m_found;
    DWORD m_dwAccess = 0;
    std::vector<uint16_t> m_chain;
    uint64_t m_ullPosition = 0;
};

bool FlashVolumeFile::Open(const std::u16string& strName, DWORD dwAccess, DWORD dwDisposition) {
    // Only existing files open; nothing is created or truncated here.
    if (dwDisposition != OPEN_EXISTING && dwDisposition != OPEN_ALWAYS) return Fail(ERROR_ACCESS_DENIED);
    if (!host::IsStoreMounted(FLASH_DEVICE)) return Fail(ERROR_PATH_NOT_FOUND);
    DWORD dwSectorBytes = 0;
    m_backing.fd = host::OpenVolumeBacking(FLASH_DEVICE, &dwSectorBytes, &m_backing.fWritable, &m_backing.pHold);
    if (m_backing.fd < 0) return Fail(ERROR_PATH_NOT_FOUND);
    if (dwSectorBytes != FAT_VOLUME_SECTOR_BYTES) return Fail(ERROR_NOT_SUPPORTED);
    m_volume.pDevice = &m_backing;
    m_volume.pfnReadSectors = BackingRead;
    m_volume.pfnWriteSectors = BackingWrite;
    uint8_t mbr[SECTOR_BYTES];
    uint8_t bootSector[SECTOR_BYTES];
    if (OpenVolume(&m_volume, mbr, bootSector) != 0) return Fail(ERROR_PATH_NOT_FOUND);

    Lookup lookup;
    lookup.parts = SplitPath(strName);
    lookup.pFound = &m_found;
    if (lookup.parts.empty()) {
        m_found.fRoot = m_found.fFound = true;
    } else {
        char16_t szPath[FAT_PATH_CHARS] = {0};
        if (WalkDirectory(&m_volume, szPath, 0, &lookup, LookupVisitor) < 0) return Fail(ERROR_FILE_CORRUPT);
    }
    if (!m_found.fFound) return Fail(lookup.parts.size() > 1 ? ERROR_PATH_NOT_FOUND : ERROR_FILE_NOT_FOUND);

    m_dwAccess = dwAccess;
    if (IsFolder()) return (dwAccess & (GENERIC_READ | GENERIC_WRITE)) == 0 || Fail(ERROR_ACCESS_DENIED);
    if (dwAccess & GENERIC_WRITE) {
        if (m_found.entry[DIR_Attr] & FILE_ATTRIBUTE_READONLY) return Fail(ERROR_ACCESS_DENIED);
        if (!m_backing.fWritable) return Fail(ERROR_WRITE_PROTECT);
    }
    return LoadChain();
}

bool FlashVolumeFile::LoadChain() {
    const uint32_t dwSize = FileSize();
    const uint64_t qwNeeded =
        (static_cast<uint64_t>(dwSize) + m_volume.dwBytesPerCluster - 1) / m_volume.dwBytesPerCluster;
    uint32_t c = LeGet16(m_found.entry, DIR_FstClusLO);
    // The clusters the file's size needs, no more: a chain that ends early,
    // loops or leaves the volume makes the file unreadable.
    while (m_chain.size() < qwNeeded) {
        if (!IsDataCluster(&m_volume, c)) return Fail(ERROR_FILE_CORRUPT);
        m_chain.push_back(static_cast<uint16_t>(c));
        c = FatEntry(&m_volume, c);
    }
    return true;
}

bool FlashVolumeFile::Transfer(uint8_t* pBuffer, DWORD cb, bool fWrite) {
    const uint32_t cbCluster = m_volume.dwBytesPerCluster;
    std::vector<uint8_t> bounce(cbCluster);
    DWORD cbDone = 0;
    while (cbDone < cb) {
        const uint64_t qwIndex = m_ullPosition / cbCluster;
        const uint32_t dwOffset = static_cast<uint32_t>(m_ullPosition % cbCluster);
        const uint32_t cbPiece = static_cast<uint32_t>(
            std::min<uint64_t>({static_cast<uint64_t>(cbCluster - dwOffset), cb - cbDone, FileSize() - m_ullPosition}));
        const uint16_t wCluster = m_chain[static_cast<size_t>(qwIndex)];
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

bool FlashVolumeFile::Read(void* pBuffer, DWORD cb, DWORD* pcbRead) {
    *pcbRead = 0;
    if (!CheckMounted()) return false;
    if ((m_dwAccess & GENERIC_READ) == 0 || IsFolder()) return Fail(ERROR_ACCESS_DENIED);
    const uint64_t qwLeft = m_ullPosition < FileSize() ? FileSize() - m_ullPosition : 0;
    const DWORD cbRead = qwLeft < cb ? static_cast<DWORD>(qwLeft) : cb;
    if (!Transfer(static_cast<uint8_t*>(pBuffer), cbRead, false)) return false;
    *pcbRead = cbRead;
    return true;
}

bool FlashVolumeFile::Write(const void* pBuffer, DWORD cb, DWORD* pcbWritten) {
    *pcbWritten = 0;
    if (!CheckMounted()) return false;
    if ((m_dwAccess & GENERIC_WRITE) == 0 || IsFolder()) return Fail(ERROR_ACCESS_DENIED);
    // In place only: a write that would grow the file is refused whole.
    if (m_ullPosition + cb > FileSize()) return Fail(ERROR_DISK_FULL);
    if (!Transfer(static_cast<uint8_t*>(const_cast<void*>(pBuffer)), cb, true)) return false;
    *pcbWritten = cb;
    return true;
}

bool FlashVolumeFile::Seek(int64_t llDistance, DWORD dwMoveMethod, uint64_t* pullPosition) {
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
    m_ullPosition = static_cast<uint64_t>(llBase + llDistance);
    *pullPosition = m_ullPosition;
    return true;
}

DWORD FlashVolumeFile::Attributes() {
    if (!CheckMounted()) return INVALID_FILE_ATTRIBUTES;
    if (m_found.fRoot) return FILE_ATTRIBUTE_DIRECTORY;
    const DWORD dwAttributes = m_found.entry[DIR_Attr] & (FAT_ATTR_MASK | ATTR_DIRECTORY);
    return dwAttributes ? dwAttributes : FILE_ATTRIBUTE_NORMAL;
}

bool FlashVolumeFile::SetAttributes(DWORD dwAttributes) {
    if (!CheckMounted()) return false;
    if (m_found.fRoot) return true;
    if (!m_backing.fWritable) return Fail(ERROR_WRITE_PROTECT);
    const uint8_t bOld = m_found.entry[DIR_Attr];
    const uint8_t bNew = static_cast<uint8_t>((bOld & ~FAT_ATTR_MASK) | (dwAttributes & FAT_ATTR_MASK));
    if (bNew == bOld) return true;
    uint8_t sector[SECTOR_BYTES];
    if (BackingRead(&m_volume, m_found.dwEntrySector, 1, sector, sizeof(sector)) != 0) return Fail(ERROR_READ_FAULT);
    // The entry must still be the one found at open.
    if (memcmp(sector + m_found.dwEntryOffset, m_found.entry, DIR_ENTRY_BYTES) != 0) return Fail(ERROR_FILE_CORRUPT);
    sector[m_found.dwEntryOffset + DIR_Attr] = bNew;
    if (BackingWrite(&m_volume, m_found.dwEntrySector, 1, sector, sizeof(sector)) != 0) {
        return Fail(ERROR_WRITE_FAULT);
    }
    m_found.entry[DIR_Attr] = bNew;
    return true;
}

}  // namespace

namespace host {

std::shared_ptr<FileObject> OpenFlashVolumeFile(const std::u16string& strName, DWORD dwAccess,
                                                DWORD dwCreationDisposition) {
    auto pFile = std::make_shared<FlashVolumeFile>();
    if (!pFile->Open(strName, dwAccess, dwCreationDisposition)) return nullptr;
    SetLastError(ERROR_SUCCESS);
    return pFile;
}

}  // namespace host
