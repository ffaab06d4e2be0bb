#include "fat/fat_walker.h"

#include <cstring>

#include "fat/dir_cursor.h"
#include "ondisk/fat_layout.h"
#include "ondisk/le.h"

namespace {

constexpr char16_t PATH_SEPARATOR = u'\\';

size_t PathLength(const char16_t* psz) {
    size_t n = 0;
    while (psz[n] != 0) ++n;
    return n;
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

// A WalkDirectory in progress on this thread. A visitor descends by
// calling WalkDirectory again with the path buffer it was given: that call
// joins the walk it is made from (same volume, same path buffer), whose
// cursor holds the clusters met and the folders on the path, so that a
// folder met twice or nesting past the limit ends the whole walk. A walk
// with another path buffer is a walk of its own.
struct ActiveWalk {
    const FatVolume* pVolume;
    const char16_t* pszPath;
    DirCursor* pCursor;
    ActiveWalk* pOuter;
};

thread_local ActiveWalk* t_pInnermostWalk = nullptr;

ActiveWalk* FindWalk(const FatVolume* pVolume, const char16_t* pszPath) {
    for (ActiveWalk* p = t_pInnermostWalk; p != nullptr; p = p->pOuter) {
        if (p->pVolume == pVolume && (pszPath == nullptr || p->pszPath == pszPath)) return p;
    }
    return nullptr;
}

class WalkRegistration {
  public:
    WalkRegistration(FatVolume* pVolume, char16_t* pszPath, DirCursor* pCursor)
        : m_walk{pVolume, pszPath, pCursor, t_pInnermostWalk} {
        t_pInnermostWalk = &m_walk;
    }
    ~WalkRegistration() { t_pInnermostWalk = m_walk.pOuter; }
    WalkRegistration(const WalkRegistration&) = delete;
    WalkRegistration& operator=(const WalkRegistration&) = delete;

  private:
    ActiveWalk m_walk;
};

// The visits of the folder on top of the cursor, each given to the
// visitor: WALK_EXHAUSTED, WALK_END_OF_DIR, WALK_STOPPED or a negative code.
int VisitFolder(DirCursor& cursor, FatVolume* pVolume, char16_t* pszPath, void* pUser, DirVisitor pfnVisitor) {
    for (;;) {
        DirVisit visit;
        const int nNext = cursor.Next(&visit);
        if (nNext < 0) return nNext;
        if (nNext == DIR_DONE) return cursor.EndMarkMet() ? WALK_END_OF_DIR : WALK_EXHAUSTED;
        const int nResult = pfnVisitor(pVolume, pszPath, pUser, visit.pEntries, visit.nIndex, visit.nRun);
        if (nResult < 0) return nResult;
        if (nResult == VISIT_STOP) return WALK_STOPPED;
    }
}

// Walks the folder at wFirstCluster on the walk's cursor, and comes back
// to the folder the visitor was given, its entries in place again.
int WalkFolder(DirCursor& cursor, FatVolume* pVolume, char16_t* pszPath, uint16_t wFirstCluster, void* pUser,
               DirVisitor pfnVisitor) {
    const size_t cchPath = PathLength(pszPath);
    int nResult = cursor.Enter(wFirstCluster);
    if (nResult == IO_OK) {
        nResult = VisitFolder(cursor, pVolume, pszPath, pUser, pfnVisitor);
        cursor.Leave();
        if (nResult >= 0) {
            const int nReloaded = cursor.Reload();
            nResult = nReloaded != IO_OK ? nReloaded : nResult == WALK_STOPPED ? WALK_STOPPED : 0;
        }
    }
    // The walk that called us goes on with its own entries.
    pszPath[cchPath] = 0;
    return nResult;
}

}  // namespace

int WalkEntries(FatVolume* pVolume, char16_t* pszPath, uint8_t* pEntries, int nEntries, void* pUser, uint8_t* pCarry,
                DirVisitor pfnVisitor) {
    const size_t cchPath = PathLength(pszPath);
    if (pCarry) memset(pCarry, 0, FAT_CARRY_BYTES);
    EntryScan scan;
    char16_t szName[FAT_NAME_CHARS];
    DirVisit visit;
    while (NextEntryVisit(&scan, pEntries, nEntries, pCarry, szName, &visit)) {
        // A path that does not fit is never cut: a cut path could name
        // another item.
        if (visit.fNamed && !AppendVisitPath(pszPath, cchPath, visit)) return IO_TOO_DEEP;
        const int nResult = pfnVisitor(pVolume, pszPath, pUser, pEntries, visit.nIndex, visit.nRun);
        pszPath[cchPath] = 0;
        if (nResult < 0) return nResult;
        if (nResult == VISIT_STOP) return WALK_STOPPED;
        if (scan.fEnded) return WALK_END_OF_DIR;
    }
    return WALK_EXHAUSTED;
}

int WalkDirectory(FatVolume* pVolume, char16_t* pszPath, uint16_t wFirstCluster, void* pUser, DirVisitor pfnVisitor) {
    if (ActiveWalk* pWalk = FindWalk(pVolume, pszPath)) {
        return WalkFolder(*pWalk->pCursor, pVolume, pszPath, wFirstCluster, pUser, pfnVisitor);
    }
    DirCursor cursor;
    const int nOpened = cursor.Open(pVolume, pszPath);
    if (nOpened != IO_OK) return nOpened;
    WalkRegistration registration(pVolume, pszPath, &cursor);
    if (wFirstCluster != 0) return WalkFolder(cursor, pVolume, pszPath, wFirstCluster, pUser, pfnVisitor);
    const int nEntered = cursor.EnterRoot();
    if (nEntered != IO_OK) return nEntered;
    const int nResult = VisitFolder(cursor, pVolume, pszPath, pUser, pfnVisitor);
    cursor.Leave();
    return nResult;
}

int VisitedEntryLocation(const FatVolume* pVolume, int nIndex, uint32_t* pdwSector, uint32_t* pdwOffset) {
    const ActiveWalk* pWalk = FindWalk(pVolume, nullptr);
    return pWalk ? pWalk->pCursor->EntryLocation(nIndex, pdwSector, pdwOffset) : -1;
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
