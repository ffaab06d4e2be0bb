// The FAT16 volume engine's core: one volume's layout, in-memory copies of
// its first FAT and its root directory, and the two sector callbacks through
// which every sector is read and written. The same core serves the disk
// (disk/disk_volume.h), an image file under construction and a port's
// mounted flash volume: it knows nothing of where sectors come from.
//
// Results: 0 for success, or a negative code of io/io_result.h that
// keeps the cause (IO_ERROR: a sector callback failed; IO_DAMAGED: what was
// read cannot be right; IO_NO_MEMORY; IO_TOO_DEEP), unless a declaration
// says otherwise. Nothing here prints or allocates beyond what it names.
#pragma once

#include <cstddef>
#include <cstdint>

#include "io/io_result.h"
#include "ondisk/fat_layout.h"  // cluster numbers and entry values of a FAT16 chain

struct FatVolume;

// Reads or writes dwCount sectors from dwFirst (sector numbers of the
// backing store) with a buffer of cbBuffer bytes. Returns 0 on success, or a
// negative code of io/io_result.h (IO_ERROR for a failed transfer;
// IO_DAMAGED when the request names sectors the store does not have), which
// the engine passes on.
typedef int (*SectorIoProc)(FatVolume* pVolume, uint32_t dwFirst, uint32_t dwCount, void* pBuffer, uint32_t cbBuffer);

constexpr uint32_t FAT_VOLUME_SECTOR_BYTES = SECTOR_BYTES;  // the only sector size the engine opens

// A plain record: the caller owns it, zero-fills it, sets pDevice and the
// callbacks, then calls OpenVolume. It may be copied by value (the compact
// capture makes its image volume from a copy of the source's) as long as
// exactly one copy's pFat and pRootDir are released.
struct FatVolume {
    uint16_t wFatStart;           // first sector of FAT 1: hidden + reserved sectors
    uint16_t wRootStart;          // wFatStart + 2 * wFatSectors
    uint16_t wDataStart;          // wRootStart + wRootSectors: cluster 2
    uint16_t wFatSectors;         // sectors per FAT
    uint16_t wBytesPerSector;     // 512
    uint16_t wRootSectors;        // root entries * 32 / 512, rounded up
    uint16_t wRootEntries;        // root directory entries
    uint16_t wSectorsPerCluster;  // 1 .. 128, a power of two
    uint16_t wSectorBase;         // added to sector numbers by writers that need it (image files); 0 on disks
    uint16_t wClusterCount;       // allocator bound: (partition sectors - wDataStart) / cluster size, and
                                  // never beyond the FAT's entries or the volume's last cluster
    uint16_t wEntriesPerCluster;  // dwBytesPerCluster / 32
    uint16_t wNextFree;           // where the allocator's next search begins
    uint32_t dwBytesPerCluster;   // wSectorsPerCluster * wBytesPerSector
    uint32_t dwPartitionSectors;  // sector count of the MBR's first partition entry
    uint32_t dwClusterEnd;        // first cluster number past the volume: no chain, read or write
                                  // reaches it (the smallest of the FAT's entries, the data area's
                                  // clusters + 2, and 0xFFF7)
    uint16_t* pFat;               // FAT 1, wFatSectors * wBytesPerSector bytes; element n is cluster n's entry
    uint8_t* pRootDir;            // the root directory, wRootSectors * wBytesPerSector bytes
    void* pDevice;                // what the callbacks act on (a DiskDevice, an image file, ...)
    SectorIoProc pfnReadSectors;
    SectorIoProc pfnWriteSectors;  // may be null on a volume that is only read
};

