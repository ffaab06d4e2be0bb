// The directory walker: hands the items of one directory, one after the
// other, to a visitor with the item's full path and its raw 32-byte entries
// (long-name entries first, then the short entry). It does not descend by
// itself; a visitor that wants a folder walks it with a nested
// WalkDirectory call on the same path buffer. Also the item names (long
// name, or 8.3 name) and the path comparison that steers walks.
//
// Paths are UTF-16 strings that begin with '\' ("" for the root); a path
// buffer holds FAT_PATH_CHARS characters, terminator included.
#pragma once

#include <cstddef>
#include <cstdint>

#include "fat/fat_volume.h"

constexpr size_t FAT_PATH_CHARS = 2048;  // any path the unit makes (260), and 512 levels of short names
constexpr size_t FAT_NAME_CHARS = 261;   // 20 long-name entries of 13 characters, and a terminator
constexpr size_t FAT_SHORT_NAME_BYTES = 13;
constexpr int FAT_MAX_LONG_NAME_ENTRIES = 20;
constexpr int FAT_MAX_FOLDER_DEPTH = 512;

// Visitor results.
// Any negative value (a code of ondisk/io_result.h): the walk and every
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
// the directory's path and is restored to it on return. Returns for the
// root what WalkEntries returns; for a folder 0 when the walk ran to the
// end mark or the end of the chain, 2 when a visitor stopped it, and a
// negative code on failure: IO_NO_MEMORY, a cluster read's code, a
// visitor's negative result, IO_DAMAGED when the volume is damaged (a
// folder cluster below 2 or past the volume, a chain that loops or leaves
// the volume, a folder or one of its clusters met a second time in the same
// walk), IO_TOO_DEEP for nesting deeper than 512 folders or a path that
// would not fit the path buffer.
int WalkDirectory(FatVolume* pVolume, char16_t* pszPath, uint16_t wFirstCluster, void* pUser, DirVisitor pfnVisitor);

// Where entry nIndex of the array a visitor is given lies on the volume:
// *pdwSector (a sector of the backing store) and *pdwOffset (its byte
// offset there). -1 outside a walk, or for a long-name entry carried over
// from the cluster before (it lies in that cluster).
int VisitedEntryLocation(const FatVolume* pVolume, int nIndex, uint32_t* pdwSector, uint32_t* pdwOffset);

// Walks nEntries entries at pEntries with the path in pszPath (restored on
// return). A long-name run cut off by the end of the array is copied into
// pCarry (room for 20 entries, zeroed first; may be null) instead of being
// visited. Returns WALK_EXHAUSTED, WALK_END_OF_DIR, WALK_STOPPED, a
// visitor's negative result, or IO_TOO_DEEP when a path would not fit the
// buffer.
int WalkEntries(FatVolume* pVolume, char16_t* pszPath, uint8_t* pEntries, int nEntries, void* pUser, uint8_t* pCarry,
                DirVisitor pfnVisitor);

// The name of the item whose first entry is pEntries[nIndex] (nEntries
// entries in the array): its long name when the entry starts a well-formed
// run (sequence number 1..20 with the first-entry flag, all of the run's
// entries long-name entries, a live short entry right after it inside the
// array), else its 8.3 name. Writes the name into pszName (FAT_NAME_CHARS)
// and the run length into *pnRun (0 for an 8.3 name). Returns pszName, or
// nullptr with *pnRun 0 when the entry names nothing (end mark, deleted,
// dot entry, label, a long-name entry that starts no well-formed run).
char16_t* GetEntryName(const uint8_t* pEntries, int nIndex, int nEntries, char16_t* pszName, int* pnRun);
// True when a short entry names an item (a file, a folder, a label other
// than the 0x28 kind): not the end mark, a deleted or dot entry, a
// long-name entry or an entry whose attribute byte is exactly 0x28.
bool IsItemEntry(const uint8_t* pEntry);
// The length of the well-formed long-name run that starts at pEntries[nIndex]
// (as GetEntryName decides it), or 0 when there is none.
int LongNameRunLength(const uint8_t* pEntries, int nIndex, int nEntries);
// Writes the 8.3 text of a short entry ("README", "AUTOEXEC.BAT", "A.B")
// into pszText (FAT_SHORT_NAME_BYTES, terminated): the name's bytes, then
// "." and the extension when the extension's first byte is not a blank,
// trailing blanks dropped, bytes as stored.
void FormatShortName(char* pszText, const uint8_t* pEntry);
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
