// verify for a compact image: what the restore writes onto the disk,
// computed by the restore's own plan, layout and post-processing from the
// image and the disk's geometry, compared with what the disk holds.
#pragma once

#include <optional>
#include <string>

#include "imagetool/engine/image_open.h"
#include "imagetool/engine/output.h"
#include "restore/restore_plan.h"

class Progress;

struct CompactVerification {
    bool fEqual = false;
    std::string strPath;  // the first difference: where ("" for none, "/" for the volume)
    std::string strWhat;  // and what
    uint64_t qwFiles = 0;
    uint64_t qwFolders = 0;
    uint64_t qwBytes = 0;
};

// The geometry a restore onto the disk saw: the heads and sectors per
// track it wrote into the boot record where they are plausible (the boot
// record lies where pMbr's partition starts, one track in), else what plxce
// on this host sees for a disk of this size; whole cylinders of the disk's
// size. pMbr: the disk's sector 0, or null when it cannot be read.
RestoreTarget DiskGeometryOf(const ImageReader& disk, const uint8_t* pMbr);

// Compares the disk with what a restore of the image onto it writes: the
// MBR (boot code, partition table), the boot record (every field but the
// volume ID, which the restore takes from its clock) and its reserved
// sectors, every directory sector for sector ("." and "..", names,
// attributes, times, sizes, deleted and long-name entries, as the
// post-processing writes them), both FAT copies, and every file's bytes.
// pszMbrCode and pszPbrCode: the boot-code files the restore was given.
// False with *pstrError when the comparison cannot be made (a file cannot
// be read); a disk that differs gives true with fEqual false.
bool VerifyCompactImage(OpenedImage& image, const ImageReader& disk, const std::optional<std::string>& mbrCode,
                        const std::optional<std::string>& pbrCode, Progress* pProgress, CompactVerification* pResult,
                        std::string* pstrError);

// verify for a flat image: its data (behind its header) against the disk's
// first bytes, with progress. True when they are equal; false with
// *pstrWhat saying where they differ, or what cannot be read.
bool VerifyFlatImage(const OpenedImage& image, const ImageReader& disk, Progress* pProgress, std::string* pstrWhat);
