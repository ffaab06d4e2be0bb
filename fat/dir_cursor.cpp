#include "fat/dir_cursor.h"

#include <cstring>
#include <new>
#include <utility>

#include "ondisk/fat_layout.h"

namespace {

constexpr char16_t PATH_SEPARATOR = u'\\';

uint8_t* EntryAt(uint8_t* pEntries, int n) { return pEntries + static_cast<size_t>(n) * DIR_ENTRY_BYTES; }

size_t PathLength(const char16_t* psz) {
    size_t n = 0;
    while (psz[n] != 0) ++n;
    return n;
}

// Entries waiting in a carry-over buffer: up to the first end mark, at
// most 20.
int CarriedCount(const uint8_t* pCarry) {
    int k = 0;
    while (k < FAT_MAX_LONG_NAME_ENTRIES && pCarry[static_cast<size_t>(k) * DIR_ENTRY_BYTES] != DIR_END) ++k;
    return k;
}

}  // namespace

bool NextEntryVisit(EntryScan* pScan, uint8_t* pEntries, int nEntries, uint8_t* pCarry, char16_t* pszName,
                    DirVisit* pVisit) {
    if (pScan->fEnded) return false;
    for (int i = pScan->nNext; i < nEntries; ++i) {
        uint8_t* pEntry = EntryAt(pEntries, i);
        const DirSlotKind slot = ClassifyDirSlot(pEntry);
        if (slot == SLOT_END || slot == SLOT_DOT || slot == SLOT_DELETED || slot == SLOT_LABEL_ARCHIVE) {
            *pVisit = DirVisit{pEntries, i, 0, false, nullptr};
            pScan->nNext = i + 1;
            pScan->fEnded = slot == SLOT_END;
            return true;
        }
        if (slot == SLOT_LONG_NAME && !pScan->fCarrying && IsCutOffRun(pEntries, i, nEntries)) pScan->fCarrying = true;
        if (pScan->fCarrying) {
            // The run's short entry lies in the next cluster: the entries
            // travel there and are visited with it.
            if (pCarry && pScan->nCarried < FAT_MAX_LONG_NAME_ENTRIES) {
                memcpy(pCarry + static_cast<size_t>(pScan->nCarried) * DIR_ENTRY_BYTES, pEntry, DIR_ENTRY_BYTES);
                ++pScan->nCarried;
            }
            continue;
        }
        int nRun = 0;
        const char16_t* pszFound = GetEntryName(pEntries, i, nEntries, pszName, &nRun);
        *pVisit = DirVisit{pEntries, i, nRun, true, pszFound};
        pScan->nNext = i + nRun + 1;
        return true;
    }
    pScan->nNext = nEntries;
    return false;
}

bool AppendVisitPath(char16_t* pszPath, size_t cchPath, const DirVisit& visit) {
    const size_t cchName = visit.pszName ? PathLength(visit.pszName) : 0;
    if (cchPath + 1 + cchName + 1 > FAT_PATH_CHARS) return false;
    pszPath[cchPath] = PATH_SEPARATOR;
    if (cchName) memcpy(pszPath + cchPath + 1, visit.pszName, cchName * sizeof(char16_t));
    pszPath[cchPath + 1 + cchName] = 0;
    return true;
}

// One folder on the path and where it stands. What most folders never
// need (carried entries) is allocated only when they do, so that a deep
// path stays small: a few dozen bytes a folder.
struct DirCursor::Level {
    uint16_t wFirst = 0;    // its first cluster; 0 for the root directory
    uint16_t wCluster = 0;  // the cluster its entries come from (0 in the root)
    int nCarriedIn = 0;     // long-name entries carried in front of that cluster
    bool fDone = false;     // no entries left
    bool fEndMark = false;  // ... because its end mark was visited
    bool fStale = false;    // the buffer holds another folder's entries: read the cluster again
    size_t cchPath = 0;     // the length of its path
    EntryScan scan;
    std::unique_ptr<uint8_t[]> pCarriedIn;  // the nCarriedIn entries, to read the cluster again behind them
    std::unique_ptr<uint8_t[]> pCarryOut;   // its run being carried out, while a folder inside it is walked
};

DirCursor::DirCursor() = default;
DirCursor::~DirCursor() = default;

