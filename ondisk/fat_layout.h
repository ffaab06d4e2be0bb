// Named byte offsets and values of the FAT16 records on a disk: the MBR and
// its first partition entry, the boot sector's BIOS parameter block, the
// 32-byte directory entry and the FAT's entries; and the limits every
// reader and writer of a volume holds it to.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr size_t SECTOR_BYTES = 512;

// MBR
constexpr size_t MBR_DISK_SIGNATURE = 440;    // 32-bit disk signature, after the boot code
constexpr size_t MBR_PART1 = 446;             // first partition entry
constexpr size_t MBR_PART1_BOOT = 446;        // boot indicator
constexpr size_t MBR_PART1_START_HEAD = 447;  // starting head
constexpr size_t MBR_PART1_START_SECT = 448;  // starting sector (bits 0-5), cylinder bits 8-9 (bits 6-7)
constexpr size_t MBR_PART1_START_CYL = 449;   // starting cylinder, low 8 bits
constexpr size_t MBR_PART1_TYPE = 450;        // partition type
constexpr size_t MBR_PART1_END_HEAD = 451;
constexpr size_t MBR_PART1_END_SECT = 452;
constexpr size_t MBR_PART1_END_CYL = 453;
constexpr size_t MBR_PART1_LBA = 454;      // starting LBA (32-bit)
constexpr size_t MBR_PART1_SECTORS = 458;  // sector count (32-bit)
constexpr size_t MBR_PART_ENTRY_BYTES = 16;
constexpr size_t MBR_BOOT_CODE_BYTES = 446;  // boot code and disk signature area
constexpr size_t BOOT_SIG_OFFSET = 510;      // 0x55 0xAA
constexpr uint16_t BOOT_SIGNATURE = 0xAA55;
constexpr uint8_t PART_ACTIVE = 0x80;
constexpr uint8_t PART_TYPE_FAT16_LBA = 0x0E;
constexpr uint8_t CHS_SECTOR_MAX = 0x3F;          // a CHS sector byte: the sector in bits 0-5
constexpr uint8_t CHS_CYLINDER_HIGH_BITS = 0xC0;  // ... and cylinder bits 8-9 in bits 6-7

// Boot sector BPB
constexpr size_t BPB_BytsPerSec = 11;  // 16-bit
constexpr size_t BPB_SecPerClus = 13;  // 8-bit
constexpr size_t BPB_RsvdSecCnt = 14;  // 16-bit
constexpr size_t BPB_NumFATs = 16;     // 8-bit
constexpr size_t BPB_RootEntCnt = 17;  // 16-bit
constexpr size_t BPB_TotSec16 = 19;    // 16-bit
constexpr size_t BPB_Media = 21;       // 8-bit
constexpr size_t BPB_FATSz16 = 22;     // 16-bit
constexpr size_t BPB_SecPerTrk = 24;   // 16-bit
constexpr size_t BPB_NumHeads = 26;    // 16-bit
constexpr size_t BPB_HiddSec = 28;     // 32-bit
constexpr size_t BPB_TotSec32 = 32;    // 32-bit
constexpr size_t BS_DrvNum = 36;       // 8-bit
constexpr size_t BS_Reserved1 = 37;    // 8-bit
constexpr size_t BS_BootSig = 38;      // 8-bit
constexpr size_t BS_VolID = 39;        // 32-bit
constexpr size_t BS_VolLab = 43;       // 11 bytes
constexpr size_t BS_VOLLAB_BYTES = 11;
constexpr size_t BS_FilSysType = 54;  // 8 bytes
constexpr size_t BS_FILSYSTYPE_BYTES = 8;
constexpr size_t BS_JUMP_BYTES = 3;   // jump instruction at 0
constexpr size_t BS_OEMName = 3;      // 8 bytes
constexpr size_t BS_CODE_START = 62;  // boot code after the FAT16 extended BPB

