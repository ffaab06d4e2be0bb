// The first partition of a store, as the storage manager describes it.

#include "port_common/store_info.h"

#include <cstring>

#include "ondisk/fat_layout.h"
#include "ondisk/le.h"

namespace port_common {

const WCHAR FIRST_PARTITION_NAME[] = TEXT("Part00");

namespace {

// The file system the storage manager mounts on FAT partitions.
const WCHAR FAT_FILE_SYSTEM[] = TEXT("FATFS");

// The FAT partition types the unit's FAT file system mounts.
bool IsFatType(BYTE bType) {
    return bType == 0x01 || bType == 0x04 || bType == 0x06 || bType == 0x0B || bType == 0x0C || bType == 0x0E;
}

}  // namespace

bool HasFirstPartition(const BYTE* pbMbr) {
    return LeGet16(pbMbr, BOOT_SIG_OFFSET) == BOOT_SIGNATURE && pbMbr[MBR_PART1_TYPE] != 0 &&
           LeGet32(pbMbr, MBR_PART1_SECTORS) != 0;
}

void DescribeFirstPartition(const BYTE* pbMbr, bool fMounted, PARTINFO* pPartInfo) {
    const BYTE bType = pbMbr[MBR_PART1_TYPE];
    memset(reinterpret_cast<BYTE*>(pPartInfo) + sizeof(pPartInfo->cbSize), 0,
           sizeof(PARTINFO) - sizeof(pPartInfo->cbSize));
    memcpy(pPartInfo->szPartitionName, FIRST_PARTITION_NAME, sizeof(TEXT("Part00")));
    if (IsFatType(bType)) memcpy(pPartInfo->szFileSys, FAT_FILE_SYSTEM, sizeof(FAT_FILE_SYSTEM));
    pPartInfo->snNumSectors = LeGet32(pbMbr, MBR_PART1_SECTORS);
    if (fMounted) pPartInfo->dwAttributes |= PARTITION_ATTRIBUTE_MOUNTED;
    pPartInfo->bPartType = bType;
}

}  // namespace port_common
