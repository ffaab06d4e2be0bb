#include "restore/restore_writer.h"

#include <cstring>

#include "disk/transfer_buffer.h"
#include "ondisk/fat_layout.h"
#include "ondisk/le.h"
#include "restore/boot_code.h"
#include "restore/restore_layout.h"

namespace {

constexpr uint32_t COPY_CHUNK_SECTORS = 16;
// The flat write moves 16 KiB per device write.
constexpr uint32_t FLAT_TRANSFER_BYTES = 16384;
// The image is read in runs of up to this (one read each, into the
// page-aligned work buffer, which the system fills straight from its
// cache: no copy between), each ending on a multiple of it on the disk, so
// that all runs after the first are aligned; each run then goes to the
// disk in the copy's chunks.
constexpr uint32_t RUN_BYTES = 1024 * 1024;
// The restore's runs are shorter: its work buffer is held through the
// post-processing, whose own buffers follow the depth of the tree, so that
// a deep tree of large clusters still fits in a unit's little memory. Runs
// this long still pass the request cache straight through.
constexpr uint32_t RESTORE_RUN_BYTES = 256 * 1024;

// Sectors of the next run from disk sector qwSector with qwLeft to go.
uint32_t RunSectors(uint64_t qwSector, uint64_t qwLeft, uint32_t dwRunSectors) {
    const uint64_t qwToBoundary = dwRunSectors - qwSector % dwRunSectors;
    return static_cast<uint32_t>(qwLeft < qwToBoundary ? qwLeft : qwToBoundary);
}

// The copy's sectors per write on this disk.
uint32_t ChunkSectors(const RestoreDisk& disk, uint32_t dwUnitChunk) {
    return disk.dwMaxChunkSectors != 0 ? disk.dwMaxChunkSectors : dwUnitChunk;
}

void Text(const RestoreReports& reports, RestoreChannel channel, LPCWSTR pszText) {
    reports.pfnText(reports.pContext, channel, pszText);
}

// The requests of the disk and of the image, true when they succeeded.
bool DiskWrite(const RestoreDisk& disk, uint32_t dwFirst, uint32_t dwCount, const void* pBuffer, uint32_t cb) {
    return !IoFailed(DeviceWrite(disk.device, dwFirst, dwCount, pBuffer, cb));
}

bool DiskFlush(const RestoreDisk& disk) { return !IoFailed(DeviceFlush(disk.device)); }

// Whether the image can be reached at qwOffset (a read of no bytes), before
// the copy reads on from there: a failure there has words of its own.
bool ImageReaches(const ByteStore& image, uint64_t qwOffset) {
    uint8_t bNothing = 0;
    return !IoFailed(StoreReadAt(image, qwOffset, &bNothing, 0));
}

bool ImageRead(const ByteStore& image, uint64_t qwOffset, void* pBuffer, size_t cb) {
    return !IoFailed(StoreReadAt(image, qwOffset, pBuffer, cb));
}

void DiskDismount(const RestoreDisk& disk) {
    if (disk.pfnDismount) disk.pfnDismount(disk.device.pContext);
}

// Reads a boot-code file through the program's reader and lays its code
// over the record with lay; false, the record unchanged, when it cannot be
// read.
bool LoadBootCodeFile(const RestoreWriteOptions& options, LPCWSTR pszPath, void (*lay)(uint8_t*, const uint8_t*),
                      uint8_t* pRecord) {
    uint8_t code[BOOT_CODE_BYTES];
    if (options.pfnReadBootCode == nullptr || !options.pfnReadBootCode(pszPath, code)) return false;
    lay(pRecord, code);
    return true;
}

// Whether the caller lets the partition table be written now.
bool TableAllowed(const RestoreDisk& disk) {
    return !disk.pfnBeforeTable || !IoFailed(disk.pfnBeforeTable(disk.pTableContext));
}

// The record the phases of one compact restore share. Each phase reports
// its own failure and returns false.
struct RestoreRun {
    const RestoreDisk& disk;
    const ByteStore& image;
    const RestorePlan& plan;
    const RestoreReports& reports;
    uint8_t newMbr[SECTOR_BYTES];
    uint8_t newPbr[SECTOR_BYTES];
    // One work buffer: the boot record with its reserved sectors, then the
    // transfer buffer of the copy, then the FAT table.
    TransferBuffer work;
    uint32_t cbWork;
};

// Builds the new MBR and boot record, loads the boot-code files and obtains
// the work buffer: the last steps that can refuse, all before any write.
bool PrepareWrites(RestoreRun& run, const RestoreWriteOptions& options) {
    const RestoreDisk& disk = run.disk;
    const RestoreLayout& layout = run.plan.layout;
    memcpy(run.newMbr, run.plan.imageMbr, SECTOR_BYTES);
    SetRestoreMbrEntry(run.newMbr, layout, disk.dwSectorsPerTrack, disk.dwHeads, options.pszMbrCode != nullptr);
    if (options.pszMbrCode && !LoadBootCodeFile(options, options.pszMbrCode, LayMbrBootCode, run.newMbr)) {
        Text(run.reports, RESTORE_ERROR, TEXT("***ERROR*** Couldn't read MBR code block from file.\n"));
        return false;
    }
    memcpy(run.newPbr, run.plan.imagePbr, SECTOR_BYTES);
    const uint32_t dwVolumeId =
        options.fFixedVolumeId || options.pfnTickCount == nullptr ? options.dwVolumeId : options.pfnTickCount();
    SetRestorePbrFields(run.newPbr, layout, disk.dwSectorsPerTrack, disk.dwHeads, dwVolumeId);
    const uint32_t dwRunSectors = RESTORE_RUN_BYTES / disk.dwBytesPerSector;
    const uint32_t dwWorkSectors = 2u * layout.wFatSectors > dwRunSectors ? 2u * layout.wFatSectors : dwRunSectors;
    run.cbWork = dwWorkSectors * disk.dwBytesPerSector;
    if (!run.work.Allocate(run.cbWork)) {
        Text(run.reports, RESTORE_ERROR, TEXT("***ERROR*** fatal allocation error!\r\n"));
        return false;
    }
    memset(run.work.Get(), 0, run.cbWork);
    if (options.pszPbrCode && !LoadBootCodeFile(options, options.pszPbrCode, LayPbrBootCode, run.newPbr)) {
        Text(run.reports, RESTORE_ERROR, TEXT("***ERROR*** Couldn't read BOOTSECTOR code block from file.\n"));
        return false;
    }
    return true;
}

// Takes the volume off line and clears sector 0, so that until the new MBR
// is written last no partition table on the disk describes what is being
// written; then the boot record with its zero-filled reserved sectors.
bool WriteBootArea(RestoreRun& run) {
    const RestoreDisk& disk = run.disk;
    DiskDismount(disk);
    memset(run.work.Get(), 0, run.cbWork);
    // The cleared sector reaches stable storage before anything else does.
    if (!DiskWrite(disk, 0, 1, run.work.Get(), SECTOR_BYTES) || !DiskFlush(disk)) {
        Text(run.reports, RESTORE_ERROR, TEXT("***ERROR*** Couldn't write MBR to disk.\n"));
        return false;
    }
    const uint32_t dwReserved = run.plan.layout.dwReservedSectors;
    memcpy(run.work.Get(), run.newPbr, SECTOR_BYTES);
    if (!DiskWrite(disk, disk.dwSectorsPerTrack, dwReserved, run.work.Get(), disk.dwBytesPerSector * dwReserved)) {
        Text(run.reports, RESTORE_ERROR, TEXT("***ERROR*** Couldn't write PBR to target disk.\n"));
        return false;
    }
    return true;
}

// Copies the image's root directory and data area onto the target: read in
// runs, written in 16-sector chunks, with progress.
bool CopyAreas(RestoreRun& run) {
    const RestoreDisk& disk = run.disk;
    const RestorePlan& plan = run.plan;
    const ByteStore& image = run.image;
    Text(run.reports, RESTORE_INFO, TEXT("Extracting the image..."));
    if (!ImageReaches(image, plan.qwRootOffset)) {
        Text(run.reports, RESTORE_ERROR, TEXT("***ERROR*** Image file operation error\r\n"));
        return false;
    }
    Text(run.reports, RESTORE_INFO, TEXT("Copying folder and data areas....\r\n"));
    const uint32_t dwChunkSectors = ChunkSectors(disk, COPY_CHUNK_SECTORS);
    const uint32_t dwRunSectors = RESTORE_RUN_BYTES / disk.dwBytesPerSector;
    uint64_t qwCopied = 0;
    while (qwCopied < plan.qwCopySectors) {
        const uint64_t qwSector = plan.layout.dwRoot + qwCopied;
        const uint32_t nRun = RunSectors(qwSector, plan.qwCopySectors - qwCopied, dwRunSectors);
        if (!ImageRead(image, plan.qwRootOffset + qwCopied * plan.dwImageSectorBytes, run.work.Get(),
                       static_cast<size_t>(nRun) * plan.dwImageSectorBytes)) {
            Text(run.reports, RESTORE_ERROR, TEXT("***ERROR*** error while reading data area from IMG file....\n"));
            return false;
        }
        for (uint32_t i = 0; i < nRun;) {
            const uint32_t n = nRun - i < dwChunkSectors ? nRun - i : dwChunkSectors;
            if (!DiskWrite(disk, static_cast<uint32_t>(qwSector + i), n, run.work.Get() + size_t(i) * disk.dwBytesPerSector,
                           n * disk.dwBytesPerSector)) {
                Text(run.reports, RESTORE_ERROR, TEXT("***ERROR*** error while writing data to target disk....\n"));
                return false;
            }
            i += n;
            qwCopied += n;
            run.reports.pfnProgress(run.reports.pContext, qwCopied, plan.qwCopySectors);
        }
    }
    if (run.reports.pfnCopyEnd) run.reports.pfnCopyEnd(run.reports.pContext);
    return true;
}

// Renumbers the copied tree for the target's cluster size, lays the chains
// into the work buffer and writes both FAT copies.
bool RebuildFat(RestoreRun& run) {
    const RestoreDisk& disk = run.disk;
    const RestoreLayout& layout = run.plan.layout;
    memset(run.work.Get(), 0, run.cbWork);
    LePut16(run.work.Get(), 0, FAT_MEDIA_ENTRY);
    LePut16(run.work.Get(), 2, FAT_EOC);
    Text(run.reports, RESTORE_INFO, TEXT("Post-processing allocation structures...."));
    // The FAT table: the first FAT's entries, bounded by the data area.
    FatTable fat{run.work.Get(), layout.wFatSectors * (disk.dwBytesPerSector / 2)};
    const uint32_t dwDataSectors = layout.dwTotalSectors - layout.dwData;
    FixupGeometry geometry{run.plan.imagePbr, run.newPbr, layout.dwData, dwDataSectors, dwDataSectors};
    FixupDetail detail;
    detail.szText[0] = 0;
    if (FixupDirectory(disk.device, geometry, &fat, layout.dwRoot, layout.dwRootSectors, &detail) != 0) {
        // The reason, as the post-processing prints it, then the failure.
        if (detail.szText[0]) Text(run.reports, RESTORE_CONSOLE, detail.szText);
        Text(run.reports, RESTORE_ERROR, TEXT("***ERROR*** error while updating FATs and directories....\n"));
        return false;
    }
    if (!DiskWrite(disk, layout.dwFat1, layout.wFatSectors, run.work.Get(), run.cbWork) ||
        !DiskWrite(disk, layout.dwFat1 + layout.wFatSectors, layout.wFatSectors, run.work.Get(), run.cbWork)) {
        Text(run.reports, RESTORE_ERROR, TEXT("***ERROR*** While writing fixed up FAT"));
        return false;
    }
    return true;
}

// Everything else on stable storage, then the new MBR, then that too: a disk
// stopped at any moment before carries no partition table.
bool WriteMbrLast(RestoreRun& run) {
    const RestoreDisk& disk = run.disk;
    if (!DiskFlush(disk)) {
        Text(run.reports, RESTORE_ERROR, TEXT("***ERROR*** While writing fixed up FAT"));
        return false;
    }
    if (!TableAllowed(disk) || !DiskWrite(disk, 0, 1, run.newMbr, SECTOR_BYTES) || !DiskFlush(disk)) {
        Text(run.reports, RESTORE_ERROR, TEXT("***ERROR*** Couldn't write MBR to disk.\n"));
        return false;
    }
    return true;
}

// Copies the image's sectors from qwDataOffset on onto the disk (read in
// runs, written in chunks), with progress. The image's sector 0 is kept in
// pSector0 and written as zeros, and that first chunk is put on stable
// storage before any other: until the last write no partition table on the
// disk describes what is being written.
bool CopySectors(const RestoreDisk& disk, const ByteStore& image, uint64_t qwDataOffset, const RestoreReports& reports,
                 const TransferBuffer& buffer, uint32_t dwChunkSectors, uint64_t qwSectorCount, uint8_t* pSector0) {
    const uint32_t dwSectorBytes = disk.dwBytesPerSector;
    const uint32_t dwRunSectors = RUN_BYTES >= dwSectorBytes ? RUN_BYTES / dwSectorBytes : 1;
    uint32_t dwNext = 0;
    while (dwNext < qwSectorCount) {
        const uint32_t nRun = RunSectors(dwNext, qwSectorCount - dwNext, dwRunSectors);
        if (!ImageRead(image, qwDataOffset + static_cast<uint64_t>(dwNext) * dwSectorBytes, buffer.Get(),
                       static_cast<size_t>(nRun) * dwSectorBytes)) {
            Text(reports, RESTORE_CONSOLE, TEXT("***ERROR*** Error reading the IMG file!\n"));
            return false;
        }
        if (dwNext == 0) {
            memcpy(pSector0, buffer.Get(), dwSectorBytes);
            memset(buffer.Get(), 0, dwSectorBytes);
        }
        for (uint32_t i = 0; i < nRun;) {
            const uint32_t n = nRun - i < dwChunkSectors ? nRun - i : dwChunkSectors;
            const bool fFirst = dwNext == 0;
            if (!DiskWrite(disk, dwNext, n, buffer.Get() + size_t(i) * dwSectorBytes, n * dwSectorBytes) ||
                (fFirst && !DiskFlush(disk))) {
                Text(reports, RESTORE_CONSOLE, TEXT("***ERROR*** Error writing to the disk device!\n"));
                return false;
            }
            i += n;
            dwNext += n;
            reports.pfnProgress(reports.pContext, dwNext, qwSectorCount);
        }
    }
    return true;
}

// Everything else on stable storage, then the image's sector 0, then that too.
bool WriteSector0Last(const RestoreDisk& disk, const RestoreReports& reports, uint64_t qwSectorCount,
                      const uint8_t* pSector0) {
    const bool fWritten =
        qwSectorCount == 0 || (DiskFlush(disk) && TableAllowed(disk) &&
                               DiskWrite(disk, 0, 1, pSector0, disk.dwBytesPerSector) && DiskFlush(disk));
    if (!fWritten) Text(reports, RESTORE_CONSOLE, TEXT("***ERROR*** Error writing to the disk device!\n"));
    return fWritten;
}

}  // namespace