// Opens the volume of the first partition: reads sector 0 into pMbr and the
// partition's first sector into pBootSector (both 512 bytes, the caller's;
// they keep those sectors afterwards), fills the layout fields, allocates
// pFat and pRootDir and reads FAT 1 and the root directory into them.
// Returns the callback's code when a read fails, IO_NO_MEMORY when a copy
// cannot be allocated, and IO_DAMAGED, reading nothing further, when the
// MBR's first entry has a start-sector byte (offset 0x1C0) above 63, or when
// the boot sector cannot describe a FAT16 volume this engine can serve: bytes
// per sector other than 512, sectors per cluster not a power of two from 1
// to 128, reserved sectors 0, a FAT count other than 2, no root entries, no
// FAT sectors, a FAT with fewer entries than the clusters it must describe,
// a FAT, root or data start beyond sector 65,535, or hidden sectors other
// than the partition's start. Whatever was allocated stays in the record
// until ReleaseVolume, also after a failure.
int OpenVolume(FatVolume* pVolume, uint8_t* pMbr, uint8_t* pBootSector);
// Opens the volume of a compact image (docs/formats.md), whose MBR is a
// template (partition start 32) while its boot record is the source
// volume's, hidden sectors included: reads sector 0 into pMbr and the
// sector the MBR's first entry names into pBootSector (both 512 bytes, the
// caller's), lays the volume out from the boot record alone (FAT 1 at
// hidden + reserved sectors, then FAT 2, the root directory and the data
// area), allocates pFat and pRootDir and reads FAT 1 and the root
// directory. qwStoreSectors is the number of sectors the backing store
// holds (an image file ends with its last used cluster): clusters are
// bounded by the boot record's total sectors and by the store, so that no
// cluster past either is read or handed out. Returns 0; else, reading
// nothing further, a negative code of io/io_result.h: the callback's
// code when a read fails (IO_ERROR without a read callback), IO_DAMAGED
// when the boot record lies past the store, fails the checks of OpenVolume
// that do not involve the partition (the hidden sectors need not be the
// boot record's sector) or the root directory does not lie wholly in the
// store, IO_NO_MEMORY when the FAT or root copy cannot be had. Whatever was
// allocated stays in the record until ReleaseVolume.
int OpenCompactVolume(FatVolume* pVolume, uint8_t* pMbr, uint8_t* pBootSector, uint64_t qwStoreSectors);
// The layout OpenCompactVolume takes from a boot record (512 bytes), without
// any read or allocation: fills the layout fields of *pVolume (pFat,
// pRootDir, pDevice and the callbacks stay as they are). wClusterCount and
// dwClusterEnd cover every cluster that lies in the first qwStoreSectors
// sectors and in the volume. IO_DAMAGED, with the record unchanged, when the
// boot record fails OpenCompactVolume's checks.
int ComputeCompactLayout(FatVolume* pVolume, const uint8_t* pBootSector, uint64_t qwStoreSectors);
// Frees pFat and pRootDir when present and sets them to null; safe to call
// twice and after a failed OpenVolume.
void ReleaseVolume(FatVolume* pVolume);

// Reads FAT 1 and the root directory again from the backing store into
// the existing copies (what OpenVolume read). The read's code when either
// fails.
int ReloadVolume(FatVolume* pVolume);
// Writes the in-memory FAT as both FAT copies (at wFatStart and wFatStart +
// wFatSectors) through pfnWriteSectors, FAT 1 first. The write's code when
// it fails (FAT 2 is not written after FAT 1 failed).
// With nCopies 1 only FAT 1 is written.
int WriteFatCopies(FatVolume* pVolume, int nCopies = 2);
// Writes the in-memory root directory at wRootStart; the write's code on
// failure.
int WriteRootDirectory(FatVolume* pVolume);

// First sector of cluster wCluster: (cluster - 2) * sectors per cluster +
// wDataStart, in 32 bits. The cluster is not checked.
uint32_t ClusterToSector(const FatVolume* pVolume, uint16_t wCluster);
// True when wCluster names a data cluster of the volume (2 .. dwClusterEnd - 1).
bool IsDataCluster(const FatVolume* pVolume, uint32_t dwCluster);
// Reads or writes one whole cluster with a buffer of cbBuffer bytes (a
// larger count is clamped to one cluster). IO_DAMAGED without any I/O when
// the cluster is not a data cluster of the volume; the callback's code when
// it fails.
int ReadCluster(FatVolume* pVolume, uint16_t wCluster, void* pBuffer, uint32_t cbBuffer);
int WriteCluster(FatVolume* pVolume, uint16_t wCluster, const void* pBuffer, uint32_t cbBuffer);

// Reads up to nMax clusters of the chain that starts at *pwCluster into
// pBuffer (room for nMax clusters), following pFat, and leaves *pwCluster on
// the next cluster of the chain or on its end mark, so that a later call
// goes on from there. Returns the number of clusters read (0 when
// *pwCluster is already an end mark, or nMax is 0), or the read's code when
// a read fails (*pwCluster names the cluster that failed; the clusters read
// so far stay in the buffer), or IO_DAMAGED when the chain is damaged: a
// next value below 2, the bad-cluster mark, a cluster past the volume, or
// more clusters than the volume has (a loop).
int ReadChain(FatVolume* pVolume, void* pBuffer, uint16_t* pwCluster, int nMax);
// Number of clusters of the chain from wFirst up to its end mark, following
// pFat without reading anything: 0 for a first cluster of 0 or an end mark,
// IO_DAMAGED when the chain is damaged as ReadChain tells.
int32_t CountChain(const FatVolume* pVolume, uint16_t wFirst);

// Next-fit allocation in the in-memory FAT: the first free entry from
// wNextFree up to wClusterCount (wrapping to 0 once) becomes an end of chain,
// linked behind wPredecessor when that is not 0. Returns the cluster, or 0
// when none is free (nothing changed). Only pFat and wNextFree change.
uint16_t AllocCluster(FatVolume* pVolume, uint16_t wPredecessor);

// The FAT entry of a cluster and its change, bounded by the FAT copy:
// clusters past it read as an end mark and are never written.
uint16_t FatEntry(const FatVolume* pVolume, uint32_t dwCluster);
void SetFatEntry(FatVolume* pVolume, uint32_t dwCluster, uint16_t wValue);
// Entries of the in-memory FAT: wFatSectors * wBytesPerSector / 2.
uint32_t FatEntryCount(const FatVolume* pVolume);