int DirCursor::Open(FatVolume* pVolume, char16_t* pszPath) {
    m_pVolume = pVolume;
    m_pszPath = pszPath;
    m_nLevels = m_nChainLevels = 0;
    if (!m_seen.Allocate(pVolume->dwClusterEnd)) return IO_NO_MEMORY;
    m_pCarryOut.reset(new (std::nothrow) uint8_t[FAT_CARRY_BYTES]());
    if (!m_pCarryOut) return IO_NO_MEMORY;
    m_pBuffer.reset(new (std::nothrow) uint8_t[FAT_CARRY_BYTES + pVolume->dwBytesPerCluster]());
    return m_pBuffer ? IO_OK : IO_NO_MEMORY;
}

DirCursor::Level* DirCursor::Top() const { return m_nLevels == 0 ? nullptr : &m_pLevels[m_nLevels - 1]; }

uint8_t* DirCursor::LevelBuffer(Level& level) const {
    return level.wFirst == 0 ? m_pVolume->pRootDir : m_pBuffer.get();
}

// A fresh level on top of the stack, the path as it stands now.
int DirCursor::Push() {
    if (m_nLevels == m_nCapacity) {
        // Room for the root and every folder the depth limit allows, no more.
        constexpr int MAX_LEVELS = FAT_MAX_FOLDER_DEPTH + 1;
        int nCapacity = m_nCapacity == 0 ? 16 : 2 * m_nCapacity;
        if (nCapacity > MAX_LEVELS) nCapacity = MAX_LEVELS;
        if (nCapacity <= m_nLevels) return IO_TOO_DEEP;
        std::unique_ptr<Level[]> pLevels(new (std::nothrow) Level[nCapacity]);
        if (!pLevels) return IO_NO_MEMORY;
        for (int i = 0; i < m_nLevels; ++i) pLevels[i] = std::move(m_pLevels[i]);
        m_pLevels = std::move(pLevels);
        m_nCapacity = nCapacity;
    }
    Level& level = m_pLevels[m_nLevels++];
    level = Level{};
    level.cchPath = PathLength(m_pszPath);
    return IO_OK;
}

int DirCursor::EnterRoot() {
    if (m_pVolume->pRootDir == nullptr) return IO_NO_MEMORY;
    return Push();
}

int DirCursor::Enter(uint16_t wFirst) {
    // A folder never leads back to the root, and nesting is bounded, so a
    // damaged volume cannot make the walk go on without end.
    if (wFirst < FAT_FIRST_CLUSTER) return IO_DAMAGED;
    if (m_nChainLevels >= FAT_MAX_FOLDER_DEPTH) return IO_TOO_DEEP;
    if (Level* pParent = Top(); pParent && pParent->scan.nCarried > 0) {
        // The folder below is carrying a run out of its cluster (a walk may
        // descend from an entry met while it does): it keeps it meanwhile.
        pParent->pCarryOut.reset(new (std::nothrow) uint8_t[FAT_CARRY_BYTES]);
        if (!pParent->pCarryOut) return IO_NO_MEMORY;
        memcpy(pParent->pCarryOut.get(), m_pCarryOut.get(), FAT_CARRY_BYTES);
    }
    const int nPushed = Push();
    if (nPushed != IO_OK) return nPushed;
    Level& level = *Top();
    // The folder below gives up the buffer: it reads its cluster again
    // when the walk comes back to it.
    if (m_nLevels >= 2 && m_pLevels[m_nLevels - 2].wFirst != 0) m_pLevels[m_nLevels - 2].fStale = true;
    level.wFirst = wFirst;
    ++m_nChainLevels;
    const int nLoaded = LoadCluster(level, wFirst);
    if (nLoaded != IO_OK) Leave();
    return nLoaded;
}

// Reads cluster dwCluster of the level's chain behind the entries carried
// into it, and starts its scan.
int DirCursor::LoadCluster(Level& level, uint32_t dwCluster) {
    // Every folder cluster belongs to one folder once: a second visit is a
    // loop in the chain or a folder shared with another.
    if (!IsDataCluster(m_pVolume, dwCluster) || !m_seen.TestAndSet(dwCluster)) return IO_DAMAGED;
    uint8_t* pBuffer = LevelBuffer(level);
    if (level.nCarriedIn > 0)
        memcpy(pBuffer, level.pCarriedIn.get(), static_cast<size_t>(level.nCarriedIn) * DIR_ENTRY_BYTES);
    level.wCluster = static_cast<uint16_t>(dwCluster);
    level.scan = EntryScan{};
    memset(m_pCarryOut.get(), 0, FAT_CARRY_BYTES);
    return ReadCluster(m_pVolume, level.wCluster, pBuffer + static_cast<size_t>(level.nCarriedIn) * DIR_ENTRY_BYTES,
                       m_pVolume->dwBytesPerCluster);
}

