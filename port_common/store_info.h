// What the storage manager of every port reads from a store's MBR: whether
// it has a first partition (and so starts mounted), and the PARTINFO of that
// partition.
#pragma once

#include "ondisk/fat_layout.h"
#include "platform/ce.h"

namespace port_common {

constexpr size_t STORE_MBR_BYTES = SECTOR_BYTES;

// The name the storage manager gives the first partition of a store.
extern const WCHAR FIRST_PARTITION_NAME[];

// True when the MBR in pbMbr (STORE_MBR_BYTES) has a first partition: the
// boot signature, a nonzero type and a nonzero sector count.
bool HasFirstPartition(const BYTE* pbMbr);

// Fills *pPartInfo (its cbSize already checked) with the first partition of
// the MBR in pbMbr: name, "FATFS" for the FAT types the unit mounts, size,
// type, and PARTITION_ATTRIBUTE_MOUNTED when fMounted.
void DescribeFirstPartition(const BYTE* pbMbr, bool fMounted, PARTINFO* pPartInfo);

}  // namespace port_common
