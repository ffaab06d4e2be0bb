#include "fat/fat_walker.h"

#include <cstdlib>
#include <cstring>
#include <memory>

#include "ondisk/fat_layout.h"
#include "ondisk/le.h"

namespace {

constexpr uint8_t LFN_FIRST_FLAG = 0x40;  // set on the run's first entry (the name's last part)
constexpr uint8_t LFN_SEQUENCE_MASK = static_cast<uint8_t>(~LFN_FIRST_FLAG);
constexpr int LFN_CHARS_PER_ENTRY = 13;
// Where the 13 UTF-16 characters of a long-name entry lie: 5 at byte 1,
// 6 at byte 14, 2 at byte 28.
constexpr size_t LFN_CHAR_OFFSETS[LFN_CHARS_PER_ENTRY] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
constexpr size_t CARRY_BYTES = FAT_MAX_LONG_NAME_ENTRIES * DIR_ENTRY_BYTES;
constexpr char16_t PATH_SEPARATOR = u'\\';

const uint8_t* EntryAt(const uint8_t* pEntries, int n) { return pEntries + static_cast<size_t>(n) * DIR_ENTRY_BYTES; }

bool IsLiveLongNameEntry(const uint8_t* pEntry) {
    const uint8_t b0 = pEntry[DIR_Name];
    return pEntry[DIR_Attr] == ATTR_LONG_NAME && b0 != DIR_END && b0 != DIR_DELETED;
}

// The run length a long-name entry announces, 1..20, or 0 when it starts
// no run (no first-entry flag, or a sequence number out of range).
int AnnouncedRunLength(const uint8_t* pEntry) {
    if (!IsLiveLongNameEntry(pEntry)) return 0;
    const uint8_t b0 = pEntry[DIR_Name];
    if ((b0 & LFN_FIRST_FLAG) == 0) return 0;
    const int n = b0 & LFN_SEQUENCE_MASK;
    return n >= 1 && n <= FAT_MAX_LONG_NAME_ENTRIES ? n : 0;
}

// True when the entry at nIndex starts a run that the end of the array cuts
// off: every entry from it to the end is a long-name entry of the run.
bool IsCutOffRun(const uint8_t* pEntries, int nIndex, int nEntries) {
    const int n = AnnouncedRunLength(EntryAt(pEntries, nIndex));
    if (n == 0 || nIndex + n < nEntries) return false;
    for (int j = nIndex; j < nEntries; ++j) {
        if (!IsLiveLongNameEntry(EntryAt(pEntries, j))) return false;
    }
    return true;
}

size_t PathLength(const char16_t* psz) {
    size_t n = 0;
    while (psz[n] != 0) ++n;
    return n;
}

// Appends "\" and the name (which may be null) to the path; false, with the
// path unchanged, when the result would not fit the path buffer.
bool AppendComponent(char16_t* pszPath, size_t cchPath, const char16_t* pszName) {
    const size_t cchName = pszName ? PathLength(pszName) : 0;
    if (cchPath + 1 + cchName + 1 > FAT_PATH_CHARS) return false;
    pszPath[cchPath] = PATH_SEPARATOR;
    if (cchName) memcpy(pszPath + cchPath + 1, pszName, cchName * sizeof(char16_t));
    pszPath[cchPath + 1 + cchName] = 0;
    return true;
}

char16_t FoldAscii(char16_t c) { return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - u'a' + u'A') : c; }

// The next component of a path: the text after the '\' at *pp up to the
// next '\' or the end. False when no '\' is left.
bool NextComponent(const char16_t** pp, const char16_t** ppStart, size_t* pcch) {
    const char16_t* p = *pp;
    while (*p != 0 && *p != PATH_SEPARATOR) ++p;
    if (*p == 0) return false;
    ++p;
    const char16_t* pStart = p;
    while (*p != 0 && *p != PATH_SEPARATOR) ++p;
    *ppStart = pStart;
    *pcch = static_cast<size_t>(p - pStart);
    *pp = p;
    return true;
}

