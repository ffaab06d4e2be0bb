// The writing phases of a restore and of a flat write, over any disk (a
// sector device) and any image (a byte store): what RestoreCompactImage and
// WriteFlatImage do
// once their plan has accepted the image. plxce runs them over its
// DiskDevice and its image file; a companion program runs the same phases
// over a host disk and an image it reads once for several disks.
#pragma once

#include <cstddef>
#include <cstdint>

#include "io/byte_store.h"
#include "io/sector_device.h"
#include "platform/ce.h"
#include "restore/fixup.h"
#include "restore/flat_plan.h"
#include "restore/restore_plan.h"

// The disk the phases write: its sector device (its requests and
// flushes; the post-processing reads the copied directories back through
// it) and its geometry (as the plan was made for). Every callback returns
// 0, or a negative code of io/io_result.h.
struct RestoreDisk {
    SectorDevice device;
    uint32_t dwSectorsPerTrack;
    uint32_t dwHeads;
    uint32_t dwBytesPerSector;
    // Takes the disk's volume off line before the first write; its outcome
    // is not examined. May be null (nothing to take off line). Given the
    // device's context.
    void (*pfnDismount)(void* pContext);
    // Asked once everything else is on stable storage, just before sector 0
    // (the partition table) is written: anything but 0 ends the write there,
    // its text reported, so the disk is left without a table. May be null
    // (the table is written).
    int (*pfnBeforeTable)(void* pTableContext) = nullptr;
    void* pTableContext = nullptr;
    // The copy's writes: at most this many sectors each, 0 for the unit's
    // chunks (16 KiB of the flat write, 16 sectors of the restore's copy). A
    // host disk of the companion program takes whole runs of the image.
    uint32_t dwMaxChunkSectors = 0;
};

// Where the phases' texts go, in the operation's own words.
enum RestoreChannel {
    RESTORE_INFO,     // a status text (ReportInfo)
    RESTORE_ERROR,    // the failure (ReportError)
    RESTORE_CONSOLE,  // a line printed on standard output in every mode
};
struct RestoreReports {
    void* pContext;
    void (*pfnText)(void* pContext, RestoreChannel channel, LPCWSTR pszText);
    // The copy has written qwDone of qwTotal sectors (called after each
    // chunk; the caller decides what a rise of the percentage shows).
    void (*pfnProgress)(void* pContext, uint64_t qwDone, uint64_t qwTotal);
    // The compact restore's copy is over (the console's progress line is
    // cleared then). May be null.
    void (*pfnCopyEnd)(void* pContext);
};

// What a compact restore is given besides its plan. The program's own
// services the phases use come with it: how a boot-code file is read and
// the tick counter, so that the phases reach no file and no clock
// themselves.
struct RestoreWriteOptions {
    LPCWSTR pszMbrCode = nullptr;  // the -icmbr: file, or nullptr
    LPCWSTR pszPbrCode = nullptr;  // the -icpbr: file, or nullptr
    // Reads the BOOT_CODE_BYTES of a boot-code file into pbCode (plxce:
    // ReadBootCodeFile, restore/unit_io.h); false when the file cannot be
    // read or is shorter. Needed when a boot-code file is given: without it
    // the file counts as unreadable.
    bool (*pfnReadBootCode)(LPCWSTR pszPath, uint8_t* pbCode) = nullptr;
    // The boot record's volume ID: the tick counter's value (pfnTickCount)
    // when the boot record is made, unless fFixedVolumeId or there is no
    // tick counter.
    bool fFixedVolumeId = false;
    uint32_t dwVolumeId = 0;
    uint32_t (*pfnTickCount)() = nullptr;
};

// Writes the compact image the plan accepted onto the disk: the new MBR and
// boot record built (and the boot-code files and the work buffer had, the
// last refusals, before any write), the volume off line, sector 0 cleared
// and flushed, the boot record and reserved sectors, the root directory and
// data area in 16-sector chunks, the post-processing and both FAT copies,
// a flush, then the new MBR and a flush. True on success; false when a
// step failed, its text reported (the disk keeps what was written: no MBR
// until the last write).
bool WriteRestore(const RestoreDisk& disk, const ByteStore& image, const RestorePlan& plan,
                  const RestoreWriteOptions& options, const RestoreReports& reports);

// Writes a flat image the flat write's plan accepted: from plan.qwDataOffset
// on, plan.qwSectorCount sectors from sector 0 in 16 KiB chunks, sector 0
// written as zeros first and last with its own bytes, each flushed. Returns
// FLAT_OK, FLAT_ERR_ACCESS (the image's data cannot be reached) or
// FLAT_ERR_TRANSFER (no transfer buffer, a read or a write failed), its
// text reported.
int WriteFlatData(const RestoreDisk& disk, const ByteStore& image, const FlatPlan& plan, const RestoreReports& reports);
