// Folder exclusion during a capture: "\Documents and Settings" is taken out
// of the disk's FAT and directories while the disk is copied, and put back
// afterwards. Only directory entries' first bytes and FAT entries change;
// file data is never touched.
//
// BeginFolderExclusion plans everything before it writes: it reads every
// directory cluster it will change and works out every change in memory,
// and only then writes, in this order: each directory cluster inside the
// folder (deepest first) with all its entries marked deleted, the root
// directory with the folder's entries marked deleted, FAT 1, FAT 2.
// EndFolderExclusion writes back exactly what Begin changed.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "fat/fat_volume.h"

extern const char16_t szExcludedFolder[];  // "\Documents and Settings"

// The first bytes of the entries of one directory area that were marked
// deleted: at place k, byte 0 of entry k before it became 0xE5; 0 where
// nothing was saved.
struct SavedDirNode {
    std::vector<uint8_t> firstBytes;
    uint32_t dwCluster = 0;  // the directory cluster; 0 for the root directory
    bool fWritten = false;   // Begin wrote (or tried to write) the marked cluster
};

// The state of one exclusion, owned by the capture that runs it.
struct FolderExclusion {
    std::unique_ptr<uint16_t[]> pSavedFat;     // the volume's pFat as it was
    std::unique_ptr<uint8_t[]> pSavedRootDir;  // the volume's pRootDir as it was
    std::unique_ptr<uint8_t[]> pSavedFat2;     // FAT 2 as the disk held it (read only when the target exists)
    std::vector<SavedDirNode> nodes;           // the root node first, then the folder clusters
    bool fFound = false;                       // the target exists on the volume
    bool fRootWritten = false;                 // Begin wrote (or tried to write) the root directory
    bool fFatWritten = false;                  // ... and the FATs
};

// Excludes pszTarget, a path of one component below the root
// ("\Documents and Settings"), from the open volume (both callbacks set):
// every root item of that name (long or 8.3, any case) and everything
// inside it. Returns 0 when the target is excluded or absent (nothing is
// written then), or the cause when it could not be excluded: IO_ERROR for a
// deeper target or a failed transfer (after a failed write some changes may
// be on the backing store), IO_NO_MEMORY, IO_DAMAGED for a volume whose
// tree is damaged (fat_check.h), IO_TOO_DEEP. In every case
// EndFolderExclusion must follow when the backing store is to be put back.
int BeginFolderExclusion(FatVolume* pVolume, FolderExclusion* pExclusion, const char16_t* pszTarget = szExcludedFolder);

// Puts back what BeginFolderExclusion changed, on the disk and in the
// volume's pFat and pRootDir: the root directory, FAT 1 and FAT 2 as saved,
// and the saved first bytes of every directory cluster it marked. Writes
// nothing when Begin wrote nothing. Each read and write is tried up to
// three times. Returns 0, or IO_ERROR when one still failed (the rest is put
// back all the same). The exclusion is empty afterwards.
int EndFolderExclusion(FatVolume* pVolume, FolderExclusion* pExclusion);