// The state a walk keeps while it runs, set up by the outermost call: the
// folder clusters seen, so that a folder met twice ends the walk.
class WalkScope {
  public:
    explicit WalkScope(FatVolume* pVolume) : m_pVolume(pVolume), m_fOwner(pVolume->pWalkSeen == nullptr) {
        if (m_fOwner) {
            pVolume->pWalkSeen = static_cast<uint8_t*>(calloc((pVolume->dwClusterEnd + 7) / 8 + 1, 1));
            pVolume->wWalkDepth = 0;
        }
    }
    ~WalkScope() {
        if (m_fOwner) {
            free(m_pVolume->pWalkSeen);
            m_pVolume->pWalkSeen = nullptr;
            m_pVolume->wWalkDepth = 0;
        }
    }
    WalkScope(const WalkScope&) = delete;
    WalkScope& operator=(const WalkScope&) = delete;
    bool Ready() const { return m_pVolume->pWalkSeen != nullptr; }
    bool Nested() const { return !m_fOwner; }
    // Marks a folder cluster as seen; false when it was seen before.
    bool MarkSeen(uint32_t dwCluster) {
        uint8_t& b = m_pVolume->pWalkSeen[dwCluster / 8];
        const uint8_t bBit = static_cast<uint8_t>(1u << (dwCluster % 8));
        if (b & bBit) return false;
        b |= bBit;
        return true;
    }

  private:
    FatVolume* m_pVolume;
    bool m_fOwner;
};

// Depth of nested folder walks, kept in the volume while a walk runs.
class DepthGuard {
  public:
    explicit DepthGuard(FatVolume* pVolume) : m_pVolume(pVolume) { ++pVolume->wWalkDepth; }
    ~DepthGuard() { --m_pVolume->wWalkDepth; }
    DepthGuard(const DepthGuard&) = delete;
    DepthGuard& operator=(const DepthGuard&) = delete;

  private:
    FatVolume* m_pVolume;
};

int WalkChain(FatVolume* pVolume, char16_t* pszPath, uint16_t wFirstCluster, void* pUser, DirVisitor pfnVisitor,
              WalkScope& scope) {
    const uint32_t cbCluster = pVolume->dwBytesPerCluster;
    std::unique_ptr<uint8_t[]> pBuffer(new (std::nothrow) uint8_t[cbCluster + CARRY_BYTES]);
    std::unique_ptr<uint8_t[]> pCarry(new (std::nothrow) uint8_t[CARRY_BYTES]);
    if (!pBuffer || !pCarry) return FatFailure(pVolume, IO_NO_MEMORY);
    memset(pBuffer.get(), 0, cbCluster + CARRY_BYTES);
    memset(pCarry.get(), 0, CARRY_BYTES);

    uint32_t c = wFirstCluster;
    for (;;) {
        // Every folder cluster belongs to one folder once: a second visit is
        // a loop in the chain or a folder shared with another.
        if (!IsDataCluster(pVolume, c) || !scope.MarkSeen(c)) return FatFailure(pVolume, IO_DAMAGED);
        int k = 0;
        while (k < FAT_MAX_LONG_NAME_ENTRIES && pCarry[static_cast<size_t>(k) * DIR_ENTRY_BYTES] != DIR_END) ++k;
        memcpy(pBuffer.get(), pCarry.get(), static_cast<size_t>(k) * DIR_ENTRY_BYTES);
        pVolume->wWalkCluster = static_cast<uint16_t>(c);
        pVolume->wWalkCarried = static_cast<uint16_t>(k);
        const int nRead =
            ReadCluster(pVolume, static_cast<uint16_t>(c), pBuffer.get() + k * DIR_ENTRY_BYTES, cbCluster);
        if (nRead != IO_OK) return nRead;
        const int nResult = WalkEntries(pVolume, pszPath, pBuffer.get(), k + pVolume->wEntriesPerCluster, pUser,
                                        pCarry.get(), pfnVisitor);
        memset(pBuffer.get(), 0, cbCluster + CARRY_BYTES);
        if (nResult < 0) return nResult;
        if (nResult == WALK_END_OF_DIR) return 0;
        if (nResult == WALK_STOPPED) return WALK_STOPPED;
        const uint16_t wNext = FatEntry(pVolume, c);
        if (wNext >= FAT_EOC_MIN) return 0;
        c = wNext;
    }
}

}  // namespace

