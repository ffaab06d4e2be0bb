// A whole-tree check of a volume: every file's and folder's cluster chain
// is whole, inside the volume and owned by one item only. The compact
// capture sizes its source with it, so that a damaged volume is refused
// before anything on the unit changes.
#pragma once

#include <cstdint>

#include "fat/fat_volume.h"

// Walks the tree from the root. Returns 0 when every folder's chain and
// every file's chain consists of data clusters of the volume, ends with an
// end mark without looping, is claimed by no other item, and (for a file)
// holds at least the clusters its size needs; when every folder can be
// walked (fat_walker.h); and when every item's entry is sound by the one
// definition the restore's plan also uses (ondisk/dir_entry.h: no label
// that is a folder or owns data, no folder or file with bytes without a
// cluster). *pdwClusters gets the clusters in use: each folder's chain, and
// each file's size in whole clusters. Returns the first failure's code:
// IO_DAMAGED for damage, a read's code, IO_NO_MEMORY or IO_TOO_DEEP
// (*pdwClusters is then meaningless).
int CheckVolumeTree(FatVolume* pVolume, uint32_t* pdwClusters);
