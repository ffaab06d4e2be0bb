// What a short directory entry that names an item may hold: one definition
// for every reader that must agree on it. The compact capture's source check
// refuses exactly the items the restore's plan refuses, so that a capture
// never makes an image its own restore turns down.
#pragma once

#include <cstdint>

#include "ondisk/fat_layout.h"
#include "ondisk/le.h"

// What one 32-byte slot of a directory holds. The one rule for "this
// entry names an item" that every walk, copy and check uses: byte 0 first
// (the end mark, a deleted entry, a dot entry), then the attribute byte (a
// long-name entry, or exactly 0x28, the label kind the unit's volumes
// carry, which is no item); every other entry names an item.
enum DirSlotKind {
    SLOT_END,            // byte 0 is 0x00: the directory's end mark
    SLOT_DELETED,        // byte 0 is 0xE5 (a deleted long-name entry too)
    SLOT_DOT,            // byte 0 is '.': "." or ".."
    SLOT_LABEL_ARCHIVE,  // attribute byte exactly 0x28
    SLOT_LONG_NAME,      // a live long-name entry (attribute byte exactly 0x0F)
    SLOT_ITEM,           // a short entry that names a file, a folder or a label
};

inline DirSlotKind ClassifyDirSlot(const uint8_t* pEntry) {
    const uint8_t b0 = pEntry[DIR_Name];
    if (b0 == DIR_END) return SLOT_END;
    if (b0 == DIR_DELETED) return SLOT_DELETED;
    if (b0 == DIR_DOT) return SLOT_DOT;
    if (pEntry[DIR_Attr] == ATTR_LABEL_ARCHIVE) return SLOT_LABEL_ARCHIVE;
    if (pEntry[DIR_Attr] == ATTR_LONG_NAME) return SLOT_LONG_NAME;
    return SLOT_ITEM;
}

// True when a short entry names an item (a file, a folder, a label other
// than the 0x28 kind).
inline bool IsItemEntry(const uint8_t* pEntry) { return ClassifyDirSlot(pEntry) == SLOT_ITEM; }

enum DirEntryKind {
    ENTRY_FILE,                    // a file: no cluster when it is empty
    ENTRY_FOLDER,                  // a folder with its first cluster
    ENTRY_LABEL,                   // a volume label without data
    ENTRY_LABEL_AND_FOLDER,        // refused: both a volume label and a folder
    ENTRY_LABEL_WITH_DATA,         // refused: a volume label that names a cluster or a size
    ENTRY_FOLDER_WITHOUT_CLUSTER,  // refused: a folder that names no cluster
    ENTRY_DATA_WITHOUT_CLUSTER,    // refused: a file with bytes but no cluster
};

// The kind of a short entry that names an item (IsItemEntry: the other
// slots name nothing and are not classified).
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

// True for the kinds that are volume labels and no folder: what a listing
// of files and folders leaves out.
inline bool IsLabelKind(DirEntryKind kind) { return kind == ENTRY_LABEL || kind == ENTRY_LABEL_WITH_DATA; }
