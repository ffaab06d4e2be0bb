// The plan of a flat write: every check of the image file that can refuse
// a flat write, as one function over the file's bytes and the target's
// size that touches no device. The flat write runs it before it takes the
// volume off line; plxce-image check runs the same function.
#pragma once

#include <cstdint>

#include "platform/ce.h"
#include "restore/image_source.h"

// The flat write's results (WriteFlatImage, flat_write.h), which a refusal
// carries.
constexpr int FLAT_OK = 0;
constexpr int FLAT_ERR_ACCESS = 3;    // device, image file or a seek in it unusable
constexpr int FLAT_ERR_TRANSFER = 4;  // length, size or a transfer fault

// The target as its DiskDevice reports it.
struct FlatTarget {
    uint32_t dwBytesPerSector;
    uint32_t dwTotalSectors;  // whole cylinders
};

// What the plan asks of its caller on the way. Every member may be null.
struct FlatPlanHooks {
    void* pContext;
    // The informational texts where they fall among the checks:
    // "Validating the image header...", "WARNING: Header signature not
    // present, assuming NOHEADER!", "Performing FLATCOPY to target device...".
    void (*pfnNotice)(void* pContext, LPCWSTR pszText);
    // The sectors to copy and the target's sectors, just before they are
    // compared (the flat write's diagnostic line).
    void (*pfnSectorCount)(void* pContext, uint64_t qwSectors, uint32_t dwTargetSectors);
};

// The flat write's refusal for size (FlatRefusal::pszMessage is this very
// array): "***ERROR*** The target disk is too small!\n".
extern const WCHAR szFlatTargetTooSmall[];

// Why a flat write is refused: its text, whether it goes to standard output
// in every mode (fConsole) or is reported (ReportError), and the flat
// write's result (FLAT_ERR_ACCESS or FLAT_ERR_TRANSFER).
struct FlatRefusal {
    LPCWSTR pszMessage;
    bool fConsole;
    int nResult;
};

struct FlatPlan {
    bool fHeader;            // a valid header leads the file
    uint64_t qwDataOffset;   // 512 with a header, else 0
    uint64_t qwSectorCount;  // device sectors to write from sector 0
};

// Runs the flat write's checks in its order: the file's length against the
// device's sector size, the header (present and valid, or absent), the data
// in whole sectors, its size against the target, and, when the data begins
// with an MBR, its first partition against the target's last sector. True
// with *pPlan filled, or false with *pRefusal saying why. Reads only
// through image.pfnReadAt and writes nothing outside *pPlan and *pRefusal.
// The image is qwImageBytes long.
bool PlanFlatWrite(const ByteStore& image, uint64_t qwImageBytes, const FlatTarget& target, const FlatPlanHooks& hooks,
                   FlatPlan* pPlan, FlatRefusal* pRefusal);
