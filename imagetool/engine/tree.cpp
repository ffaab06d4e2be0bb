/*
 * Lists, finds and reads the files of a FAT volume. WalkTree and FindEntry both drive a DirCursor,
 * which is opened on a path buffer; FillEntry turns each of its visits into a TreeEntry that owns
 * its data. Beside the cursor each keeps a stack of the folders entered, and the two must grow and
 * shrink together, since the stack supplies the parent path and tells when the start folder is
 * done. File contents take another path: ReadFileData has ForEachRun follow the FAT and reads each
 * run of clusters into one buffer for the caller's sink.
 */
#include "imagetool/engine/tree.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "fat/dir_cursor.h"
#include "fat/fat_walker.h"
#include "ondisk/dir_entry.h"
#include "ondisk/le.h"
#include "workstation/text.h"
#include "workstation/page_buffer.h"

uint32_t TreeEntry::Size() const { return LeGet32(entry, DIR_FileSize); }
uint16_t TreeEntry::FirstCluster() const { return LeGet16(entry, DIR_FstClusLO); }

std::u16string NormalizeImagePath(const std::string& strPath) {
    std::u16string wstrIn = ws::Utf8ToUtf16(strPath);
    std::u16string wstrOut;
    std::u16string wstrPart;
    // Puts the separator before a component and skips empty ones, so "//Windows/Fonts/" becomes
    // "\Windows\Fonts" and "/" becomes "".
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
    // The last component may have no separator after it to flush it.
    flush();
    return wstrOut;
}

