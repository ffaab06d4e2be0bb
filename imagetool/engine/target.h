// The target disk of `info --target` and `check --target`: given as a
// sector count with optional geometry ("SECTORS[,heads=H,spt=S,sector=B]",
// SECTORS also with a K, M, G or T suffix in bytes), and seen as the tool
// on the unit would see a blank disk of that size whose driver reports that
// geometry: the device layer's own rule (DeriveDiskGeometry) on what the
// workstation's geometry rule reports for such a disk.
#pragma once

#include <cstdint>
#include <string>

#include "disk/disk_geometry.h"
#include "restore/flat_plan.h"
#include "restore/restore_plan.h"
#include "workstation/geometry.h"

struct BlankDisk {
    uint64_t qwSectors = 0;  // the disk's size in sectors of dwSectorBytes
    bool fHeads = false;
    uint32_t dwHeads = 0;
    bool fSectorsPerTrack = false;
    uint32_t dwSectorsPerTrack = 0;
    uint32_t dwSectorBytes = 512;
};

// Parses the text. False with the reason.
bool ParseTarget(const std::string& strText, BlankDisk* pBlank, std::string* pstrError);

// A size in bytes: a number, or one with a K, M, G or T suffix (KiB to
// TiB: 1K is 1024). False when the text is not one.
bool ParseByteSize(const std::string& strText, uint64_t* pqwBytes);

// The disk as the tool sees it.
struct ResolvedTarget {
    BlankDisk blank;
    DiskGeometry geometry;  // after the device layer's rule: whole cylinders
};
ResolvedTarget ResolveTarget(const BlankDisk& blank);

// What a disk file of that size opened with those heads= and spt= options
// reports (IOCTL_DISK_GETINFO) by the workstation's geometry rule: the plxce
// run that restores onto such a file sees this.
ws::ReportedDisk ReportedBlankDisk(const BlankDisk& blank);
// The device layer's own rule (disk/disk_geometry.h) on what a disk
// reports by the workstation's rule, with its sector 0 (or nullptr).
void DeriveDiskGeometry(const ws::ReportedDisk& disk, const BYTE* pSector0, DiskGeometry* pGeometry);

// The same disk for the restore's and the flat write's plans.
RestoreTarget ToRestoreTarget(const ResolvedTarget& target);
FlatTarget ToFlatTarget(const ResolvedTarget& target);

// "4194304 sectors (2.0 GiB)" and the like, for text output.
std::string DescribeSectors(uint64_t qwSectors, uint32_t dwSectorBytes = 512);
