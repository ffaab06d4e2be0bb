// The plan of a restore: every check that can refuse a restore, as one
// function over the image's bytes and the target's geometry that touches
// no device. The restore runs it before its first write; a fuzz target or a
// companion tool runs the same function to see exactly what the restore
// would decide.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ondisk/fat_layout.h"
#include "platform/ce.h"
#include "restore/fixup.h"
#include "restore/image_source.h"
#include "restore/restore_layout.h"

// The target disk as the device reports it (after FixupCHS where the device
// gave no geometry at all).
struct RestoreTarget {
    uint32_t dwSectorsPerTrack;
    uint32_t dwHeads;
    uint32_t dwCylinders;
    uint32_t dwBytesPerSector;
};

// What the plan asks of its caller on the way. Every member may be null.
struct PlanHooks {
    void* pContext;
    // Receives the restore's informational texts where they fall among the
    // checks: "WARNING: Header signature not present, assuming NOHEADER!",
    // "Validating the image header...".
    void (*pfnNotice)(void* pContext, LPCWSTR pszText);
    // The BIOS family check on the header's target list (a terminated copy,
    // TARGET_BIOS_BYTES + 1 bytes, that the check may change): true when the
    // unit may take the image. Null: not checked (as with -xb).
    bool (*pfnAdmits)(void* pContext, char* pszTargetBios);
};

enum PlanResult {
    PLAN_COMPACT,  // a compact image that the target can take: *pPlan holds its layout
    PLAN_FLAT,     // a valid header says flat: the flat write takes the file
    PLAN_REFUSED,  // *pRefusal says why
};

// The restore's two refusals for size, by which a caller tells them from
// the others (RestoreRefusal::pszMessage is one of these very arrays).
extern const WCHAR szImageLargerThanTarget[];  // "***ERROR*** FATAL: Target disk is too small.\r\n"
extern const WCHAR szTargetTooSmall[];         // "***ERROR*** Target disk is too small.\n"

// Why a restore is refused: the error the restore reports (one of its fixed
// texts), after the detail line, printed on standard output, when there is one.
struct RestoreRefusal {
    LPCWSTR pszMessage;
    WCHAR szDetail[FIXUP_DETAIL_CHARS];  // empty when none
};

// What the plan found, for the phases that write.
struct RestorePlan {
    uint32_t dwHeaderSectors;     // image sectors before the MBR: 1 with a header, 0 without
    uint32_t dwImageSectorBytes;  // bytes per image sector: 512
    uint64_t qwImageSectors;      // the file's length in image sectors, the header included
    uint8_t imageMbr[SECTOR_BYTES];
    uint8_t imagePbr[SECTOR_BYTES];
    uint64_t qwRootOffset;        // file offset of the image's root directory
    uint64_t qwCopySectors;       // sectors from there to the end of the file
    uint32_t dwImageRootSectors;  // of those, the root directory's
    RestoreLayout layout;         // the target's
};

// Reads target sectors of the restored root directory and data area from
// the image instead: the copy puts image file offset qwRootOffset + k * 512
// at target sector dwRoot + k. ReadImageTree is a sector device's read
// over it (pContext: the ImageTreeReader): IO_DAMAGED for sectors outside
// the copied area, else the image read's result.
struct ImageTreeReader {
    const ByteStore* pImage;
    uint64_t qwRootOffset;
    uint32_t dwRoot;
    uint64_t qwSectors;  // sectors from the root directory to the end of the file
};
ImageTreeReader TreeReaderOf(const RestorePlan& plan, const ByteStore* pImage);
// The tree reader as a sector device that is only read.
SectorDevice ImageTreeDevice(ImageTreeReader* pReader);
int ReadImageTree(void* pContext, uint32_t dwFirst, uint32_t dwCount, void* pBuffer, uint32_t cbBuffer);

// Runs every check of a restore of `image` (qwImageBytes long) onto `target`, in the restore's
// order: file length against the device's sector size, header presence and
// validity, the BIOS family (hooks.pfnAdmits), the type byte, the image MBR,
// the sizes, the image boot record, the target's layout, and a dry run of
// the post-processing over the image's directory tree (fixup.h), which also
// proves that the real pass, reading the folders back from the disk, reads
// exactly the bytes the dry run read. Reads only through image.pfnReadAt and
// writes nothing outside *pPlan and *pRefusal. The memory it takes does
// not follow what the folders claim: a bitmap of the target's clusters (at
// most 8 KiB), and for each folder on the current path (at most 512) a
// window of at most 4 KiB of it and a stack frame.
PlanResult PlanRestore(const ByteStore& image, uint64_t qwImageBytes, const RestoreTarget& target,
                       const PlanHooks& hooks, RestorePlan* pPlan, RestoreRefusal* pRefusal);