// The level's cluster is done: the next one of its chain, with the run cut
// off at the end of this one carried in front, or the folder's end.
int DirCursor::NextCluster(Level& level) {
    const uint16_t wNext = FatEntry(m_pVolume, level.wCluster);
    if (wNext >= FAT_EOC_MIN) {
        level.fDone = true;
        return DIR_DONE;
    }
    level.nCarriedIn = CarriedCount(m_pCarryOut.get());
    level.pCarriedIn.reset();
    if (level.nCarriedIn > 0) {
        const size_t cb = static_cast<size_t>(level.nCarriedIn) * DIR_ENTRY_BYTES;
        level.pCarriedIn.reset(new (std::nothrow) uint8_t[cb]);
        if (!level.pCarriedIn) return IO_NO_MEMORY;
        memcpy(level.pCarriedIn.get(), m_pCarryOut.get(), cb);
    }
    const int nLoaded = LoadCluster(level, wNext);
    return nLoaded == IO_OK ? DIR_VISIT : nLoaded;
}

int DirCursor::Next(DirVisit* pVisit) {
    Level* pLevel = Top();
    if (pLevel == nullptr) return DIR_DONE;
    const int nReloaded = Reload();
    if (nReloaded != IO_OK) return nReloaded;
    m_pszPath[pLevel->cchPath] = 0;
    while (!pLevel->fDone) {
        const bool fRoot = pLevel->wFirst == 0;
        const int nEntries = fRoot ? m_pVolume->wRootEntries : pLevel->nCarriedIn + m_pVolume->wEntriesPerCluster;
        if (NextEntryVisit(&pLevel->scan, LevelBuffer(*pLevel), nEntries, fRoot ? nullptr : m_pCarryOut.get(), m_szName,
                           pVisit)) {
            // A path that does not fit is never cut: a cut path could name
            // another item.
            if (pVisit->fNamed && !AppendVisitPath(m_pszPath, pLevel->cchPath, *pVisit)) return IO_TOO_DEEP;
            if (pLevel->scan.fEnded) pLevel->fDone = pLevel->fEndMark = true;
            return DIR_VISIT;
        }
        if (fRoot) {
            pLevel->fDone = true;
            break;
        }
        const int nNext = NextCluster(*pLevel);
        if (nNext < 0) return nNext;
    }
    return DIR_DONE;
}

void DirCursor::Leave() {
    Level* pLevel = Top();
    if (pLevel == nullptr) return;
    m_pszPath[pLevel->cchPath] = 0;
    if (pLevel->wFirst != 0) --m_nChainLevels;
    *pLevel = Level{};
    --m_nLevels;
    // The folder below goes on carrying what it carried, or nothing.
    memset(m_pCarryOut.get(), 0, FAT_CARRY_BYTES);
    if (Level* pParent = Top(); pParent && pParent->pCarryOut) {
        memcpy(m_pCarryOut.get(), pParent->pCarryOut.get(), FAT_CARRY_BYTES);
        pParent->pCarryOut.reset();
    }
}

int DirCursor::Reload() {
    Level* pLevel = Top();
    if (pLevel == nullptr || !pLevel->fStale) return IO_OK;
    uint8_t* pBuffer = LevelBuffer(*pLevel);
    if (pLevel->nCarriedIn > 0) {
        memcpy(pBuffer, pLevel->pCarriedIn.get(), static_cast<size_t>(pLevel->nCarriedIn) * DIR_ENTRY_BYTES);
    }
    const int nRead =
        ReadCluster(m_pVolume, pLevel->wCluster, pBuffer + static_cast<size_t>(pLevel->nCarriedIn) * DIR_ENTRY_BYTES,
                    m_pVolume->dwBytesPerCluster);
    if (nRead == IO_OK) pLevel->fStale = false;
    return nRead;
}

bool DirCursor::EndMarkMet() const {
    const Level* pLevel = Top();
    return pLevel != nullptr && pLevel->fEndMark;
}

int DirCursor::EntryLocation(int nIndex, uint32_t* pdwSector, uint32_t* pdwOffset) const {
    const Level* pLevel = Top();
    if (pLevel == nullptr || nIndex < pLevel->nCarriedIn) return -1;
    const uint32_t dwByte = static_cast<uint32_t>(nIndex - pLevel->nCarriedIn) * DIR_ENTRY_BYTES;
    const uint32_t dwFirst = pLevel->wFirst == 0 ? m_pVolume->wRootStart : ClusterToSector(m_pVolume, pLevel->wCluster);
    *pdwSector = dwFirst + dwByte / m_pVolume->wBytesPerSector;
    *pdwOffset = dwByte % m_pVolume->wBytesPerSector;
    return 0;
}