namespace {

// The short entry of a visit when it is an item a listing shows: any item
// (ondisk/dir_entry.h) but a volume label.
const uint8_t* ListedEntry(const uint8_t* pEntries, int nIndex, int nRun) {
    // The short entry follows its nRun long-name entries: a visit at index 5 with a run of 2 has
    // it at entry 7.
    const uint8_t* pEntry = pEntries + static_cast<size_t>(nIndex + nRun) * DIR_ENTRY_BYTES;
    if (!IsItemEntry(pEntry) || IsLabelKind(ClassifyItemEntry(pEntry))) return nullptr;
    return pEntry;
}

// An 8.3 name as Windows NT and mtools show it: the base and the extension
// in lower case where the entry's case flags say so.
std::u16string ShortNameCase(const std::u16string& wstrName, uint8_t bFlags) {
    std::u16string w = wstrName;
    const size_t nDot = w.find(u'.');
    for (size_t i = 0; i < w.size(); ++i) {
        // A name without a dot is all base. With only the extension flag set, "README.TXT" becomes
        // "README.txt".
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
    // The count ends at this item's short entry, so the name cannot be taken from entries after
    // it.
    const char16_t* pszName = GetEntryName(pEntries, nIndex, nIndex + nRun + 1, szName, &nNameRun);
    pItem->wstrName = pszName ? pszName : u"";
    // A run of 0 means the 8.3 name was used. The case flags apply only then; a long name already
    // carries its own case.
    if (nNameRun == 0) pItem->wstrName = ShortNameCase(pItem->wstrName, pEntry[DIR_NTRes]);
    pItem->strName = ws::Utf16ToUtf8(pItem->wstrName);
    // Built from the parent's path and this name rather than by converting wstrPath, where a
    // separator inside a name could not be told from a real one. The root's path is "", giving
    // "/NAME".
    pItem->strPath = strParent + "/" + pItem->strName;
    char szShort[FAT_SHORT_NAME_BYTES];
    FormatShortName(szShort, pEntry);
    pItem->strShortName = szShort;
    memcpy(pItem->entry, pEntry, DIR_ENTRY_BYTES);
    pItem->fFolder = (pEntry[DIR_Attr] & ATTR_DIRECTORY) != 0;
    int nDepth = 0;
    // Each level adds one backslash: "\Windows\File.txt" has depth 2.
    for (char16_t c : pItem->wstrPath) nDepth += c == u'\\';
    pItem->nDepth = nDepth;
}

// A walk of the tree through the directory cursor: one cluster for the
// whole tree (a folder's is read again on the way back up), and for each
// folder on the path where it stands and its item.
struct TreeWalk {
    FatVolume* pVolume = nullptr;
    TreeVisitor* pVisitor = nullptr;
    bool fRecursive = false;
    DirCursor cursor;
    // The cursor is opened on this buffer and FillEntry reads item paths from it, so it must live
    // as long as the cursor.
    char16_t szPath[FAT_PATH_CHARS] = {0};
    std::vector<TreeEntry> folders;  // the folders entered, the first one empty for the root
    // Set only when the visitor returned TREE_FAILED; WalkTree uses it to tell that failure from
    // one of the tree.
    bool fVisitorFailed = false;
};

// Enters a folder whose item the walk has: its path in szPath.
int EnterFolder(TreeWalk& w, TreeEntry&& folder) {
    const uint16_t wFirst = folder.FirstCluster();
    // A folder entry with a first cluster outside the data area ends the walk as damage before the
    // cursor is moved.
    if (!IsDataCluster(w.pVolume, wFirst)) return IO_DAMAGED;
    const int nEntered = w.cursor.Enter(wFirst);
    if (nEntered != IO_OK) return nEntered;
    // Pushed only once the cursor is inside, so a failed Enter leaves the stack matching the
    // cursor.
    w.folders.push_back(std::move(folder));
    return IO_OK;
}

// One item of the folder on top: handed to the visitor, and entered when
// the walk is recursive and the visitor goes on into it. TREE_WALKED to go
// on, TREE_STOPPED, or a negative code.
int VisitItem(TreeWalk& w, const DirVisit& visit) {
    // The item holds copies of the entry and names, so it can go on the folder stack after the
    // cursor has moved past this visit.
    TreeEntry item;
    FillEntry(w.szPath, w.folders.back().strPath, visit.pEntries, visit.nIndex, visit.nRun, &item);
    const TreeStep step = w.pVisitor->Item(item);
    if (step == TREE_STOP) return TREE_STOPPED;
    if (step == TREE_FAILED) return (w.fVisitorFailed = true), IO_ERROR;
    // Files, skipped folders and items of a flat walk end here; none of them is pushed, so none
    // gets a Leave call.
    if (step != TREE_CONTINUE || !item.fFolder || !w.fRecursive) return TREE_WALKED;
    return EnterFolder(w, std::move(item));
}

// Runs the walk to its end: TREE_WALKED, TREE_STOPPED, or a negative code
// (the visitor's failure, or the tree's).
int RunTreeWalk(TreeWalk& w) {
    for (;;) {
        DirVisit visit;
        const int nNext = w.cursor.Next(&visit);
        if (nNext < 0) return nNext;
        if (nNext == DIR_VISIT) {
            if (ListedEntry(visit.pEntries, visit.nIndex, visit.nRun) == nullptr) continue;
            const int nResult = VisitItem(w, visit);
            if (nResult != TREE_WALKED) return nResult;
            continue;
        }
        // The folder on top is done.
        if (w.folders.size() == 1) return TREE_WALKED;
        // Moved out first, because pop_back destroys the element and the visitor still needs it.
        // Stack and cursor are both back at the parent before the visitor is told. The start
        // folder gets no Leave call: the walk has returned by then.
        const TreeEntry done = std::move(w.folders.back());
        w.folders.pop_back();
        w.cursor.Leave();
        // TREE_SKIP has no effect here, as the folder is already done; it goes on like
        // TREE_CONTINUE.
        const TreeStep step = w.pVisitor->Leave(done);
        if (step == TREE_STOP) return TREE_STOPPED;
        if (step == TREE_FAILED) return (w.fVisitorFailed = true), IO_ERROR;
    }
}

}  // namespace

int WalkTree(FatVolume* pVolume, const TreeEntry* pFolder, bool fRecursive, TreeVisitor& visitor, bool* pfTreeFailed) {
    if (pfTreeFailed) *pfTreeFailed = false;
    TreeWalk w;
    w.pVolume = pVolume;
    w.pVisitor = &visitor;
    w.fRecursive = fRecursive;
    int nResult = w.cursor.Open(pVolume, w.szPath);
    if (nResult == IO_OK && pFolder) {
        // The path needs one more character for its terminator; a longer one would overrun szPath.
        if (pFolder->wstrPath.size() + 1 > FAT_PATH_CHARS) {
            nResult = IO_TOO_DEEP;
        } else {
            // The start folder's own path goes into the buffer before it is entered, so that the
            // items below it get full paths and not ones relative to it.
            std::copy(pFolder->wstrPath.begin(), pFolder->wstrPath.end(), w.szPath);
            w.szPath[pFolder->wstrPath.size()] = 0;
            nResult = EnterFolder(w, TreeEntry(*pFolder));
        }
    } else if (nResult == IO_OK) {
        nResult = w.cursor.EnterRoot();
        // The empty entry stands for the root: its empty strPath is the parent path of the top
        // items, and it makes the stack size 1 at the start level, which is how RunTreeWalk knows
        // the end.
        w.folders.emplace_back();
    }
    if (nResult == IO_OK) nResult = RunTreeWalk(w);
    if (nResult >= 0) return nResult;
    // The detailed code is folded into -1, so this flag is all the caller learns of the cause.
    if (pfTreeFailed) *pfTreeFailed = !w.fVisitorFailed;
    return -1;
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
    // A file counts as itself; WalkTree would try to enter it as a folder.
    if (pFolder && !pFolder->fFolder) return pFolder->Size();
    // A walk that fails part-way gives 0, not the sum so far. The sum is of sizes recorded in the
    // entries, not of clusters in use.
    return WalkTree(pVolume, pFolder, true, sizer) < 0 ? 0 : sizer.m_qwBytes;
}

// Appends without clearing *pEntries, and on failure the items met before it stay there.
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

std::vector<std::u16string> SplitPath(const std::u16string& wstrPath) {
    std::vector<std::u16string> parts;
    size_t nStart = 0;
    while (nStart < wstrPath.size()) {
        size_t nSep = wstrPath.find(u'\\', nStart);
        if (nSep == std::u16string::npos) nSep = wstrPath.size();
        // Skips empty parts, so the leading backslash gives none: "\Windows\Fonts" splits into
        // "Windows" and "Fonts".
        if (nSep > nStart) parts.push_back(wstrPath.substr(nStart, nSep - nStart));
        nStart = nSep + 1;
    }
    return parts;
}

// The item's long name or its 8.3 name equals the component.
bool NameMatches(const TreeEntry& item, const std::u16string& wstrComponent) {
    if (NamesEqualNoCase(item.wstrName.c_str(), wstrComponent.c_str())) return true;
    // The second try lets "PROGRA~1" find an item whose long name is "Program Files".
    const std::u16string wstrShort(item.strShortName.begin(), item.strShortName.end());
    return NamesEqualNoCase(wstrShort.c_str(), wstrComponent.c_str());
}

// Walks down the components from the root: a folder that matches is
// entered, and when it does not hold the rest, left again for another item
// of the same name that may follow.
int FindThroughCursor(DirCursor& cursor, char16_t* pszPath, const std::vector<std::u16string>& components,
                      TreeEntry* pEntry) {
    // One path for each folder entered, "" for the root. Its size gives the level: for "\A\B" size
    // 1 looks for "A" in the root, and size 2 looks for "B" inside it, the last component.
    std::vector<std::string> parents{std::string()};
    for (;;) {
        DirVisit visit;
        const int nNext = cursor.Next(&visit);
        if (nNext < 0) return nNext;
        if (nNext == DIR_DONE) {
            // Only when the root itself runs out is the item absent; a deeper folder running out
            // just resumes the search in its parent.
            if (parents.size() == 1) return ITEM_ABSENT;
            parents.pop_back();
            cursor.Leave();
            continue;
        }
        const uint8_t* pShort = ListedEntry(visit.pEntries, visit.nIndex, visit.nRun);
        if (pShort == nullptr) continue;
        const bool fLast = parents.size() == components.size();
        // A file cannot hold further components, so it is passed over before the costlier name
        // work.
        if (!fLast && !(pShort[DIR_Attr] & ATTR_DIRECTORY)) continue;
        TreeEntry item;
        FillEntry(pszPath, parents.back(), visit.pEntries, visit.nIndex, visit.nRun, &item);
        if (!NameMatches(item, components[parents.size() - 1])) continue;
        if (fLast) {
            *pEntry = std::move(item);
            return ITEM_FOUND;
        }
        const int nEntered = cursor.Enter(item.FirstCluster());
        if (nEntered != IO_OK) return nEntered;
        parents.push_back(item.strPath);
    }
}

}  // namespace

