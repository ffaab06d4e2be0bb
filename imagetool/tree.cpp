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

// A recursive walk that holds one cluster for the whole tree, not one per
// folder on the path (the walker's nested walks would: 512 folders of 32 KiB
// clusters are 16 MiB). Each folder on the path keeps where it stands: its
// cluster, the entry to go on from, and the long-name entries carried into
// that cluster from the one before; on the way back up its cluster is read
// again. The product's WalkEntries visits the entries and builds the names.
struct Level {
    TreeEntry folder;        // empty for the folder the walk began in
    uint16_t wFirst = 0;     // its first cluster; 0 for the root directory
    uint32_t dwCluster = 0;  // the cluster being walked
    int nResume = 0;         // the entry of [carried + cluster] to go on from
    int nCarried = 0;        // long-name entries carried in front of the cluster
    uint8_t carried[FAT_MAX_LONG_NAME_ENTRIES * DIR_ENTRY_BYTES] = {};
};

struct TreeWalk {
    FatVolume* pVolume = nullptr;
    TreeVisitor* pVisitor = nullptr;
    bool fRecursive = false;
    std::vector<Level> levels;
    std::vector<uint8_t> seen;    // folder clusters met, one bit each
    std::vector<uint8_t> buffer;  // carried entries and one cluster
    uint8_t carryOut[FAT_MAX_LONG_NAME_ENTRIES * DIR_ENTRY_BYTES] = {};
    char16_t szPath[FAT_PATH_CHARS] = {0};
    int nOffset = 0;        // the entry the array given to WalkEntries starts at
    bool fDescend = false;  // the visitor stopped the entries to go into a folder
    TreeEntry child;        // that folder
    int nChildResume = 0;   // and where its parent goes on afterwards
    bool fStopped = false;  // the tree visitor ended the walk
    bool fVisitorFailed = false;
    int nFailure = 0;  // the tree's own failure (a code of ondisk/io_result.h)
};

int LevelVisitor(FatVolume* pVolume, char16_t* pszPath, void* pUser, uint8_t* pEntries, int nIndex, int nRun) {
    (void)pVolume;
    auto* pWalk = static_cast<TreeWalk*>(pUser);
    if (ItemEntry(pEntries, nIndex, nRun) == nullptr) return VISIT_CONTINUE;
    const Level& level = pWalk->levels.back();
    TreeEntry item;
    FillEntry(pszPath, level.folder.strPath, pEntries, nIndex, nRun, &item);
    const TreeStep step = pWalk->pVisitor->Item(item);
    if (step == TREE_STOP) pWalk->fStopped = true;
    if (step == TREE_FAILED) pWalk->fVisitorFailed = true;
    if (step == TREE_STOP || step == TREE_FAILED) return VISIT_STOP;
    if (step != TREE_CONTINUE || !item.fFolder || !pWalk->fRecursive) return VISIT_CONTINUE;
    pWalk->fDescend = true;
    pWalk->child = std::move(item);
    pWalk->nChildResume = pWalk->nOffset + nIndex + nRun + 1;
    return VISIT_STOP;
}

// Enters the folder: a new level at its first cluster, its path in szPath.
bool EnterFolder(TreeWalk& w, TreeEntry&& folder) {
    const uint16_t wFirst = folder.FirstCluster();
    if (!IsDataCluster(w.pVolume, wFirst)) return (w.nFailure = IO_DAMAGED), false;
    if (w.levels.size() > static_cast<size_t>(FAT_MAX_FOLDER_DEPTH)) return (w.nFailure = IO_TOO_DEEP), false;
    if (folder.wstrPath.size() + 1 > FAT_PATH_CHARS) return (w.nFailure = IO_TOO_DEEP), false;
    Level level;
    level.folder = std::move(folder);
    level.wFirst = wFirst;
    level.dwCluster = wFirst;
    w.levels.push_back(std::move(level));
    return true;
}

// A folder cluster met for the first time (a second meeting is a loop, or
// a cluster two folders share).
bool MarkSeen(TreeWalk& w, uint32_t dwCluster) {
    uint8_t& b = w.seen[dwCluster / 8];
    const uint8_t bBit = static_cast<uint8_t>(1u << (dwCluster % 8));
    if (b & bBit) return (w.nFailure = IO_DAMAGED), false;
    b |= bBit;
    return true;
}

