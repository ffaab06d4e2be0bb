#include "imagetool/tree.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "fat/fat_walker.h"
#include "ondisk/le.h"
#include "unit_os_linux/host_utilities.h"

uint32_t TreeEntry::Size() const { return LeGet32(entry, DIR_FileSize); }
uint16_t TreeEntry::FirstCluster() const { return LeGet16(entry, DIR_FstClusLO); }

std::u16string NormalizeImagePath(const std::string& strPath) {
    std::u16string wstrIn = host::Utf8ToUtf16(strPath);
    std::u16string wstrOut;
    std::u16string wstrPart;
    auto flush = [&]() {
        if (!wstrPart.empty()) wstrOut += u'\\' + wstrPart;
        wstrPart.clear();
    };
    for (char16_t c : wstrIn) {
        if (c == u'/' || c == u'\\') {
            flush();
        } else {
            wstrPart += c;
        }
    }
    flush();
    return wstrOut;
}

namespace {

// An entry that names an item: not the end mark, a dot or deleted entry, a
// long-name entry or a volume label.
const uint8_t* ItemEntry(const uint8_t* pEntries, int nIndex, int nRun) {
    const uint8_t* pEntry = pEntries + static_cast<size_t>(nIndex + nRun) * DIR_ENTRY_BYTES;
    const uint8_t b0 = pEntry[DIR_Name];
    const uint8_t bAttr = pEntry[DIR_Attr];
    if (b0 == DIR_END || b0 == DIR_DOT || b0 == DIR_DELETED || bAttr == ATTR_LONG_NAME) return nullptr;
    if ((bAttr & ATTR_VOLUME_ID) && !(bAttr & ATTR_DIRECTORY)) return nullptr;
    return pEntry;
}

// An 8.3 name as Windows NT and mtools show it: the base and the extension
// in lower case where the entry's case flags say so.
std::u16string ShortNameCase(const std::u16string& wstrName, uint8_t bFlags) {
    std::u16string w = wstrName;
    const size_t nDot = w.find(u'.');
    for (size_t i = 0; i < w.size(); ++i) {
        const bool fBase = nDot == std::u16string::npos || i < nDot;
        const bool fLower = fBase ? (bFlags & NTRES_LOWER_BASE) != 0 : (bFlags & NTRES_LOWER_EXT) != 0;
        if (fLower && w[i] >= u'A' && w[i] <= u'Z') w[i] = static_cast<char16_t>(w[i] - u'A' + u'a');
    }
    return w;
}

void FillEntry(const char16_t* pszPath, const std::string& strParent, const uint8_t* pEntries, int nIndex, int nRun,
               TreeEntry* pItem) {
    const uint8_t* pEntry = pEntries + static_cast<size_t>(nIndex + nRun) * DIR_ENTRY_BYTES;
    pItem->wstrPath = pszPath;
    // The item's own name, as the walker reads it (a name may hold any
    // character, a path separator included).
    char16_t szName[FAT_NAME_CHARS];
    int nNameRun = 0;
    const char16_t* pszName = GetEntryName(pEntries, nIndex, nIndex + nRun + 1, szName, &nNameRun);
    pItem->wstrName = pszName ? pszName : u"";
    if (nNameRun == 0) pItem->wstrName = ShortNameCase(pItem->wstrName, pEntry[DIR_NTRes]);
    pItem->strName = host::Utf16ToUtf8(pItem->wstrName);
    pItem->strPath = strParent + "/" + pItem->strName;
    char szShort[FAT_SHORT_NAME_BYTES];
    FormatShortName(szShort, pEntry);
    pItem->strShortName = szShort;
    memcpy(pItem->entry, pEntry, DIR_ENTRY_BYTES);
    pItem->fFolder = (pEntry[DIR_Attr] & ATTR_DIRECTORY) != 0;
    int nDepth = 0;
    for (char16_t c : pItem->wstrPath) nDepth += c == u'\\';
    pItem->nDepth = nDepth;
}

struct WalkState {
    TreeVisitor* pVisitor;
    bool fRecursive;
    std::string strParent;  // the folder being walked, as shown ("" for the root)
    bool fVisitorFailed = false;
    bool fTreeFailed = false;
};

// What a visitor's step means to the walker.
int WalkerResult(WalkState* pState, TreeStep step) {
    if (step == TREE_STOP) return VISIT_STOP;
    if (step == TREE_FAILED) {
        pState->fVisitorFailed = true;
        return VISIT_FAILED;
    }
    return VISIT_CONTINUE;
}

int TreeWalkVisitor(FatVolume* pVolume, char16_t* pszPath, void* pUser, uint8_t* pEntries, int nIndex, int nRun) {
    auto* pState = static_cast<WalkState*>(pUser);
    if (ItemEntry(pEntries, nIndex, nRun) == nullptr) return VISIT_CONTINUE;
    TreeEntry item;
    FillEntry(pszPath, pState->strParent, pEntries, nIndex, nRun, &item);
    const TreeStep step = pState->pVisitor->Item(item);
    if (step != TREE_CONTINUE || !item.fFolder || !pState->fRecursive) return WalkerResult(pState, step);
    // A folder without a data cluster would walk the root directory again.
    if (item.FirstCluster() < FAT_FIRST_CLUSTER) {
        pState->fTreeFailed = true;
        return VISIT_FAILED;
    }
    std::string strSaved = std::move(pState->strParent);
    pState->strParent = item.strPath;
    const int nResult = WalkDirectory(pVolume, pszPath, item.FirstCluster(), pUser, TreeWalkVisitor);
    pState->strParent = std::move(strSaved);
    if (nResult < 0) {
        if (!pState->fVisitorFailed) pState->fTreeFailed = true;
        return VISIT_FAILED;
    }
    if (nResult == WALK_STOPPED) return VISIT_STOP;
    return WalkerResult(pState, pState->pVisitor->Leave(item));
}

}  // namespace