int FindEntry(FatVolume* pVolume, const std::u16string& wstrPath, TreeEntry* pEntry) {
    const std::vector<std::u16string> components = SplitPath(wstrPath);
    // The root has no entry of its own to return, so a path without components is absent.
    if (components.empty()) return ITEM_ABSENT;
    char16_t szPath[FAT_PATH_CHARS] = {0};
    DirCursor cursor;
    int nResult = cursor.Open(pVolume, szPath);
    if (nResult == IO_OK) nResult = cursor.EnterRoot();
    return nResult == IO_OK ? FindThroughCursor(cursor, szPath, components, pEntry) : nResult;
}

std::string ItemNameAt(const uint8_t* pEntries, int nEntries, int nEntry, int* pnShort) {
    // Starts at entry 0, because an item's extent is known only from its first long-name entry;
    // each step passes over a whole run and its short entry.
    for (int i = 0; i < nEntries && i <= nEntry;) {
        int nRun = 0;
        char16_t szName[FAT_NAME_CHARS];
        const char16_t* pszName = GetEntryName(pEntries, i, nEntries, szName, &nRun);
        // Earlier items ended before nEntry, so only the upper end needs a test. An item at 4 with
        // a run of 2 covers entries 4 to 6: asked for entry 5, it sets *pnShort to 6. When "" is
        // returned, *pnShort is left alone.
        if (pszName != nullptr && ListedEntry(pEntries, i, nRun) != nullptr && nEntry <= i + nRun) {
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
    // Each pass uses up at least one cluster, so the loop ends whatever the FAT holds.
    while (qwLeft != 0) {
        if (!IsDataCluster(pVolume, c)) return false;
        const uint32_t dwStart = c;
        uint32_t n = 1;
        // Joins neighbours until the chain jumps or the count is used up. For the chain 5, 6, 7,
        // 10, 11 and a count of 5, pfnRun gets (5, 3), then (10, 2).
        while (n < qwLeft) {
            const uint16_t wNext = FatEntry(pVolume, c);
            // c is 32 bits wide, so c + 1 does not wrap to 0 and match a free entry.
            if (wNext != c + 1 || !IsDataCluster(pVolume, wNext)) break;
            c = wNext;
            ++n;
        }
        if (!pfnRun(dwStart, n)) return false;
        qwLeft -= n;
        // Leaves before reading the entry of the last cluster wanted, so a chain that goes on
        // beyond the count is accepted.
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
    // At least one whole cluster, even where clusters are larger than FILE_READ_BYTES.
    const size_t cbBuffer = FILE_READ_BYTES > cbCluster ? FILE_READ_BYTES : cbCluster;
    ws::PageBuffer buffer;
    if (!buffer.Allocate(cbBuffer)) return false;
    uint8_t* const pBuffer = buffer.Data();
    // Rounded up: 5000 bytes in 4096-byte clusters need 2.
    const uint64_t qwClusters = (qwLeft + cbCluster - 1) / cbCluster;
    return ForEachRun(pVolume, entry.FirstCluster(), qwClusters, [&](uint32_t dwFirst, uint32_t dwCount) {
        uint64_t qwSector = ClusterToSector(pVolume, static_cast<uint16_t>(dwFirst));
        uint64_t qwRunBytes = static_cast<uint64_t>(dwCount) * cbCluster;
        while (qwRunBytes != 0 && qwLeft != 0) {
            // Bounded by the run and by what is left of the file, so the unused tail of the last
            // cluster is not handed on.
            const uint64_t qwWant = qwLeft < qwRunBytes ? qwLeft : qwRunBytes;
            const size_t cb = static_cast<size_t>(qwWant < cbBuffer ? qwWant : cbBuffer);
            // Reads whole sectors but passes on only cb bytes: with 512-byte sectors, a last piece
            // of 5000 bytes reads 10 sectors, 5120 bytes.
            const uint32_t dwSectors = static_cast<uint32_t>((cb + SECTOR_BYTES - 1) / SECTOR_BYTES);
            if (pVolume->pfnReadSectors(pVolume, static_cast<uint32_t>(qwSector), dwSectors, pBuffer,
                                        static_cast<uint32_t>(cbBuffer)) < 0) {
                return false;
            }
            // The buffer is used again by the next read, so the sink must use or copy the bytes
            // before it returns.
            if (!pfnSink(pBuffer, cb)) return false;
            qwSector += dwSectors;
            qwRunBytes -= cb < qwRunBytes ? cb : qwRunBytes;
            qwLeft -= cb;
        }
        return true;
    });
}

std::string FormatFatDate(uint16_t wDate) {
    char sz[32];
    // Seven bits of years since 1980, four of month, five of day: 0x5A21 gives 45, 1 and 1, so
    // "2025-01-01". A date of 0 prints as "1980-00-00".
    snprintf(sz, sizeof(sz), "%04u-%02u-%02u", 1980u + (wDate >> 9), (wDate >> 5) & 0x0Fu, wDate & 0x1Fu);
    return sz;
}

std::string FormatFatDateTime(uint16_t wDate, uint16_t wTime, int nHundredths) {
    char sz[48];
    // The time field counts in steps of two seconds; the hundredths supply the odd second. A field
    // of 10 with 150 hundredths gives 20 + 1 seconds and ".50".
    unsigned uSecond = (wTime & 0x1Fu) * 2;
    unsigned uHundredths = 0;
    // The default of -1 and a stored 0 both add nothing.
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
    // Each letter has a fixed place, so the columns line up: read-only with archive gives "-r--a".
    std::string str = "-----";
    if (bAttr & ATTR_DIRECTORY) str[0] = 'd';
    if (bAttr & ATTR_READ_ONLY) str[1] = 'r';
    if (bAttr & ATTR_HIDDEN) str[2] = 'h';
    if (bAttr & ATTR_SYSTEM) str[3] = 's';
    if (bAttr & ATTR_ARCHIVE) str[4] = 'a';
    return str;
}
