// The directory cursor: a walk of a folder tree whose state the caller
// owns. It hands out the entries of the folder on top of its stack one
// visit at a time, in the order the directory walker (fat/fat_walker.h)
// visits them, building each item's path and name; the caller descends by
// entering a folder and comes back by leaving it, so no walk needs the
// call stack or the volume record to hold its state.
//
// State: an explicit stack of the folders on the path (for each, where it
// stands: its cluster, the entry to go on from, the long-name entries
// carried into that cluster from the one before), one buffer of carried
// entries and one cluster for the folder on top, the clusters met (a folder
// met twice is damage) and the current entry's location. A folder's cluster
// is read again when the walk comes back to it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "fat/cluster_bitmap.h"
#include "fat/entry_names.h"
#include "fat/fat_volume.h"

// Steps through one array of directory entries as a walk visits them:
// every position up to and including the end mark, an item once with its
// whole long-name run, a run that the end of the array cuts off carried
// instead of visited.
struct EntryScan {
    int nNext = 0;           // the entry looked at next
    int nCarried = 0;        // long-name entries copied to the carry-over buffer
    bool fCarrying = false;  // a cut-off run was met: what follows is carried
    bool fEnded = false;     // the end mark was handed out
};

// One visit: the entry array, the index of the visited entry and its run
// length n (long-name entries at nIndex .. nIndex + n - 1, the short entry
// at nIndex + n), and whether it is named (the path gets "\" and the name,
// which may be null for a stray long-name entry) or not (end mark,
// deleted, dot, 0x28 entries: the path stays the folder's).
struct DirVisit {
    uint8_t* pEntries = nullptr;
    int nIndex = 0;
    int nRun = 0;
    bool fNamed = false;
    const char16_t* pszName = nullptr;
};

// The next visit of the array (nEntries entries at pEntries) from where
// the scan stands; long-name entries cut off by its end go to pCarry (room
// for 20 entries; may be null: they are skipped). pszName (FAT_NAME_CHARS)
// receives names. False when the array is done: its end reached, or its
// end mark handed out.
bool NextEntryVisit(EntryScan* pScan, uint8_t* pEntries, int nEntries, uint8_t* pCarry, char16_t* pszName,
                    DirVisit* pVisit);

// Appends "\" and the visit's name (none for a stray long-name entry) to a
// path of cchPath characters; false, with the path unchanged, when the
// result would not fit FAT_PATH_CHARS.
bool AppendVisitPath(char16_t* pszPath, size_t cchPath, const DirVisit& visit);

// Results of DirCursor::Next besides the failure codes.
constexpr int DIR_DONE = 0;   // the folder on top has no more entries
constexpr int DIR_VISIT = 1;  // *pVisit holds the next visit

class DirCursor {
  public:
    DirCursor();
    ~DirCursor();
    DirCursor(const DirCursor&) = delete;
    DirCursor& operator=(const DirCursor&) = delete;

    // Starts a walk of the volume with the caller's path buffer
    // (FAT_PATH_CHARS characters, holding the path of the folder entered
    // first; it is the cursor's until the walk ends). IO_NO_MEMORY when the
    // walk's memory cannot be had.
    int Open(FatVolume* pVolume, char16_t* pszPath);
    // Enters the root directory (its in-memory copy: nothing is read).
    // IO_NO_MEMORY when the volume has no root copy.
    int EnterRoot();
    // Enters the folder whose chain starts at wFirst, as the path buffer
    // names it now: reads its first cluster. IO_DAMAGED for a cluster
    // outside the volume or met before in this walk, IO_TOO_DEEP below 512
    // folders, IO_NO_MEMORY, or the read's code; the stack is then as before.
    int Enter(uint16_t wFirst);
    // The next visit of the folder on top, its path in the path buffer:
    // DIR_VISIT, DIR_DONE, or a negative code (a read's, IO_DAMAGED for a
    // chain that leaves the volume or meets a cluster twice, IO_TOO_DEEP for
    // a path that would not fit).
    int Next(DirVisit* pVisit);
    // Leaves the folder on top; the path buffer holds that folder's path.
    // The folder below reads its cluster again when it next needs its
    // entries (Next, or Reload).
    void Leave();
    // Puts the entries of the folder on top back into the buffer its visits
    // point into, when leaving a folder took them: 0, or the read's code.
    int Reload();

    // Folders entered below the root (or below the first folder entered).
    int Depth() const { return m_nChainLevels; }
    bool Empty() const { return m_nLevels == 0; }
    // True when the folder on top ended at its end mark (not at the end of
    // the root directory or of its chain).
    bool EndMarkMet() const;
    // Where entry nIndex of the visit array of the folder on top lies:
    // *pdwSector (of the backing store) and *pdwOffset in it. -1 for a
    // long-name entry carried from the cluster before, or with no folder.
    int EntryLocation(int nIndex, uint32_t* pdwSector, uint32_t* pdwOffset) const;

  private:
    struct Level;
    Level* Top() const;
    int Push();
    uint8_t* LevelBuffer(Level& level) const;
    int LoadCluster(Level& level, uint32_t dwCluster);
    int NextCluster(Level& level);

    FatVolume* m_pVolume = nullptr;
    char16_t* m_pszPath = nullptr;
    ClusterBitmap m_seen;                // folder clusters met
    std::unique_ptr<Level[]> m_pLevels;  // the explicit stack
    int m_nLevels = 0;
    int m_nCapacity = 0;
    int m_nChainLevels = 0;
    std::unique_ptr<uint8_t[]> m_pBuffer;    // carried entries and one cluster, for the folder on top
    std::unique_ptr<uint8_t[]> m_pCarryOut;  // the run the folder on top carries out of its cluster
    char16_t m_szName[FAT_NAME_CHARS] = {};
};