int WalkTree(FatVolume* pVolume, const TreeEntry* pFolder, bool fRecursive, TreeVisitor& visitor, bool* pfTreeFailed) {
    if (pfTreeFailed) *pfTreeFailed = false;
    const std::u16string wstrFolder = pFolder ? pFolder->wstrPath : std::u16string();
    const uint16_t wFirst = pFolder ? pFolder->FirstCluster() : 0;
    if (wstrFolder.size() + 1 > FAT_PATH_CHARS || (pFolder && wFirst < FAT_FIRST_CLUSTER)) {
        if (pfTreeFailed) *pfTreeFailed = true;
        return -1;
    }
    char16_t szPath[FAT_PATH_CHARS] = {0};
    std::copy(wstrFolder.begin(), wstrFolder.end(), szPath);
    WalkState state{&visitor, fRecursive, pFolder ? pFolder->strPath : std::string()};
    const int nResult = WalkDirectory(pVolume, szPath, wFirst, &state, TreeWalkVisitor);
    if (nResult < 0) {
        if (pfTreeFailed) *pfTreeFailed = !state.fVisitorFailed;
        return -1;
    }
    return nResult == WALK_STOPPED ? 1 : 0;
}

uint64_t FileBytesBelow(FatVolume* pVolume, const TreeEntry* pFolder) {
    class Sizer : public TreeVisitor {
      public:
        TreeStep Item(const TreeEntry& e) override {
            if (!e.fFolder) m_qwBytes += e.Size();
            return TREE_CONTINUE;
        }
        uint64_t m_qwBytes = 0;
    } sizer;
    if (pFolder && !pFolder->fFolder) return pFolder->Size();
    return WalkTree(pVolume, pFolder, true, sizer) < 0 ? 0 : sizer.m_qwBytes;
}

bool CollectFolder(FatVolume* pVolume, const TreeEntry* pFolder, std::vector<TreeEntry>* pEntries) {
    class Collector : public TreeVisitor {
      public:
        explicit Collector(std::vector<TreeEntry>* p) : m_p(p) {}
        TreeStep Item(const TreeEntry& item) override {
            m_p->push_back(item);
            return TREE_CONTINUE;
        }

      private:
        std::vector<TreeEntry>* m_p;
    } collector(pEntries);
    return WalkTree(pVolume, pFolder, false, collector) >= 0;
}

