// The files and folders of a FAT volume as plxce-image lists, extracts and
// compares them: collected through the engine's directory walker, with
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

// Collects the items of the folder pFolder (nullptr: the root directory),
// in walk order; with fRecursive, the whole tree below it, each folder
// followed by its contents. Skips end marks, dot and deleted entries,
// long-name entries and volume labels. An 8.3 name is shown with the case
// its entry's flags give it, as Windows NT and mtools show it. False when
// the walk fails (a damaged tree, a failed read), with the items found so
// far kept.
bool CollectFolder(FatVolume* pVolume, const TreeEntry* pFolder, bool fRecursive, std::vector<TreeEntry>* pEntries);

// Finds the item at wstrPath (NormalizeImagePath's form, not the root):
// letters compared without regard to case, long or 8.3 names. 1 found, 0
// not there, -1 when the walk failed.
int FindEntry(FatVolume* pVolume, const std::u16string& wstrPath, TreeEntry* pEntry);

// Reads a file's bytes (its size, from its chain) and hands them to
// pfnSink in pieces of up to 1 MiB. False when the chain is shorter than
// the size or damaged, a read fails, or the sink returns false.
bool ReadFileData(FatVolume* pVolume, const TreeEntry& entry,
                  const std::function<bool(const uint8_t* pb, size_t cb)>& pfnSink);

// A FAT date and time as "YYYY-MM-DDTHH:MM:SS" (with ".CC" hundredths when
// wTenths is given and not 0); a date alone as "YYYY-MM-DD". Fields out of
// range are printed as they are.
std::string FormatFatDateTime(uint16_t wDate, uint16_t wTime, int nHundredths = -1);
std::string FormatFatDate(uint16_t wDate);
// The attribute letters "drhsa" with '-' for those not set.
std::string FormatAttributes(uint8_t bAttr);
