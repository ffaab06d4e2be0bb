// What a disk holds, for plxce-image disks on every system; see
// disk_contents.h.
#include "imagetool/commands/disk_contents.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>

#include "imagetool/engine/image_open.h"
#include "imagetool/engine/volume_facts.h"
#include "ondisk/fat_layout.h"
#include "ondisk/le.h"

namespace {

// The names of the partition types a flash disk is likely to carry.
const char* PartitionTypeName(uint8_t bType) {
    switch (bType) {
        case 0x01:
            return "FAT12";
        case 0x04:
        case 0x06:
        case 0x0E:
            return "FAT16";
        case 0x0B:
        case 0x0C:
            return "FAT32";
        case 0x07:
            return "NTFS or exFAT";
        case 0x82:
            return "Linux swap";
        case 0x83:
            return "Linux";
        case 0x8E:
            return "Linux LVM";
        case 0xEE:
            return "GPT";
        case 0xEF:
            return "EFI system";
        default:
            return "";
    }
}

// A boot sector of a file system laid over the whole disk (no partition
// table): a jump, 512-byte sectors.
bool WholeDiskBootSector(const uint8_t* pSector) {
    return (pSector[0] == 0xEB || pSector[0] == 0xE9) && LeGet16(pSector, BPB_BytsPerSec) == SECTOR_BYTES;
}

// What sector 0 says where the product's engine opens no FAT16 volume.
Json DescribeOther(const uint8_t* pMbr) {
    // Without the boot signature nothing else in the sector is interpreted, so a blank disk and
    // one with random bytes both come out as "none".
    if (LeGet16(pMbr, BOOT_SIG_OFFSET) != BOOT_SIGNATURE) return Json{{"kind", "none"}};
    const uint8_t bType = pMbr[MBR_PART1_TYPE];
    Json j{{"kind", "other"}};
    // Only the first of the table's four entries is looked at. Type 0 there means an empty entry
    // or a sector that is no table at all, and the boot sector test tells the two apart.
    if (bType == 0) {
        j["what"] = WholeDiskBootSector(pMbr) ? "a file system on the whole disk" : "no first partition";
        return j;
    }
    const std::string strName = PartitionTypeName(bType);
    char sz[8];
    snprintf(sz, sizeof(sz), "0x%02X", bType);
    j["partitionType"] = sz;
    // A type without a name is given by number alone: 0x83 reads "partition 1: type 0x83 (Linux)",
    // 0xA5 just "partition 1: type 0xA5".
    j["what"] = "partition 1: type " + std::string(sz) + (strName.empty() ? "" : " (" + strName + ")");
    return j;
}

}  // namespace

namespace {

// Which keys h holds depends on its kind, so each branch reads only what that kind carries:
// "error" for unreadable, "what" for other. A new kind needs its own branch before the label is
// read.
std::string HoldsText(const Json& h) {
    const std::string strKind = h["kind"].get<std::string>();
    if (strKind == "noMedium") return "no medium";
    if (strKind == "none") return "no partition table";
    if (strKind == "unreadable") return "cannot be read: " + h["error"].get<std::string>();
    if (strKind == "other") return "another file system (" + h["what"].get<std::string>() + ")";
    std::string str =
        (strKind == "unit" ? "a unit's FAT16 volume \"" : "a FAT16 volume \"") + h["label"].get<std::string>() + "\"";
    if (strKind == "fat16") return str + " (no IMAGE.INI)";
    str += ", ModDate " + (h["modDate"].is_null() ? std::string("(none)") : h["modDate"].get<std::string>());
    return str + ", PLXBIOS " + (h["plxbios"].is_null() ? std::string("(none)") : h["plxbios"].get<std::string>());
}

void PrintDisk(const Json& d) {
    auto text = [](const Json& v, const char* pszNone) {
        return v.is_null() ? std::string(pszNone) : v.get<std::string>();
    };
    const std::string strTransport = d["transport"].get<std::string>();
    std::string str = d["device"].get<std::string>() + "  " + (strTransport.empty() ? "?" : strTransport) + "  " +
                      (d["removable"].get<bool>() ? "removable" : "fixed") + "  " + text(d["model"], "(no model)") +
                      "  serial " + text(d["serial"], "unknown") + "  " +
                      SizeText(static_cast<double>(d["bytes"].get<uint64_t>())) + "  " + HoldsText(d["holds"]);
    if (!d["inUse"].is_null()) str += "  " + d["inUse"].get<std::string>();
    str += d["writable"].get<bool>() ? "  write takes it" : "  write refuses it: " + d["refusal"].get<std::string>();
    // The finished line passes through TerminalText as a whole, because the model, label and
    // settings in it come from the device.
    std::cout << TerminalText(str) << "\n";
}

}  // namespace

void PrintDisks(const Json& disks, bool fJson, const char* pszNone) {
    // With fJson an empty array is still printed as a document, and pszNone is not used.
    if (fJson) {
        PrintJson(Json{{"disks", disks}});
    } else if (disks.empty()) {
        std::cout << pszNone << "\n";
    } else {
        for (const Json& d : disks) PrintDisk(d);
    }
}

Json DescribeDiskContents(ws::FileHandle fd, const std::string& strName) {
    OpenedImage disk;
    std::string strError;
    uint8_t mbr[SECTOR_BYTES] = {};
    if (!disk.reader.OpenDescriptor(fd, strName, &strError)) return Json{{"kind", "unreadable"}, {"error", strError}};
    // Sector 0 is read on its own first: a read error here is told as "unreadable", and the bytes
    // are kept for DescribeOther if no volume opens.
    if (!disk.reader.Read(0, mbr, SECTOR_BYTES)) {
        return Json{{"kind", "unreadable"}, {"error", strerror(disk.reader.LastErrno())}};
    }
    // Read as a disk, never as an image file written onto it.
    ImageVolume volume;
    // The header is read first because fHeader is tested before the volume is opened. Any failure
    // in this chain falls back to what sector 0 says, and its error text is dropped.
    if (!ReadImageHeader(&disk, &strError) || disk.fHeader || !OpenImageVolume(&disk, &volume, &strError) ||
        disk.kind != KIND_FLAT) {
        return DescribeOther(mbr);
    }
    Json settings = DescribeSettings(volume);
    // IMAGE.INI alone decides between "unit" and "fat16"; a unit may still have null modDate or
    // plxbios, which HoldsText prints as "(none)".
    Json j{{"kind", settings["imageIni"].get<bool>() ? "unit" : "fat16"}};
    // The label is the boot sector's fixed-width field, not a volume entry of the root directory.
    j["label"] = FixedText(volume.bootSector + BS_VolLab, BS_VOLLAB_BYTES);
    j["modDate"] = settings["modDate"];
    j["plxbios"] = settings["plxbios"];
    return j;
}
