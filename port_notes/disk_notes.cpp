/*
 * Puts into words what is known about a disk and the restore planned for it, using sector bytes,
 * geometry and plans that the caller has already read or computed. Each line is built from small
 * phrase helpers, so that a device, a size or a geometry reads the same wherever it occurs.
 * Several functions return an empty text when there is nothing worth saying, which a caller has to
 * allow for. No state is kept between calls, so the order of calls matters only where one result
 * feeds another: ReadRestoredPartition fills the partition that RestoredLayoutLine describes.
 */
#include "port_notes/disk_notes.h"

#include "ondisk/fat_layout.h"
#include "ondisk/le.h"
#include "port_notes/note_services.h"

namespace {

// The largest cluster size the table gives (32 KiB): what plxce-image write
// repacks an image to at most.
constexpr uint8_t LARGEST_TABLE_SPC = 64;
// Under this share of the disk (in tenths) the partition is worth a word.
constexpr uint64_t FILLED_TENTHS = 9;

NoteText Device(int nDevice) { return Ascii("DSK") + Number(static_cast<uint64_t>(nDevice)) + Ascii(":"); }

// "C x H x S" of a geometry, for the whole cylinders it names.
NoteText Cylinders(const DiskGeometry& geometry) {
    return Number(geometry.dwCylinders) + Ascii(" cylinders of ") + Number(geometry.dwHeads) + Ascii(" x ") +
           Number(geometry.dwSectorsPerTrack);
}

// Without closing punctuation, because callers use it both as the start and as the end of a
// sentence.
NoteText WholeCylinders(int nDevice, const DiskGeometry& geometry) {
    return Device(nDevice) + Ascii(" has ") + Number(geometry.dwTotalSectors) + Ascii(" sectors in its whole cylinders (") +
           Cylinders(geometry) + Ascii(")");
}

NoteText SectorsAndClusters(uint32_t dwSectors, uint8_t bSecPerClus) {
    // Widened before multiplying: 8388608 sectors of 512 bytes are 4 GiB, which would wrap to 0 in
    // 32 bits.
    return Size(static_cast<uint64_t>(dwSectors) * SECTOR_BYTES) + Ascii(" (") + Number(dwSectors) +
           Ascii(" sectors) with ") + Size(static_cast<uint64_t>(bSecPerClus) * SECTOR_BYTES) + Ascii(" clusters");
}

}  // namespace

NoteText DescribeDisk(int nDevice, const NoteDisk& disk) {
    NoteText text = Device(nDevice) + Ascii(" ") + disk.strName;
    if (!disk.strModel.empty()) text += Ascii(" (") + disk.strModel + Ascii(")");
    return text + Ascii(", ") + Size(disk.qwBytes);
}

// Empty when sector 0 has no boot signature or when the first partition starts exactly one track
// in. With 63 sectors per track, a start of 63 gives no line, while a start of 2048 gives one
// ending in the remark on the 63-sector limit.
NoteText PartitionStartLine(int nDevice, const BYTE* pSector0, const DiskGeometry& geometry) {
    if (LeGet16(pSector0, BOOT_SIG_OFFSET) != BOOT_SIGNATURE) return NoteText();
    const uint32_t dwStart = LeGet32(pSector0, MBR_PART1_LBA);
    if (dwStart == geometry.dwSectorsPerTrack) return NoteText();
    return Device(nDevice) + Ascii(" names sector ") + Number(dwStart) +
           Ascii(" as its first partition's start, which the unit would take for its sectors per track; plxce takes ") +
           Number(geometry.dwSectorsPerTrack) +
           Ascii(dwStart == 0 ? " (0 is no track size)" : " (a track holds at most 63 sectors)");
}

// False without a boot signature in the MBR, and then *pPartition is left untouched. A zero sector
// count or cluster size also gives false, but by then the fields have been overwritten, so use
// them only after true.
bool ReadRestoredPartition(const BYTE* pMbr, const BYTE* pBootRecord, RestoredPartition* pPartition) {
    if (LeGet16(pMbr, BOOT_SIG_OFFSET) != BOOT_SIGNATURE) return false;
    pPartition->dwStart = LeGet32(pMbr, MBR_PART1_LBA);
    pPartition->dwSectors = LeGet32(pMbr, MBR_PART1_SECTORS);
    pPartition->bSecPerClus = pBootRecord[BPB_SecPerClus];
    return pPartition->dwSectors != 0 && pPartition->bSecPerClus != 0;
}

