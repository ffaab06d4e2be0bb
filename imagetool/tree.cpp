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

struct CollectState {
    std::vector<TreeEntry>* pEntries;
    bool fRecursive;
    std::string strParent;  // the folder being walked, as shown ("" for the root)
};

// Walks the folder of pItem with the state's parent set to it.
int WalkBelow(FatVolume* pVolume, char16_t* pszPath, const TreeEntry& item, std::string* pstrParent, void* pUser,
              DirVisitor pfnVisitor) {
    std::string strSaved = *pstrParent;
    *pstrParent = item.strPath;
    const int nResult = WalkDirectory(pVolume, pszPath, item.FirstCluster(), pUser, pfnVisitor);
    *pstrParent = std::move(strSaved);
    return nResult;
}

int CollectVisitor(FatVolume* pVolume, char16_t* pszPath, void* pUser, uint8_t* pEntries, int nIndex, int nRun) {
    auto* pState = static_cast<CollectState*>(pUser);
    const uint8_t* pEntry = ItemEntry(pEntries, nIndex, nRun);
    if (pEntry == nullptr) return VISIT_CONTINUE;
    TreeEntry item;
    FillEntry(pszPath, pState->strParent, pEntries, nIndex, nRun, &item);
    pState->pEntries->push_back(item);
    if (!item.fFolder || !pState->fRecursive) return VISIT_CONTINUE;
    return WalkBelow(pVolume, pszPath, item, &pState->strParent, pUser, CollectVisitor) < 0 ? VISIT_FAILED
                                                                                            : VISIT_CONTINUE;
}

struct FindState {
    const char16_t* pszTarget;
    TreeEntry* pEntry;
    bool fFound;
    std::string strParent;
};

int FindVisitor(FatVolume* pVolume, char16_t* pszPath, void* pUser, uint8_t* pEntries, int nIndex, int nRun) {
    auto* pState = static_cast<FindState*>(pUser);
    const uint8_t* pEntry = ItemEntry(pEntries, nIndex, nRun);
    if (pEntry == nullptr) return VISIT_CONTINUE;
    const int nRelation = ComparePath(pState->pszTarget, pszPath);
    if (nRelation != PATH_SAME && (nRelation != PATH_ABOVE || !(pEntry[DIR_Attr] & ATTR_DIRECTORY))) {
        return VISIT_CONTINUE;
    }
    TreeEntry item;
    FillEntry(pszPath, pState->strParent, pEntries, nIndex, nRun, &item);
    if (nRelation == PATH_SAME) {
        *pState->pEntry = std::move(item);
        pState->fFound = true;
        return VISIT_STOP;
    }
    const int nResult = WalkBelow(pVolume, pszPath, item, &pState->strParent, pUser, FindVisitor);
    if (nResult < 0) return VISIT_FAILED;
    return pState->fFound ? VISIT_STOP : VISIT_CONTINUE;
}

}  // namespace

bool CollectFolder(FatVolume* pVolume, const TreeEntry* pFolder, bool fRecursive, std::vector<TreeEntry>* pEntries) {
    const std::u16string wstrFolder = pFolder ? pFolder->wstrPath : std::u16string();
    if (wstrFolder.size() + 1 > FAT_PATH_CHARS) return false;
    char16_t szPath[FAT_PATH_CHARS] = {0};
    std::copy(wstrFolder.begin(), wstrFolder.end(), szPath);
    CollectState state{pEntries, fRecursive, pFolder ? pFolder->strPath : std::string()};
    return WalkDirectory(pVolume, szPath, pFolder ? pFolder->FirstCluster() : 0, &state, CollectVisitor) >= 0;
}

int FindEntry(FatVolume* pVolume, const std::u16string& wstrPath, TreeEntry* pEntry) {
    char16_t szPath[FAT_PATH_CHARS] = {0};
    FindState state{wstrPath.c_str(), pEntry, false, std::string()};
    if (WalkDirectory(pVolume, szPath, 0, &state, FindVisitor) < 0) return -1;
    return state.fFound ? 1 : 0;
}

bool ReadFileData(FatVolume* pVolume, const TreeEntry& entry,
                  const std::function<bool(const uint8_t* pb, size_t cb)>& pfnSink) {
    uint64_t qwLeft = entry.Size();
    if (qwLeft == 0) return true;
    const uint32_t cbCluster = pVolume->dwBytesPerCluster;
    constexpr uint32_t CHUNK_BYTES = 1024 * 1024;
    const int nPerChunk = static_cast<int>(CHUNK_BYTES / cbCluster > 0 ? CHUNK_BYTES / cbCluster : 1);
    std::unique_ptr<uint8_t[]> pBuffer(new (std::nothrow) uint8_t[static_cast<size_t>(nPerChunk) * cbCluster]);
    if (!pBuffer) return false;
    uint16_t wCluster = entry.FirstCluster();
    if (wCluster == 0) return false;  // bytes without a cluster
    while (qwLeft != 0) {
        const uint64_t qwClusters = (qwLeft + cbCluster - 1) / cbCluster;
        const int nAsk = qwClusters < static_cast<uint64_t>(nPerChunk) ? static_cast<int>(qwClusters) : nPerChunk;
        const int nRead = ReadChain(pVolume, pBuffer.get(), &wCluster, nAsk);
        if (nRead != nAsk) return false;
        const uint64_t qwBytes = static_cast<uint64_t>(nRead) * cbCluster;
        const size_t cb = static_cast<size_t>(qwBytes < qwLeft ? qwBytes : qwLeft);
        if (!pfnSink(pBuffer.get(), cb)) return false;
        qwLeft -= cb;
    }
    return true;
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