namespace {

struct FindState {
    std::vector<std::u16string> components;
    size_t nLevel = 0;  // the component the items of the folder being walked are matched with
    std::string strParent;
    TreeEntry* pEntry = nullptr;
    bool fFound = false;
};

std::vector<std::u16string> SplitPath(const std::u16string& wstrPath) {
    std::vector<std::u16string> parts;
    size_t nStart = 0;
    while (nStart < wstrPath.size()) {
        size_t nSep = wstrPath.find(u'\\', nStart);
        if (nSep == std::u16string::npos) nSep = wstrPath.size();
        if (nSep > nStart) parts.push_back(wstrPath.substr(nStart, nSep - nStart));
        nStart = nSep + 1;
    }
    return parts;
}

// The item's long name or its 8.3 name equals the component.
bool NameMatches(const TreeEntry& item, const std::u16string& wstrComponent) {
    if (NamesEqualNoCase(item.wstrName.c_str(), wstrComponent.c_str())) return true;
    const std::u16string wstrShort(item.strShortName.begin(), item.strShortName.end());
    return NamesEqualNoCase(wstrShort.c_str(), wstrComponent.c_str());
}

int FindVisitor(FatVolume* pVolume, char16_t* pszPath, void* pUser, uint8_t* pEntries, int nIndex, int nRun) {
    auto* pState = static_cast<FindState*>(pUser);
    const uint8_t* pEntry = ItemEntry(pEntries, nIndex, nRun);
    if (pEntry == nullptr) return VISIT_CONTINUE;
    const bool fLast = pState->nLevel + 1 == pState->components.size();
    if (!fLast && !(pEntry[DIR_Attr] & ATTR_DIRECTORY)) return VISIT_CONTINUE;
    TreeEntry item;
    FillEntry(pszPath, pState->strParent, pEntries, nIndex, nRun, &item);
    if (!NameMatches(item, pState->components[pState->nLevel])) return VISIT_CONTINUE;
    if (fLast) {
        *pState->pEntry = std::move(item);
        pState->fFound = true;
        return VISIT_STOP;
    }
    if (item.FirstCluster() < FAT_FIRST_CLUSTER) return VISIT_FAILED;
    std::string strSaved = std::move(pState->strParent);
    pState->strParent = item.strPath;
    ++pState->nLevel;
    const int nResult = WalkDirectory(pVolume, pszPath, item.FirstCluster(), pUser, FindVisitor);
    --pState->nLevel;
    pState->strParent = std::move(strSaved);
    if (nResult < 0) return VISIT_FAILED;
    // Not below this folder: another item of the same name may follow.
    return pState->fFound ? VISIT_STOP : VISIT_CONTINUE;
}

}  // namespace

int FindEntry(FatVolume* pVolume, const std::u16string& wstrPath, TreeEntry* pEntry) {
    FindState state;
    state.components = SplitPath(wstrPath);
    state.pEntry = pEntry;
    if (state.components.empty()) return 0;
    char16_t szPath[FAT_PATH_CHARS] = {0};
    if (WalkDirectory(pVolume, szPath, 0, &state, FindVisitor) < 0) return -1;
    return state.fFound ? 1 : 0;
}

std::string ItemNameAt(const uint8_t* pEntries, int nEntries, int nEntry, int* pnShort) {
    for (int i = 0; i < nEntries && i <= nEntry;) {
        int nRun = 0;
        char16_t szName[FAT_NAME_CHARS];
        const char16_t* pszName = GetEntryName(pEntries, i, nEntries, szName, &nRun);
        if (pszName != nullptr && ItemEntry(pEntries, i, nRun) != nullptr && nEntry <= i + nRun) {
            *pnShort = i + nRun;
            TreeEntry item;
            FillEntry(u"", "", pEntries, i, nRun, &item);
            return item.strName;
        }
        i += nRun + 1;
    }
    return std::string();
}