bool IsItemEntry(const uint8_t* pEntry) {
    const uint8_t b0 = pEntry[DIR_Name];
    const uint8_t bAttr = pEntry[DIR_Attr];
    return b0 != DIR_END && b0 != DIR_DELETED && b0 != DIR_DOT && bAttr != ATTR_LONG_NAME &&
           bAttr != ATTR_LABEL_ARCHIVE;
}

void FormatShortName(char* pszText, const uint8_t* pEntry) {
    size_t n = 0;
    for (size_t i = 0; i < DIR_NAME_BASE_BYTES && pEntry[i] != 0; ++i) pszText[n++] = static_cast<char>(pEntry[i]);
    while (n > 0 && pszText[n - 1] == ' ') --n;
    if (pEntry[DIR_NAME_EXT] != ' ') {
        pszText[n++] = '.';
        for (size_t i = 0; i < DIR_NAME_EXT_BYTES && pEntry[DIR_NAME_EXT + i] != 0; ++i) {
            pszText[n++] = static_cast<char>(pEntry[DIR_NAME_EXT + i]);
        }
        while (n > 0 && pszText[n - 1] == ' ') --n;
    }
    pszText[n] = 0;
}

int LongNameRunLength(const uint8_t* pEntries, int nIndex, int nEntries) {
    const int n = AnnouncedRunLength(EntryAt(pEntries, nIndex));
    if (n == 0 || nIndex + n >= nEntries) return 0;
    for (int j = nIndex + 1; j < nIndex + n; ++j) {
        if (!IsLiveLongNameEntry(EntryAt(pEntries, j))) return 0;
    }
    return IsItemEntry(EntryAt(pEntries, nIndex + n)) ? n : 0;
}

char16_t* GetEntryName(const uint8_t* pEntries, int nIndex, int nEntries, char16_t* pszName, int* pnRun) {
    *pnRun = 0;
    const uint8_t* pEntry = EntryAt(pEntries, nIndex);
    // The end and deleted marks first: 0xE5 carries the first-entry flag of a
    // long-name run, and a deleted run is no name.
    const uint8_t b0 = pEntry[DIR_Name];
    if (b0 == DIR_DOT || b0 == DIR_END || b0 == DIR_DELETED) return nullptr;
    if (pEntry[DIR_Attr] == ATTR_LONG_NAME) {
        const int n = LongNameRunLength(pEntries, nIndex, nEntries);
        if (n == 0) return nullptr;
        memset(pszName, 0, (static_cast<size_t>(LFN_CHARS_PER_ENTRY) * n + 1) * sizeof(char16_t));
        for (int j = 0; j < n; ++j) {
            const uint8_t* pPart = EntryAt(pEntries, nIndex + j);
            char16_t* pOut = pszName + static_cast<size_t>(LFN_CHARS_PER_ENTRY) * (n - 1 - j);
            for (int k = 0; k < LFN_CHARS_PER_ENTRY; ++k) pOut[k] = LeGet16(pPart, LFN_CHAR_OFFSETS[k]);
        }
        *pnRun = n;
        return pszName;
    }
    if (pEntry[DIR_Attr] == ATTR_LABEL_ARCHIVE) return nullptr;
    char szShort[FAT_SHORT_NAME_BYTES];
    FormatShortName(szShort, pEntry);
    // The 8.3 bytes widen one to one: ASCII stays ASCII.
    size_t i = 0;
    for (; szShort[i] != 0; ++i) pszName[i] = static_cast<unsigned char>(szShort[i]);
    pszName[i] = 0;
    return pszName;
}