// Walks the top level's entries from where it stands. WALK_END_OF_DIR (or
// WALK_EXHAUSTED at the end of the root or of a chain) leaves the folder
// done; WALK_STOPPED a descent or the end; negative a failure.
int WalkLevel(TreeWalk& w) {
    Level& level = w.levels.back();
    const std::u16string& wstrPath = level.folder.wstrPath;
    std::copy(wstrPath.begin(), wstrPath.end(), w.szPath);
    w.szPath[wstrPath.size()] = 0;
    w.fDescend = false;
    w.nOffset = level.nResume;
    if (level.wFirst == 0) {
        const int nEntries = w.pVolume->wRootEntries;
        uint8_t* pEntries = w.pVolume->pRootDir + static_cast<size_t>(level.nResume) * DIR_ENTRY_BYTES;
        return WalkEntries(w.pVolume, w.szPath, pEntries, nEntries - level.nResume, &w, nullptr, LevelVisitor);
    }
    const uint32_t cbCluster = w.pVolume->dwBytesPerCluster;
    if (level.nResume == 0 && !MarkSeen(w, level.dwCluster)) return IO_DAMAGED;
    memcpy(w.buffer.data(), level.carried, static_cast<size_t>(level.nCarried) * DIR_ENTRY_BYTES);
    const int nRead = ReadCluster(w.pVolume, static_cast<uint16_t>(level.dwCluster),
                                  w.buffer.data() + static_cast<size_t>(level.nCarried) * DIR_ENTRY_BYTES, cbCluster);
    if (nRead < 0) return (w.nFailure = nRead);
    const int nEntries = level.nCarried + w.pVolume->wEntriesPerCluster;
    return WalkEntries(w.pVolume, w.szPath, w.buffer.data() + static_cast<size_t>(level.nResume) * DIR_ENTRY_BYTES,
                       nEntries - level.nResume, &w, w.carryOut, LevelVisitor);
}

// After the top level's entries ran out: its next cluster, or its end.
// True when the folder goes on.
bool NextCluster(TreeWalk& w) {
    Level& level = w.levels.back();
    if (level.wFirst == 0) return false;
    const uint16_t wNext = FatEntry(w.pVolume, level.dwCluster);
    if (wNext >= FAT_EOC_MIN) return false;
    int nCarried = 0;
    while (nCarried < FAT_MAX_LONG_NAME_ENTRIES &&
           w.carryOut[static_cast<size_t>(nCarried) * DIR_ENTRY_BYTES] != DIR_END) {
        ++nCarried;
    }
    memcpy(level.carried, w.carryOut, static_cast<size_t>(nCarried) * DIR_ENTRY_BYTES);
    level.nCarried = nCarried;
    level.dwCluster = wNext;
    level.nResume = 0;
    if (!IsDataCluster(w.pVolume, wNext)) {
        w.nFailure = IO_DAMAGED;
        return false;
    }
    return true;
}

// Runs the walk to its end: -1 failed (the visitor's or the tree's), 1
// stopped, 0 done.
int RunTreeWalk(TreeWalk& w) {
    while (!w.levels.empty()) {
        const int nResult = WalkLevel(w);
        if (nResult < 0 || w.nFailure < 0) {
            if (w.nFailure == 0) w.nFailure = nResult;
            return -1;
        }
        if (w.fVisitorFailed) return -1;
        if (w.fStopped) return TREE_STOPPED;
        if (w.fDescend) {
            w.levels.back().nResume = w.nChildResume;
            if (!EnterFolder(w, std::move(w.child))) return -1;
            continue;
        }
        if (nResult != WALK_END_OF_DIR && NextCluster(w)) continue;
        if (w.nFailure < 0) return -1;
        // The folder is done.
        Level done = std::move(w.levels.back());
        w.levels.pop_back();
        if (w.levels.empty()) break;
        const TreeStep step = w.pVisitor->Leave(done.folder);
        if (step == TREE_STOP) return TREE_STOPPED;
        if (step == TREE_FAILED) return (w.fVisitorFailed = true), -1;
    }
    return TREE_WALKED;
}

}  // namespace

int WalkTree(FatVolume* pVolume, const TreeEntry* pFolder, bool fRecursive, TreeVisitor& visitor, bool* pfTreeFailed) {
    if (pfTreeFailed) *pfTreeFailed = false;
    TreeWalk w;
    w.pVolume = pVolume;
    w.pVisitor = &visitor;
    w.fRecursive = fRecursive;
    w.seen.assign(pVolume->dwClusterEnd / 8 + 1, 0);
    w.buffer.assign(sizeof(w.carryOut) + pVolume->dwBytesPerCluster, 0);
    bool fStarted = true;
    if (pFolder) {
        TreeEntry folder = *pFolder;
        fStarted = EnterFolder(w, std::move(folder));
    } else {
        w.levels.emplace_back();
    }
    const int nResult = fStarted ? RunTreeWalk(w) : -1;
    if (nResult < 0 && pfTreeFailed) *pfTreeFailed = !w.fVisitorFailed;
    return nResult;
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
    if (state.components.empty()) return ITEM_ABSENT;
    char16_t szPath[FAT_PATH_CHARS] = {0};
    const int nWalk = WalkDirectory(pVolume, szPath, 0, &state, FindVisitor);
    if (IoFailed(nWalk)) return nWalk;
    return state.fFound ? ITEM_FOUND : ITEM_ABSENT;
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