NoteText RestoredLayoutLine(int nDevice, const RestoredPartition& partition, uint64_t qwDiskBytes,
                            const DiskGeometry& geometry, const RestorePlan& plan) {
    const uint64_t qwBytes = static_cast<uint64_t>(partition.dwSectors) * SECTOR_BYTES;
    NoteText line = Device(nDevice) + Ascii(" partition of ") +
                    SectorsAndClusters(partition.dwSectors, partition.bSecPerClus) + Ascii(", ") +
                    Share(qwBytes, qwDiskBytes) + Ascii(" of the ") + Size(qwDiskBytes) + Ascii(" disk");
    // Compares in tenths without dividing, so nothing is lost to rounding: a partition of 90 on a
    // disk of 100 gives 900 >= 900 and counts as filled.
    if (qwBytes * 10 >= qwDiskBytes * FILLED_TENTHS) return line;
    // What the same disk takes with the largest clusters the table gives.
    RestoreLayout widest{};
    // The hint is added only if a layout with the largest clusters succeeds and yields a partition
    // bigger than the present one; otherwise the plain description stands. The root entry count
    // comes from the image's own boot record.
    if (ComputeRestoreLayout(geometry.dwSectorsPerTrack, geometry.dwHeads, geometry.dwCylinders, LARGEST_TABLE_SPC,
                             LeGet16(plan.imagePbr, BPB_RootEntCnt), SECTOR_BYTES, &widest) != LAYOUT_OK ||
        widest.dwPartitionSectors <= partition.dwSectors) {
        return line;
    }
    return line + Ascii("; plxce-image write lays the image out with larger clusters to fill ") +
           Share(static_cast<uint64_t>(widest.dwPartitionSectors) * SECTOR_BYTES, qwDiskBytes) + Ascii(" of it");
}

// Works out what the unit's own rule would give for this geometry and the image's cluster size,
// and sets it against the layout in the plan. Outcomes other than the two handled here give an
// empty text.
NoteText UnitRuleLine(int nDevice, const DiskGeometry& geometry, const RestorePlan& plan) {
    const uint8_t bImageSpc = plan.imagePbr[BPB_SecPerClus];
    const UnitRule rule = UnitRuleOf(geometry.dwSectorsPerTrack, geometry.dwHeads, geometry.dwCylinders, bImageSpc);
    const NoteText instead = Ascii("; plxce laid out ") +
                             SectorsAndClusters(plan.layout.dwPartitionSectors, plan.layout.bSecPerClus) +
                             Ascii(" instead");
    if (rule.outcome == UNIT_RULE_CLUSTER_TEST) {
        // The first track lies outside the partition, so it is taken off before dividing. For
        // example, 4194367 sectors with 63 per track leave 4194304, which at 32 sectors per
        // cluster makes 131072 clusters.
        const uint32_t dwClusters = (rule.dwTotalSectors - geometry.dwSectorsPerTrack) / rule.bSecPerClus;
        return Device(nDevice) +
               Ascii(" the unit would refuse this disk with \"***ERROR*** Number of disk clusters is too big.\": its "
                     "rule gives this image ") +
               SectorsAndClusters(rule.dwTotalSectors - geometry.dwSectorsPerTrack, rule.bSecPerClus) + Ascii(", ") +
               Number(dwClusters) + Ascii(" clusters where FAT16 takes at most 65526") + instead;
    }
    if (rule.outcome == UNIT_RULE_NO_CLUSTER_SIZE) {
        return Device(nDevice) + Ascii(" the unit's rule gives this disk of ") +
               Size(static_cast<uint64_t>(geometry.dwTotalSectors) * SECTOR_BYTES) + Ascii(" (") +
               Number(geometry.dwTotalSectors) + Ascii(" sectors) no cluster size for an image of ") +
               Size(static_cast<uint64_t>(bImageSpc) * SECTOR_BYTES) +
               Ascii(" clusters (its table gives 0, which the unit would divide by)") + instead;
    }
    return NoteText();
}

// The refusal is recognised by its address, not its wording: pass the same pointer the refusal was
// reported with, since a copy of the text matches nothing and gives an empty line.
NoteText RestoreSizeLine(int nDevice, const DiskGeometry& geometry, const RestorePlan& plan, LPCWSTR pszRefusal) {
    if (pszRefusal == szTargetTooSmall) {
        return WholeCylinders(nDevice, geometry) + Ascii("; a restore needs more than 8400");
    }
    if (pszRefusal != szImageLargerThanTarget) return NoteText();
    // One refusal covers two shortages. Either the whole image exceeds the disk, or it fits there
    // but its copied part exceeds the partition laid out, which is the case explained below.
    if (plan.qwImageSectors > geometry.dwTotalSectors) {
        return Ascii("the image holds ") + Number(plan.qwImageSectors) + Ascii(" sectors, its header included; ") +
               WholeCylinders(nDevice, geometry);
    }
    // Sectors from the start of the root directory to the end of the layout: a total of 100000
    // with the root at 500 leaves 99500.
    const uint32_t dwRoom = plan.layout.dwTotalSectors - plan.layout.dwRoot;
    return Ascii("the image's root directory and data area take ") + Number(plan.qwCopySectors) +
           Ascii(" sectors; the partition laid out for ") + Device(nDevice) + Ascii(" holds ") + Number(dwRoom) +
           Ascii(" from its root directory on");
}

// For use once a flat image has been refused for its size: there is no empty result, and if the
// sector count fits, the partition's end is given as the reason without being tested here.
NoteText FlatSizeLine(int nDevice, const DiskGeometry& geometry, const FlatPlan& plan) {
    if (plan.qwSectorCount > geometry.dwTotalSectors) {
        return Ascii("the image holds ") + Number(plan.qwSectorCount) + Ascii(" disk sectors; ") +
               WholeCylinders(nDevice, geometry);
    }
    return Ascii("the image's first partition runs past the last of the ") + Number(geometry.dwTotalSectors) +
           Ascii(" sectors in ") + Device(nDevice) + Ascii("'s whole cylinders (") + Cylinders(geometry) + Ascii(")");
}