int WalkEntries(FatVolume* pVolume, char16_t* pszPath, uint8_t* pEntries, int nEntries, void* pUser, uint8_t* pCarry,
                DirVisitor pfnVisitor) {
    const size_t cchPath = PathLength(pszPath);
    if (pCarry) memset(pCarry, 0, CARRY_BYTES);
    bool fCarrying = false;
    int nCarried = 0;
    char16_t szName[FAT_NAME_CHARS];

    for (int i = 0; i < nEntries; ++i) {
        const uint8_t* pEntry = EntryAt(pEntries, i);
        const uint8_t b0 = pEntry[DIR_Name];
        const uint8_t bAttr = pEntry[DIR_Attr];
        int nResult = 0;
        if (b0 == DIR_END || b0 == DIR_DOT || b0 == DIR_DELETED || bAttr == ATTR_LABEL_ARCHIVE) {
            nResult = pfnVisitor(pVolume, pszPath, pUser, pEntries, i, 0);
        } else {
            if (bAttr == ATTR_LONG_NAME && !fCarrying && IsCutOffRun(pEntries, i, nEntries)) fCarrying = true;
            if (fCarrying) {
                // The run's short entry lies in the next cluster: the entries
                // travel there and are visited with it.
                if (pCarry && nCarried < FAT_MAX_LONG_NAME_ENTRIES) {
                    memcpy(pCarry + static_cast<size_t>(nCarried) * DIR_ENTRY_BYTES, pEntry, DIR_ENTRY_BYTES);
                    ++nCarried;
                }
                continue;
            }
            int nRun = 0;
            const char16_t* pszName = GetEntryName(pEntries, i, nEntries, szName, &nRun);
            // A path that does not fit is never cut: a cut path could name
            // another item.
            if (!AppendComponent(pszPath, cchPath, pszName)) return FatFailure(pVolume, IO_TOO_DEEP);
            nResult = pfnVisitor(pVolume, pszPath, pUser, pEntries, i, nRun);
            pszPath[cchPath] = 0;
            i += nRun;
        }
        if (nResult < 0) return nResult;
        if (nResult == VISIT_STOP) return WALK_STOPPED;
        if (EntryAt(pEntries, i)[DIR_Name] == DIR_END) return WALK_END_OF_DIR;
    }
    return WALK_EXHAUSTED;
}

int WalkDirectory(FatVolume* pVolume, char16_t* pszPath, uint16_t wFirstCluster, void* pUser, DirVisitor pfnVisitor) {
    WalkScope scope(pVolume);
    if (!scope.Ready()) return FatFailure(pVolume, IO_NO_MEMORY);
    if (wFirstCluster == 0 && !scope.Nested()) {
        if (pVolume->pRootDir == nullptr) return FatFailure(pVolume, IO_NO_MEMORY);
        pVolume->wWalkCluster = 0;
        pVolume->wWalkCarried = 0;
        return WalkEntries(pVolume, pszPath, pVolume->pRootDir, pVolume->wRootEntries, pUser, nullptr, pfnVisitor);
    }
    // Inside a walk a folder never leads back to the root, and nesting is
    // bounded, so a damaged volume cannot recurse without end.
    if (wFirstCluster < FAT_FIRST_CLUSTER) return FatFailure(pVolume, IO_DAMAGED);
    if (pVolume->wWalkDepth >= FAT_MAX_FOLDER_DEPTH) return FatFailure(pVolume, IO_TOO_DEEP);
    DepthGuard depth(pVolume);
    const size_t cchPath = PathLength(pszPath);
    const uint16_t wOuterCluster = pVolume->wWalkCluster;
    const uint16_t wOuterCarried = pVolume->wWalkCarried;
    const int nResult = WalkChain(pVolume, pszPath, wFirstCluster, pUser, pfnVisitor, scope);
    // The walk that called us goes on with its own entries.
    pVolume->wWalkCluster = wOuterCluster;
    pVolume->wWalkCarried = wOuterCarried;
    pszPath[cchPath] = 0;
    return nResult;
}

