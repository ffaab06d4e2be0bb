// The files and folders of a FAT volume as plxce-image lists, extracts and
// compares them: walked through the engine's directory walker one item at a
// time (nothing holds more than the folders on the current path), with
// their raw short entries, names, sizes, attributes and times.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "fat/fat_volume.h"
#include "ondisk/fat_layout.h"

struct TreeEntry {
    std::u16string wstrPath;         // "\Windows\File.txt", as the walker builds it
    std::string strPath;             // "/Windows/File.txt" in UTF-8
    std::u16string wstrName;         // the long name, else the 8.3 name
    std::string strName;             // the same in UTF-8
    std::string strShortName;        // the 8.3 name ("FILE.TXT")
    uint8_t entry[DIR_ENTRY_BYTES];  // the short entry as stored
    bool fFolder = false;
    int nDepth = 0;  // 1 for an item of the root directory
    uint8_t Attributes() const { return entry[DIR_Attr]; }
    uint32_t Size() const;
    uint16_t FirstCluster() const;
};

// A path given on the command line ("/Windows/File.txt", "\Windows",
// "Windows/", "/" or "") as the walker's form: "\Windows\File.txt", "" for
// the root. Empty components are dropped.
std::u16string NormalizeImagePath(const std::string& strPath);

// What a tree visitor tells the walk.
enum TreeStep {
    TREE_CONTINUE,  // go on (into the folder just visited, when the walk is recursive)
    TREE_SKIP,      // go on, but not into the folder just visited
    TREE_STOP,      // end the walk; WalkTree returns TREE_STOPPED
    TREE_FAILED,    // end the walk; WalkTree fails
};

// What WalkTree did; a failure is a negative code instead.
constexpr int TREE_WALKED = 0;   // the walk ran to its end
constexpr int TREE_STOPPED = 1;  // the visitor stopped it

// Receives the items of a walk: each item once, in walk order; with a
// recursive walk, Leave after the last item inside a folder it entered.
class TreeVisitor {
  public:
    virtual ~TreeVisitor() = default;
    virtual TreeStep Item(const TreeEntry& item) = 0;
    virtual TreeStep Leave(const TreeEntry& folder) {
        (void)folder;
        return TREE_CONTINUE;
    }
};

// Walks the items of the folder pFolder (nullptr: the root directory), in
// walk order; with fRecursive, the whole tree below it, each folder
// followed by its contents. Skips end marks, dot and deleted entries,
// long-name entries and volume labels. An 8.3 name is shown with the case
// its entry's flags give it, as Windows NT and mtools show it. Returns
// TREE_WALKED, TREE_STOPPED, or -1 when the visitor failed or the walk did
// (a damaged tree, a failed read: then *pfTreeFailed is set when given).
int WalkTree(FatVolume* pVolume, const TreeEntry* pFolder, bool fRecursive, TreeVisitor& visitor,
             bool* pfTreeFailed = nullptr);

// The bytes of the files at and below the folder (nullptr: the whole
// tree); 0 for a tree that cannot be walked.
uint64_t FileBytesBelow(FatVolume* pVolume, const TreeEntry* pFolder);

// The items of one folder (nullptr: the root), in walk order. For the
// callers that compare folders item by item; holds the whole folder.
bool CollectFolder(FatVolume* pVolume, const TreeEntry* pFolder, std::vector<TreeEntry>* pEntries);

// Finds the item at wstrPath (NormalizeImagePath's form, not the root):
// each component matches an item's long name or its 8.3 name, letters
// compared without regard to case. ITEM_FOUND (*pEntry filled), ITEM_ABSENT,
// or the walk's negative code of io/io_result.h when it failed.
constexpr int ITEM_ABSENT = 0;
constexpr int ITEM_FOUND = 1;
int FindEntry(FatVolume* pVolume, const std::u16string& wstrPath, TreeEntry* pEntry);

// In a directory's raw entries (nEntries of them), the item that entry
// nEntry belongs to (its long-name entries or its short entry): its name as
// a walk shows it, *pnShort the index of its short entry. "" when the entry
// is no part of an item (an end mark, a deleted, dot or stray entry).
std::string ItemNameAt(const uint8_t* pEntries, int nEntries, int nEntry, int* pnShort);

// The data clusters of a file or folder chain as runs of consecutive
// clusters, following the FAT: pfnRun(first cluster, clusters) for each
// run, in chain order, until qwClusters clusters are given. False when the
// chain is shorter or damaged (a cluster outside the volume, a loop) or
// pfnRun returns false.
bool ForEachRun(const FatVolume* pVolume, uint16_t wFirst, uint64_t qwClusters,
                const std::function<bool(uint32_t dwFirst, uint32_t dwCount)>& pfnRun);

// Reads a file's bytes (its size, from its chain) and hands them to
// pfnSink in pieces of up to 1 MiB, each run of consecutive clusters read
// in requests of up to 1 MiB. False when the chain is shorter than the size
// or damaged, a read fails, or the sink returns false.
bool ReadFileData(FatVolume* pVolume, const TreeEntry& entry,
                  const std::function<bool(const uint8_t* pb, size_t cb)>& pfnSink);
constexpr size_t FILE_READ_BYTES = 1024 * 1024;

// A FAT date and time as "YYYY-MM-DDTHH:MM:SS" (with ".CC" hundredths when
// wTenths is given and not 0); a date alone as "YYYY-MM-DD". Fields out of
// range are printed as they are.
std::string FormatFatDateTime(uint16_t wDate, uint16_t wTime, int nHundredths = -1);
std::string FormatFatDate(uint16_t wDate);
// The attribute letters "drhsa" with '-' for those not set.
std::string FormatAttributes(uint8_t bAttr);
