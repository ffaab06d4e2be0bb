// The notes' lines about a disk: what DSKn: is, a first partition start the
// unit would take for its track size, what a restore laid out and where that
// goes beyond the unit's rules, and the sizes behind a refusal for size.
// Each returns the line without "plxce: ", or an empty text when there is
// nothing to say.
#pragma once

#include <cstdint>

#include "disk/disk_device.h"
#include "platform/ce.h"
#include "port_notes/note_services.h"
#include "port_notes/note_text.h"
#include "restore/flat_plan.h"
#include "restore/restore_layout.h"
#include "restore/restore_plan.h"

// "DSK1: /dev/sdb (SanDisk Cruzer Blade), 1.9 GiB".
NoteText DescribeDisk(int nDevice, const NoteDisk& disk);
// Sector 0 (512 bytes) carries 55 AA and names a first partition start the
// unit would take for its sectors per track while the tool takes another.
NoteText PartitionStartLine(int nDevice, const BYTE* pSector0, const DiskGeometry& geometry);

// A restored disk as its MBR and boot record say it is.
struct RestoredPartition {
    uint32_t dwStart;  // its first sector
    uint32_t dwSectors;
    uint8_t bSecPerClus;
};
// Reads the MBR's first partition and its boot record's cluster size out of
// the disk's first sector and the partition's first sector.
bool ReadRestoredPartition(const BYTE* pMbr, const BYTE* pBootRecord, RestoredPartition* pPartition);
// The partition's size, cluster size and share of the disk (qwDiskBytes),
// and, when that is under nine tenths and larger clusters would give more,
// what plxce-image write makes of it.
NoteText RestoredLayoutLine(int nDevice, const RestoredPartition& partition, uint64_t qwDiskBytes,
                            const DiskGeometry& geometry, const RestorePlan& plan);
// Where the restore laid out a partition although the unit's rule, for this
// target and image, ends at its cluster test or finds no cluster size.
NoteText UnitRuleLine(int nDevice, const DiskGeometry& geometry, const RestorePlan& plan);
// The sizes behind the restore's refusal for size (refusal is one of
// szImageLargerThanTarget and szTargetTooSmall).
NoteText RestoreSizeLine(int nDevice, const DiskGeometry& geometry, const RestorePlan& plan, LPCWSTR pszRefusal);
// The sizes behind the flat write's refusal for size.
NoteText FlatSizeLine(int nDevice, const DiskGeometry& geometry, const FlatPlan& plan);