int VisitedEntryLocation(const FatVolume* pVolume, int nIndex, uint32_t* pdwSector, uint32_t* pdwOffset) {
    if (pVolume->pWalkSeen == nullptr || nIndex < pVolume->wWalkCarried) return -1;
    const uint32_t dwByte = static_cast<uint32_t>(nIndex - pVolume->wWalkCarried) * DIR_ENTRY_BYTES;
    const uint32_t dwFirst =
        pVolume->wWalkCluster == 0 ? pVolume->wRootStart : ClusterToSector(pVolume, pVolume->wWalkCluster);
    *pdwSector = dwFirst + dwByte / pVolume->wBytesPerSector;
    *pdwOffset = dwByte % pVolume->wBytesPerSector;
    return 0;
}

int ComparePath(const char16_t* pszTarget, const char16_t* pszVisited) {
    const char16_t* pTarget = pszTarget;
    const char16_t* pVisited = pszVisited;
    for (;;) {
        const char16_t* pT = nullptr;
        const char16_t* pV = nullptr;
        size_t cchT = 0, cchV = 0;
        const bool fTarget = NextComponent(&pTarget, &pT, &cchT);
        const bool fVisited = NextComponent(&pVisited, &pV, &cchV);
        if (!fTarget && !fVisited) return PATH_SAME;
        if (!fVisited) return PATH_ABOVE;
        if (!fTarget) return PATH_BELOW;
        if (cchT != cchV) return PATH_UNRELATED;
        for (size_t i = 0; i < cchT; ++i) {
            if (FoldAscii(pT[i]) != FoldAscii(pV[i])) return PATH_UNRELATED;
        }
    }
}

bool NamesEqualNoCase(const char16_t* pszA, const char16_t* pszB) {
    size_t i = 0;
    for (; pszA[i] != 0 && pszB[i] != 0; ++i) {
        if (FoldAscii(pszA[i]) != FoldAscii(pszB[i])) return false;
    }
    return pszA[i] == pszB[i];
}

namespace {

struct RootFileSearch {
    const char16_t* pszPath;  // "\NAME"
    uint8_t* pFound;
};

int RootFileVisitor(FatVolume*, char16_t* pszPath, void* pUser, uint8_t* pEntries, int nIndex, int nRun) {
    auto* pSearch = static_cast<RootFileSearch*>(pUser);
    uint8_t* pShort = pEntries + static_cast<size_t>(nIndex + nRun) * DIR_ENTRY_BYTES;
    if (!IsItemEntry(pShort) || (pShort[DIR_Attr] & (ATTR_DIRECTORY | ATTR_VOLUME_ID)) != 0) return VISIT_CONTINUE;
    if (!NamesEqualNoCase(pszPath, pSearch->pszPath)) return VISIT_CONTINUE;
    pSearch->pFound = pShort;
    return VISIT_STOP;
}

}  // namespace

uint8_t* FindRootFile(FatVolume* pVolume, const char16_t* pszName) {
    if (pVolume->pRootDir == nullptr) return nullptr;
    char16_t szTarget[FAT_NAME_CHARS + 1] = {PATH_SEPARATOR};
    const size_t cchName = PathLength(pszName);
    if (cchName + 2 > sizeof(szTarget) / sizeof(szTarget[0])) return nullptr;
    memcpy(szTarget + 1, pszName, cchName * sizeof(char16_t));
    RootFileSearch search{szTarget, nullptr};
    char16_t szPath[FAT_PATH_CHARS] = {0};
    (void)WalkEntries(pVolume, szPath, pVolume->pRootDir, pVolume->wRootEntries, &search, nullptr, RootFileVisitor);
    return search.pFound;
}