bool ForEachRun(const FatVolume* pVolume, uint16_t wFirst, uint64_t qwClusters,
                const std::function<bool(uint32_t dwFirst, uint32_t dwCount)>& pfnRun) {
    if (qwClusters == 0) return true;
    // A chain longer than the volume's clusters would go round a loop.
    if (qwClusters > pVolume->dwClusterEnd) return false;
    uint32_t c = wFirst;
    uint64_t qwLeft = qwClusters;
    while (qwLeft != 0) {
        if (!IsDataCluster(pVolume, c)) return false;
        const uint32_t dwStart = c;
        uint32_t n = 1;
        while (n < qwLeft) {
            const uint16_t wNext = FatEntry(pVolume, c);
            if (wNext != c + 1 || !IsDataCluster(pVolume, wNext)) break;
            c = wNext;
            ++n;
        }
        if (!pfnRun(dwStart, n)) return false;
        qwLeft -= n;
        if (qwLeft == 0) break;
        c = FatEntry(pVolume, c);  // an end mark or 0 fails as not a data cluster
    }
    return true;
}

bool ReadFileData(FatVolume* pVolume, const TreeEntry& entry,
                  const std::function<bool(const uint8_t* pb, size_t cb)>& pfnSink) {
    uint64_t qwLeft = entry.Size();
    if (qwLeft == 0) return true;
    if (entry.FirstCluster() == 0) return false;  // bytes without a cluster
    const uint32_t cbCluster = pVolume->dwBytesPerCluster;
    const size_t cbBuffer = FILE_READ_BYTES > cbCluster ? FILE_READ_BYTES : cbCluster;
    std::unique_ptr<uint8_t[]> pBuffer(new (std::nothrow) uint8_t[cbBuffer]);
    if (!pBuffer) return false;
    const uint64_t qwClusters = (qwLeft + cbCluster - 1) / cbCluster;
    return ForEachRun(pVolume, entry.FirstCluster(), qwClusters, [&](uint32_t dwFirst, uint32_t dwCount) {
        uint64_t qwSector = ClusterToSector(pVolume, static_cast<uint16_t>(dwFirst));
        uint64_t qwRunBytes = static_cast<uint64_t>(dwCount) * cbCluster;
        while (qwRunBytes != 0 && qwLeft != 0) {
            const uint64_t qwWant = qwLeft < qwRunBytes ? qwLeft : qwRunBytes;
            const size_t cb = static_cast<size_t>(qwWant < cbBuffer ? qwWant : cbBuffer);
            const uint32_t dwSectors = static_cast<uint32_t>((cb + SECTOR_BYTES - 1) / SECTOR_BYTES);
            if (pVolume->pfnReadSectors(pVolume, static_cast<uint32_t>(qwSector), dwSectors, pBuffer.get(),
                                        static_cast<uint32_t>(cbBuffer)) < 0) {
                return false;
            }
            if (!pfnSink(pBuffer.get(), cb)) return false;
            qwSector += dwSectors;
            qwRunBytes -= cb < qwRunBytes ? cb : qwRunBytes;
            qwLeft -= cb;
        }
        return true;
    });
}

std::string FormatFatDate(uint16_t wDate) {
    char sz[32];
    snprintf(sz, sizeof(sz), "%04u-%02u-%02u", 1980u + (wDate >> 9), (wDate >> 5) & 0x0Fu, wDate & 0x1Fu);
    return sz;
}

std::string FormatFatDateTime(uint16_t wDate, uint16_t wTime, int nHundredths) {
    char sz[48];
    unsigned uSecond = (wTime & 0x1Fu) * 2;
    unsigned uHundredths = 0;
    if (nHundredths > 0) {
        uSecond += static_cast<unsigned>(nHundredths) / 100;
        uHundredths = static_cast<unsigned>(nHundredths) % 100;
    }
    snprintf(sz, sizeof(sz), "%sT%02u:%02u:%02u", FormatFatDate(wDate).c_str(), wTime >> 11, (wTime >> 5) & 0x3Fu,
             uSecond);
    std::string str = sz;
    if (uHundredths != 0) {
        snprintf(sz, sizeof(sz), ".%02u", uHundredths);
        str += sz;
    }
    return str;
}

std::string FormatAttributes(uint8_t bAttr) {
    std::string str = "-----";
    if (bAttr & ATTR_DIRECTORY) str[0] = 'd';
    if (bAttr & ATTR_READ_ONLY) str[1] = 'r';
    if (bAttr & ATTR_HIDDEN) str[2] = 'h';
    if (bAttr & ATTR_SYSTEM) str[3] = 's';
    if (bAttr & ATTR_ARCHIVE) str[4] = 'a';
    return str;
}
