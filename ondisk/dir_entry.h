// What a short directory entry that names an item may hold: one definition
// for every reader that must agree on it. The compact capture's source check
// refuses exactly the items the restore's plan refuses, so that a capture
// never makes an image its own restore turns down.
#pragma once

#include <cstdint>

#include "ondisk/fat_layout.h"
#include "ondisk/le.h"

enum DirEntryKind {
    ENTRY_FILE,                    // a file: no cluster when it is empty
    ENTRY_FOLDER,                  // a folder with its first cluster
    ENTRY_LABEL,                   // a volume label without data
    ENTRY_LABEL_AND_FOLDER,        // refused: both a volume label and a folder
    ENTRY_LABEL_WITH_DATA,         // refused: a volume label that names a cluster or a size
    ENTRY_FOLDER_WITHOUT_CLUSTER,  // refused: a folder that names no cluster
    ENTRY_DATA_WITHOUT_CLUSTER,    // refused: a file with bytes but no cluster
};

// The kind of a short entry that names an item (not an end mark, a deleted,
// dot or long-name entry, nor an entry whose attribute byte is exactly 0x28:
// those name nothing and are not classified).
inline DirEntryKind ClassifyItemEntry(const uint8_t* pEntry) {
    const uint8_t bAttr = pEntry[DIR_Attr];
    const uint16_t wCluster = LeGet16(pEntry, DIR_FstClusLO);
    const uint32_t dwSize = LeGet32(pEntry, DIR_FileSize);
    if ((bAttr & ATTR_VOLUME_ID) && (bAttr & ATTR_DIRECTORY)) return ENTRY_LABEL_AND_FOLDER;
    if (bAttr & ATTR_VOLUME_ID) return wCluster == 0 && dwSize == 0 ? ENTRY_LABEL : ENTRY_LABEL_WITH_DATA;
    if (bAttr & ATTR_DIRECTORY) return wCluster == 0 ? ENTRY_FOLDER_WITHOUT_CLUSTER : ENTRY_FOLDER;
    return wCluster == 0 && dwSize != 0 ? ENTRY_DATA_WITHOUT_CLUSTER : ENTRY_FILE;
}

// True for the kinds that a sound volume may hold.
inline bool IsSoundEntryKind(DirEntryKind kind) {
    return kind == ENTRY_FILE || kind == ENTRY_FOLDER || kind == ENTRY_LABEL;
}
