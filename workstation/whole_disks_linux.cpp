// The whole disks of /sys/block; see whole_disks.h.

#include "workstation/whole_disks.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "workstation/identity_linux.h"

namespace ws {

namespace {

constexpr unsigned LOOP_DEVICE_MAJOR = 7;
constexpr uint64_t SYSFS_SECTOR_BYTES = 512;  // /sys/block/*/size counts 512-byte sectors whatever the disk's
constexpr int SYSFS_NESTING_LIMIT = 16;       // sysfs folders above a disk's, at most this many looked at

bool Exists(const std::string& strPath) {
    struct stat st;
    return stat(strPath.c_str(), &st) == 0;
}

// A decimal attribute; false when it is not there or not a number.
bool NumberOf(const std::string& strPath, uint64_t* pqw) {
    const std::string strText = FirstLineOf(strPath);
    if (strText.empty() || strText.find_first_not_of("0123456789") != std::string::npos || strText.size() > 19) {
        return false;
    }
    *pqw = std::strtoull(strText.c_str(), nullptr, 10);
    return true;
}

// A USB disk's serial number lies with its USB device, some levels up.
std::string SerialAbove(const std::string& strDevice) {
    char szReal[PATH_MAX];
    if (!realpath(strDevice.c_str(), szReal)) return "";
    std::string strPath = szReal;
    for (int i = 0; i < SYSFS_NESTING_LIMIT && strPath.size() > strlen("/sys/devices"); ++i) {
        const std::string strSerial = FirstLineOf(strPath + "/serial");
        if (!strSerial.empty()) return strSerial;
        strPath = strPath.substr(0, strPath.rfind('/'));
    }
    return "";
}

// The unit serial number page (SCSI VPD 0x80): its text after 4 bytes.
std::string SerialFromVpd(const std::string& strPath) {
    std::ifstream in(strPath, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes.size() <= 4) return "";
    std::string strText;
    for (size_t i = 4; i < bytes.size(); ++i) {
        if (bytes[i] > ' ' && bytes[i] < 0x7F) strText += bytes[i];
    }
    return strText;
}

// The entry of /sys/block/NAME; false when it is not a disk's.
bool ReadEntry(const std::string& strName, WholeDisk* pDisk) {
    const std::string strBase = "/sys/block/" + strName;
    WholeDisk d;
    dev_t dev = 0;
    if (strName.empty() || strName[0] == '.' || !ParseDeviceNumber(FirstLineOf(strBase + "/dev"), &dev)) return false;
    d.qwDevice = dev;
    d.strName = strName;
    std::string strNode = strName;
    std::replace(strNode.begin(), strNode.end(), '!', '/');
    d.strNode = "/dev/" + strNode;
    uint64_t qwSectors = 0;
    if (NumberOf(strBase + "/size", &qwSectors) && qwSectors <= UINT64_MAX / SYSFS_SECTOR_BYTES) {
        d.qwBytes = qwSectors * SYSFS_SECTOR_BYTES;
    }
    d.fDiskseq = NumberOf(strBase + "/diskseq", &d.qwDiskseq);
    d.fRemovable = FirstLineOf(strBase + "/removable") == "1";
    d.fReadOnly = FirstLineOf(strBase + "/ro") == "1";
    d.fHardware = Exists(strBase + "/device");
    d.fLoop = major(dev) == LOOP_DEVICE_MAJOR;
    if (d.fLoop) {
        d.strBacking = FirstLineOf(strBase + "/loop/backing_file");
        (void)NumberOf(strBase + "/loop/offset", &d.qwLoopOffset);
    }
    *pDisk = std::move(d);
    return true;
}

}  // namespace

std::vector<WholeDisk> ListWholeDisks() {
    std::vector<WholeDisk> disks;
    DIR* pDir = opendir("/sys/block");
    if (!pDir) return disks;
    while (dirent* pEntry = readdir(pDir)) {
        WholeDisk d;
        if (ReadEntry(pEntry->d_name, &d)) disks.push_back(std::move(d));
    }
    closedir(pDir);
    std::sort(disks.begin(), disks.end(), [](const WholeDisk& a, const WholeDisk& b) { return a.strName < b.strName; });
    return disks;
}

bool ReadWholeDisk(uint64_t qwDevice, WholeDisk* pDisk) {
    const dev_t dev = static_cast<dev_t>(qwDevice);
    if (IsPartition(dev)) return false;
    char szLink[PATH_MAX];
    const ssize_t n = readlink(SysfsOf(dev).c_str(), szLink, sizeof(szLink) - 1);
    if (n <= 0) return false;
    szLink[n] = 0;
    const char* pszName = strrchr(szLink, '/');
    return ReadEntry(pszName ? pszName + 1 : szLink, pDisk) && pDisk->qwDevice == qwDevice;
}

DiskFacts DescribeWholeDisk(uint64_t qwWhole) {
    const dev_t whole = static_cast<dev_t>(qwWhole);
    DiskFacts d;
    const std::string strBase = SysfsOf(whole);
    d.fRemovable = FirstLineOf(strBase + "/removable") == "1";
    d.fLoop = major(whole) == LOOP_DEVICE_MAJOR;
    // A bus's number for the maker (virtio's "0x1af4") names nobody.
    std::string strVendor = FirstLineOf(strBase + "/device/vendor");
    if (strVendor.rfind("0x", 0) == 0) strVendor.clear();
    std::string strModel = FirstLineOf(strBase + "/device/model");
    if (strModel.empty()) strModel = FirstLineOf(strBase + "/device/name");  // MMC and SD cards
    d.strModel = strVendor.empty() ? strModel : strModel.empty() ? strVendor : strVendor + " " + strModel;
    const std::string strBacking = FirstLineOf(strBase + "/loop/backing_file");
    if (!strBacking.empty()) d.strModel = "loop device of " + strBacking;
    for (const std::string& strAttribute : {strBase + "/device/serial", strBase + "/serial"}) {
        if (d.strSerial.empty()) d.strSerial = FirstLineOf(strAttribute);
    }
    if (d.strSerial.empty()) d.strSerial = SerialFromVpd(strBase + "/device/vpd_pg80");
    if (d.strSerial.empty() && Exists(strBase + "/device")) d.strSerial = SerialAbove(strBase + "/device");
    return d;
}

std::string TransportOf(const WholeDisk& disk) {
    if (disk.fLoop) return "loop";
    char szReal[PATH_MAX];
    if (!realpath(("/sys/block/" + disk.strName).c_str(), szReal)) return "";
    const std::string strPath = szReal;
    // The first bus on the way down from the machine decides: a SATA disk
    // in a USB enclosure is a USB disk.
    static const struct {
        const char* pszPart;
        const char* pszTransport;
    } rgBuses[] = {{"/usb", "usb"}, {"/nvme", "nvme"}, {"/mmc_host/", "mmc"}, {"/virtio", "virtio"}, {"/ata", "sata"}};
    size_t nFirst = std::string::npos;
    const char* pszTransport = "";
    for (const auto& bus : rgBuses) {
        const size_t n = strPath.find(bus.pszPart);
        if (n < nFirst) {
            nFirst = n;
            pszTransport = bus.pszTransport;
        }
    }
    if (*pszTransport == 0 && disk.fHardware && Exists("/sys/block/" + disk.strName + "/device/scsi_level")) {
        return "scsi";
    }
    return pszTransport;
}

}  // namespace ws