// Directory entry
constexpr size_t DIR_ENTRY_BYTES = 32;
constexpr size_t DIR_Name = 0;  // 11 bytes: the 8.3 name, blank-padded
constexpr size_t DIR_NAME_BYTES = 11;
constexpr size_t DIR_NAME_BASE_BYTES = 8;  // the base name, then the extension
constexpr size_t DIR_NAME_EXT = 8;         // 3 bytes: the extension
constexpr size_t DIR_NAME_EXT_BYTES = 3;
constexpr size_t DIR_Attr = 11;
constexpr size_t DIR_NTRes = 12;            // 8-bit: case flags of an 8.3 name
constexpr uint8_t NTRES_LOWER_BASE = 0x08;  // the name's base is shown in lower case
constexpr uint8_t NTRES_LOWER_EXT = 0x10;   // the extension is shown in lower case
constexpr size_t DIR_CrtTimeTenth = 13;     // 8-bit: hundredths of a second, 0..199
constexpr size_t DIR_CrtTime = 14;          // 16-bit: hour << 11 | minute << 5 | second / 2
constexpr size_t DIR_CrtDate = 16;          // 16-bit: (year - 1980) << 9 | month << 5 | day
constexpr size_t DIR_LstAccDate = 18;       // 16-bit
constexpr size_t DIR_FstClusHI = 20;        // 16-bit, 0 on FAT16
constexpr size_t DIR_WrtTime = 22;          // 16-bit
constexpr size_t DIR_WrtDate = 24;          // 16-bit
constexpr size_t DIR_FstClusLO = 26;        // 16-bit
constexpr size_t DIR_FileSize = 28;         // 32-bit
constexpr uint8_t DIR_END = 0x00;           // first name byte: end of directory
constexpr uint8_t DIR_DELETED = 0xE5;       // first name byte: deleted entry
constexpr uint8_t DIR_DOT = 0x2E;           // first name byte of "." and ".."
constexpr uint8_t ATTR_READ_ONLY = 0x01;
constexpr uint8_t ATTR_HIDDEN = 0x02;
constexpr uint8_t ATTR_SYSTEM = 0x04;
constexpr uint8_t ATTR_VOLUME_ID = 0x08;
constexpr uint8_t ATTR_ARCHIVE = 0x20;
constexpr uint8_t ATTR_LONG_NAME = 0x0F;
constexpr uint8_t ATTR_DIRECTORY = 0x10;
constexpr uint8_t ATTR_LABEL_ARCHIVE = 0x28;

// FAT16 entries: entry n describes cluster n; data clusters start at 2.
constexpr uint16_t FAT_FREE = 0x0000;                  // a free cluster
constexpr uint16_t FAT_FIRST_CLUSTER = 2;              // the first data cluster
constexpr uint16_t FAT_BAD_CLUSTER = 0xFFF7;           // the bad-cluster mark: cluster numbers stop below it
constexpr uint16_t FAT_MEDIA_ENTRY = 0xFFF8;           // entry 0
constexpr uint16_t FAT_EOC = 0xFFFF;                   // end of chain, entry 1
constexpr uint16_t FAT_EOC_MIN = 0xFFF8;               // values from here end a chain
constexpr uint16_t FAT16_MAX_CLUSTERS = 0xFFF6;        // the most clusters a restored partition is given
constexpr uint32_t FAT16_MIN_CLUSTERS = 4085;          // fewer clusters make a FAT12 volume
constexpr uint32_t FAT16_MAX_VOLUME_CLUSTERS = 65524;  // more make a FAT32 volume to other readers
constexpr uint32_t FAT_MAX_SECTORS_PER_CLUSTER = 128;  // BPB_SecPerClus: a power of two, 1 .. 128
constexpr uint8_t FAT_COPIES = 2;                      // BPB_NumFATs: every volume read or written holds two FATs

// Limits of the volumes and images the tools read and write.
constexpr int FAT_MAX_FOLDER_DEPTH = 512;  // folders nested below the root