bool WriteRestore(const RestoreDisk& disk, const ByteStore& image, const RestorePlan& plan,
                  const RestoreWriteOptions& options, const RestoreReports& reports) {
    RestoreRun run{disk, image, plan, reports, {}, {}, {}, 0};
    return PrepareWrites(run, options) && WriteBootArea(run) && CopyAreas(run) && RebuildFat(run) && WriteMbrLast(run);
}

int WriteFlatData(const RestoreDisk& disk, const ByteStore& image, const FlatPlan& plan,
                  const RestoreReports& reports) {
    // The plan's last read was at the data's start; the copy reads on from there.
    if (!ImageReaches(image, plan.qwDataOffset)) {
        Text(reports, RESTORE_ERROR, TEXT("***ERROR*** Image file operation error\r\n"));
        return FLAT_ERR_ACCESS;
    }
    // The transfer buffer, and room for the image's sector 0, are obtained
    // before the volume is taken off line, so that running out of memory
    // leaves the unit as it was.
    const uint32_t dwSectorBytes = disk.dwBytesPerSector;
    const uint32_t dwChunkSectors =
        ChunkSectors(disk, dwSectorBytes >= FLAT_TRANSFER_BYTES ? 1 : FLAT_TRANSFER_BYTES / dwSectorBytes);
    const size_t cbRun = RUN_BYTES >= dwSectorBytes ? RUN_BYTES : dwSectorBytes;
    TransferBuffer buffer, sector0;
    if (!buffer.Allocate(cbRun) || !sector0.Allocate(dwSectorBytes)) {
        Text(reports, RESTORE_ERROR, TEXT("***ERROR*** fatal allocation error!\r\n"));
        return FLAT_ERR_TRANSFER;
    }
    DiskDismount(disk);
    if (!CopySectors(disk, image, plan.qwDataOffset, reports, buffer, dwChunkSectors, plan.qwSectorCount,
                     sector0.Get()) ||
        !WriteSector0Last(disk, reports, plan.qwSectorCount, sector0.Get())) {
        return FLAT_ERR_TRANSFER;
    }
    return FLAT_OK;
}
