// The directory walker: hands the items of one directory, one after the
// other, to a visitor with the item's full path and its raw 32-byte entries
// (long-name entries first, then the short entry). It does not descend by
// itself; a visitor that wants a folder walks it with a nested
// WalkDirectory call on the same path buffer. The walker is a thin layer
// of callbacks over the directory cursor (fat/dir_cursor.h), which keeps
// the walk's state and builds the item names (fat/entry_names.h). Also the
// path comparison that steers walks.
//
// Paths are UTF-16 strings that begin with '\' ("" for the root); a path
// buffer holds FAT_PATH_CHARS characters, terminator included.
#pragma once

#include <cstddef>
#include <cstdint>

#include "fat/dir_cursor.h"
#include "fat/fat_volume.h"

// Visitor results.
// Any negative value (a code of io/io_result.h): the walk and every
// enclosing walk end with that value.
constexpr int VISIT_FAILED = IO_ERROR;
constexpr int VISIT_CONTINUE = 0;
constexpr int VISIT_STOP = 2;     // the walk of the directory in hand ends with 2
constexpr int VISIT_REMOVED = 3;  // as VISIT_CONTINUE; the item was removed

// WalkEntries results.
constexpr int WALK_EXHAUSTED = 0;   // every entry visited, no end mark met
constexpr int WALK_END_OF_DIR = 1;  // the end mark (first byte 0) was met and visited
constexpr int WALK_STOPPED = 2;     // a visitor returned VISIT_STOP

// ComparePath results (target first, visited path second).
constexpr int PATH_UNRELATED = -1;
constexpr int PATH_SAME = 0;
constexpr int PATH_BELOW = 1;  // the visited path lies below the target
constexpr int PATH_ABOVE = 2;  // the visited path is an ancestor of the target

// The visitor: (volume, path of the item, user data, entry array, index of
// the item's first entry, run length n: long-name entries at index ..
// index + n - 1, the short entry at index + n). In a root walk the array is
// the volume's pRootDir itself; in a folder walk it is the walker's cluster
// buffer, valid only during the call, so a visitor that changes entries
// there writes the cluster itself. Entries that are no item (end mark,
// deleted, ".", "..", a label, a stray long-name entry) are visited one by
// one with run length 0.
typedef int (*DirVisitor)(FatVolume* pVolume, char16_t* pszPath, void* pUser, uint8_t* pEntries, int nIndex, int nRun);

// Walks one directory: the root (wFirstCluster 0, from pRootDir, no read)
// or the folder whose chain starts at wFirstCluster. The path buffer holds
// the directory's path and is restored to it on return. A call made from a
// visitor of a walk with the same volume and path buffer is part of that
// walk (one cursor: one map of the folder clusters met, one depth, one
// cluster buffer); when it returns without failing, the visitor's entry
// array holds its entries again, read again from the volume (what the
// visitor changed there before it descended is not kept). Returns for the
// root what WalkEntries returns; for a folder 0 when the walk ran to the
// end mark or the end of the chain, 2 when a visitor stopped it, and a
// negative code on failure: IO_NO_MEMORY, a cluster read's code, a
// visitor's negative result, IO_DAMAGED when the volume is damaged (a
// folder cluster below 2 or past the volume, a chain that loops or leaves
// the volume, a folder or one of its clusters met a second time in the same
// walk), IO_TOO_DEEP for nesting deeper than 512 folders or a path that
// would not fit the path buffer.
int WalkDirectory(FatVolume* pVolume, char16_t* pszPath, uint16_t wFirstCluster, void* pUser, DirVisitor pfnVisitor);

// Where entry nIndex of the array a visitor of the volume's innermost
// WalkDirectory on this thread is given lies on the volume: *pdwSector (a
// sector of the backing store) and *pdwOffset (its byte offset there). -1
// outside a walk, or for a long-name entry carried over from the cluster
// before (it lies in that cluster).
int VisitedEntryLocation(const FatVolume* pVolume, int nIndex, uint32_t* pdwSector, uint32_t* pdwOffset);

// Walks nEntries entries at pEntries with the path in pszPath (restored on
// return). A long-name run cut off by the end of the array is copied into
// pCarry (room for 20 entries, zeroed first; may be null) instead of being
// visited. Returns WALK_EXHAUSTED, WALK_END_OF_DIR, WALK_STOPPED, a
// visitor's negative result, or IO_TOO_DEEP when a path would not fit the
// buffer.
int WalkEntries(FatVolume* pVolume, char16_t* pszPath, uint8_t* pEntries, int nEntries, void* pUser, uint8_t* pCarry,
                DirVisitor pfnVisitor);

// Compares the target path with a visited path component by component,
// letters without regard to case: PATH_SAME, PATH_BELOW, PATH_ABOVE or
// PATH_UNRELATED.
int ComparePath(const char16_t* pszTarget, const char16_t* pszVisited);
// True when two names are equal without regard to the case of ASCII letters.
bool NamesEqualNoCase(const char16_t* pszA, const char16_t* pszB);

// The short entry (in the volume's pRootDir) of the first file of the root
// directory whose long name, or else 8.3 name, is pszName without regard to
// case (a folder of that name does not count); nullptr when there is none.
uint8_t* FindRootFile(FatVolume* pVolume, const char16_t* pszName);
