// Unit disks for the capture tests, made by sfdisk, mkfs.fat and mtools: a
// partition at sector 63 up to the end of a disk of whole 16 x 63 cylinders,
// holding a tree with "Documents and Settings", IMAGE.INI, long names, deep
// folders, empty and one-cluster files, attributes, distinct times and a
// fragmented file.
#pragma once

#include <string>
#include <vector>

#include "tests/support/fat_tools.h"
#include "tests/support/plxce_run.h"

namespace testsupport {

constexpr uint32_t UNIT_HEADS = 16;
constexpr uint32_t UNIT_SPT = 63;
constexpr uint32_t UNIT_CYLINDER = UNIT_HEADS * UNIT_SPT;
constexpr const char* CAPTURE_TIME = "2026-05-04 03:02:01";  // the host's fixed local time
constexpr const char* CAPTURE_MODDATE = "05/04/2026 03:02";  // as the stamp writes it
constexpr const char* UNIT_MODDATE = "01/02/2003 04:05";
constexpr const char* EXCLUDED = "Documents and Settings";

struct UnitDisk {
    std::string strPath;
    UnitDiskRecipe plan;
    uint64_t Offset() const { return UnitDiskVolumeOffset(plan); }
    uint64_t Bytes() const { return UnitDiskVolumeBytes(plan); }
    std::string Image() const { return MtoolsImage(strPath, Offset()); }
    // The value of PLXCE_DSKn for it: its geometry given, so that its
    // cylinders are whole.
    std::string Device() const { return strPath + ",heads=" + std::to_string(UNIT_HEADS); }
};

// The IMAGE.INI of the unit, with its own date or with another.
std::string UnitIni(const std::string& strModDate = UNIT_MODDATE);

// Makes the unit disk strPath of nCylinders cylinders with clusters of
// bSectorsPerCluster sectors; the test fails when a tool fails.
UnitDisk MakeCaptureSource(const std::string& strPath, uint8_t bSectorsPerCluster, uint32_t nCylinders);

// The tree a capture of the unit must give: the unit's tree without the
// excluded folder, IMAGE.INI stamped with the capture date.
std::vector<TreeItem> CapturedTree(const std::vector<TreeItem>& unitTree);

// mdir's listing of every folder (names, sizes, dates, times, long names,
// the label) without what a re-laid volume cannot keep: the serial number,
// free space, ".", ".." and, with fWithoutExcluded, the excluded folder.
std::string NormalizedListing(const std::string& strImage, bool fWithoutExcluded);
// mattrib's attributes of every item, likewise without the excluded folder.
std::string AttributeListing(const std::string& strImage, bool fWithoutExcluded);

// The environment of a capture or a write of the disk on DSK1:.
std::map<std::string, std::string> UnitEnv(const std::string& strDevice);

}  // namespace testsupport
