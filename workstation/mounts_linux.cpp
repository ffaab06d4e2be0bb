// Mounts, swap areas and what is built on the workstation's disks; see
// mounts.h.

#include "workstation/mounts.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "workstation/file_io.h"

namespace ws {

namespace {

constexpr int NESTING_LIMIT = 16;  // devices built on devices, at most this deep

// The names in a sysfs folder (without "." and "..").
std::vector<std::string> NamesIn(const std::string& strFolder) {
    std::vector<std::string> names;
    DIR* pDir = opendir(strFolder.c_str());
    if (!pDir) return names;
    while (dirent* pEntry = readdir(pDir)) {
        if (pEntry->d_name[0] != '.') names.emplace_back(pEntry->d_name);
    }
    closedir(pDir);
    std::sort(names.begin(), names.end());
    return names;
}

// The device number of a block device known by its kernel name ("dm-0").
bool NumberOfName(const std::string& strName, dev_t* pDev) {
    return ParseDeviceNumber(FirstLineOf("/sys/class/block/" + strName + "/dev"), pDev);
}

// "device-mapper device NAME (dm-0)", "md device md0", or the kernel name.
std::string DescribeHolder(const std::string& strName) {
    const std::string strMapped = FirstLineOf("/sys/class/block/" + strName + "/dm/name");
    if (!strMapped.empty()) return "device-mapper device " + strMapped + " (" + strName + ")";
    if (strName.rfind("md", 0) == 0) return "md device " + strName;
    return "/dev/" + strName;
}

// One way a block device is used, for the subject that names it ("it",
// "its partition /dev/sdb1", "/dev/loop5 over it"); "" when unused.
std::string DirectUse(dev_t dev, const std::string& strSubject, const std::vector<MountRecord>& mounts,
                      const std::vector<SwapArea>& swaps) {
    for (const MountRecord& mount : mounts) {
        struct stat st;
        const bool fSource = mount.strSource.rfind("/dev/", 0) == 0 && stat(mount.strSource.c_str(), &st) == 0 &&
                             S_ISBLK(st.st_mode) && st.st_rdev == dev;
        if ((mount.fDevice && mount.dev == dev) || fSource) {
            return strSubject + " is mounted at " + mount.strMountPoint + "; unmount it first";
        }
    }
    for (const SwapArea& swap : swaps) {
        if (swap.fKnown && swap.key == BlockKey(dev)) {
            return strSubject + " is an active swap area; swapoff it first";
        }
    }
    const std::vector<std::string> holders = NamesIn(SysfsOf(dev) + "/holders");
    if (!holders.empty()) {
        return strSubject + " is part of " + DescribeHolder(holders.front()) + "; take that device down first";
    }
    return "";
}

std::string LoopSubject(const LoopDevice& loop, const std::string& strOver) {
    std::string str = loop.strName + " over " + strOver;
    if (loop.qwOffset != 0) str += " (from byte " + std::to_string(loop.qwOffset) + ")";
    return str;
}

std::string BlockUse(dev_t dev, const std::string& strSubject, const std::string& strPartitionSubject,
                     const std::vector<MountRecord>& mounts, const std::vector<SwapArea>& swaps, int nDepth);

// The uses of the loop devices over what key names (a file or a block
// device called strOver in the text).
std::string LoopUse(const ObjectKey& key, const std::string& strOver, const std::vector<MountRecord>& mounts,
                    const std::vector<SwapArea>& swaps, int nDepth) {
    if (nDepth > NESTING_LIMIT) return "";
    for (const LoopDevice& loop : LoopDevicesOver(key)) {
        const std::string strLoop = LoopSubject(loop, strOver);
        const std::string strUse =
            BlockUse(loop.dev, strLoop, "the partition %s of " + strLoop, mounts, swaps, nDepth + 1);
        if (!strUse.empty()) return strUse;
    }
    return "";
}

// The uses of a block device (strSubject), of its partitions
// (strPartitionSubject, with %s for the partition's name) and of the loop
// devices over it.
std::string BlockUse(dev_t dev, const std::string& strSubject, const std::string& strPartitionSubject,
                     const std::vector<MountRecord>& mounts, const std::vector<SwapArea>& swaps, int nDepth) {
    std::string strUse = DirectUse(dev, strSubject, mounts, swaps);
    if (!strUse.empty()) return strUse;
    for (dev_t partition : PartitionsOf(dev)) {
        std::string strPartition = strPartitionSubject;
        const size_t nAt = strPartition.find("%s");
        if (nAt != std::string::npos) strPartition.replace(nAt, 2, DeviceName(partition));
        strUse = DirectUse(partition, strPartition, mounts, swaps);
        if (!strUse.empty()) return strUse;
    }
    return LoopUse(BlockKey(dev), strSubject, mounts, swaps, nDepth);
}

// The backing of a loop device known by number: what the loop driver says
// when the device opens here, else the stat of the path sysfs gives.
bool LoopBackingByNumber(dev_t dev, ObjectKey* pBacking) {
    const int fd = open(DeviceName(dev).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd >= 0) {
        const bool fKnown = LoopBackingOf(fd, pBacking);
        close(fd);
        if (fKnown) return true;
    }
    const std::string strBacking = FirstLineOf(SysfsOf(dev) + "/loop/backing_file");
    struct stat st;
    if (strBacking.empty() || stat(strBacking.c_str(), &st) != 0) return false;
    *pBacking = KeyOf(st);
    return true;
}

void AddDisksUnder(dev_t dev, int nDepth, std::vector<ObjectKey>* pKeys) {
    if (nDepth > NESTING_LIMIT || major(dev) == 0) return;
    for (dev_t d : {dev, WholeDiskOf(dev)}) {
        if (std::find(pKeys->begin(), pKeys->end(), BlockKey(d)) == pKeys->end()) pKeys->push_back(BlockKey(d));
    }
    ObjectKey backing;
    if (!FirstLineOf(SysfsOf(WholeDiskOf(dev)) + "/loop/backing_file").empty() &&
        LoopBackingByNumber(WholeDiskOf(dev), &backing)) {
        pKeys->push_back(backing);
        if (backing.fBlock) AddDisksUnder(static_cast<dev_t>(backing.qwDevice), nDepth + 1, pKeys);
    }
    for (const std::string& strSlave : NamesIn(SysfsOf(dev) + "/slaves")) {
        dev_t slave = 0;
        if (NumberOfName(strSlave, &slave)) AddDisksUnder(slave, nDepth + 1, pKeys);
    }
}

// Adds the device, its whole disk and every device it is built on.
void AddSystemDevice(dev_t dev, const std::string& strWhy, int nDepth, SystemDisks* pDisks) {
    struct stat st;
    if (nDepth > NESTING_LIMIT || stat(SysfsOf(dev).c_str(), &st) != 0) return;
    pDisks->emplace(dev, strWhy);
    pDisks->emplace(WholeDiskOf(dev), strWhy);
    for (const std::string& strSlave : NamesIn(SysfsOf(dev) + "/slaves")) {
        dev_t slave = 0;
        if (NumberOfName(strSlave, &slave)) AddSystemDevice(slave, strWhy, nDepth + 1, pDisks);
    }
}

}  // namespace

std::vector<MountRecord> ReadMounts() {
    std::vector<MountRecord> mounts;
    std::ifstream in("/proc/self/mountinfo");
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string strId, strParent, strDevice, strRoot;
        MountRecord mount;
        fields >> strId >> strParent >> strDevice >> strRoot >> mount.strMountPoint;
        mount.strMountPoint = UnescapeField(mount.strMountPoint);
        mount.fDevice = ParseDeviceNumber(strDevice, &mount.dev);
        const size_t nDash = line.find(" - ");
        if (nDash != std::string::npos) std::istringstream(line.substr(nDash + 3)) >> mount.strType >> mount.strSource;
        mount.strSource = UnescapeField(mount.strSource);
        mounts.push_back(std::move(mount));
    }
    return mounts;
}

std::string UnescapeField(const std::string& str) {
    std::string out;
    for (size_t i = 0; i < str.size(); ++i) {
        const bool fOctal = str[i] == '\\' && i + 3 < str.size() && str[i + 1] >= '0' && str[i + 1] <= '3' &&
                            str[i + 2] >= '0' && str[i + 2] <= '7' && str[i + 3] >= '0' && str[i + 3] <= '7';
        if (fOctal) {
            out += static_cast<char>((str[i + 1] - '0') * 64 + (str[i + 2] - '0') * 8 + (str[i + 3] - '0'));
            i += 3;
        } else {
            out += str[i];
        }
    }
    return out;
}

std::vector<SwapArea> ReadSwaps() {
    std::vector<SwapArea> swaps;
    std::ifstream in("/proc/swaps");
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
        SwapArea swap;
        std::istringstream(line) >> swap.strName;
        if (swap.strName.empty()) continue;
        // A swap file that was deleted is listed with " (deleted)" after it.
        swap.strName = UnescapeField(swap.strName);
        struct stat st;
        swap.fKnown = stat(swap.strName.c_str(), &st) == 0;
        if (swap.fKnown) swap.key = KeyOf(st);
        swaps.push_back(std::move(swap));
    }
    return swaps;
}

std::vector<dev_t> PartitionsOf(dev_t whole) {
    std::vector<dev_t> partitions;
    if (IsPartition(whole)) return partitions;
    for (const std::string& strName : NamesIn(SysfsOf(whole))) {
        const std::string strFolder = SysfsOf(whole) + "/" + strName;
        dev_t dev = 0;
        struct stat st;
        if (stat((strFolder + "/partition").c_str(), &st) == 0 &&
            ParseDeviceNumber(FirstLineOf(strFolder + "/dev"), &dev)) {
            partitions.push_back(dev);
        }
    }
    return partitions;
}

std::string FindUse(int fd, const struct stat& st) {
    const std::vector<MountRecord> mounts = ReadMounts();
    const std::vector<SwapArea> swaps = ReadSwaps();
    if (S_ISBLK(st.st_mode)) {
        std::string strUse = BlockUse(st.st_rdev, "it", "its partition %s", mounts, swaps, 0);
        ObjectKey backing;
        // A loop device: what else stands over its backing file.
        if (strUse.empty() && fd >= 0 && LoopBackingOf(fd, &backing)) {
            for (const LoopDevice& loop : LoopDevicesOver(backing)) {
                if (loop.dev == st.st_rdev) continue;
                strUse = BlockUse(loop.dev, loop.strName + ", over the same file,",
                                  "the partition %s of " + loop.strName, mounts, swaps, 1);
                if (!strUse.empty()) break;
            }
        }
        return strUse.empty() ? "" : "in use: " + strUse;
    }
    for (const SwapArea& swap : swaps) {
        if (swap.fKnown && swap.key == KeyOf(st)) return "in use: it is an active swap file; swapoff it first";
    }
    const std::string strUse = LoopUse(KeyOf(st), "it", mounts, swaps, 0);
    return strUse.empty() ? "" : "in use: " + strUse;
}

std::string FindBlockDeviceUse(dev_t dev) {
    const std::string strUse = BlockUse(dev, "it", "its partition %s", ReadMounts(), ReadSwaps(), 0);
    return strUse.empty() ? "" : "in use: " + strUse;
}

std::vector<ObjectKey> DisksUnder(dev_t fsDevice) {
    std::vector<ObjectKey> keys;
    AddDisksUnder(fsDevice, 0, &keys);
    return keys;
}

SystemDisks FindSystemDisks() {
    SystemDisks disks;
    struct stat st;
    if (stat("/", &st) == 0)
        AddSystemDevice(st.st_dev, DeviceName(st.st_dev) + " holds the root file system", 0, &disks);
    for (const MountRecord& mount : ReadMounts()) {
        if (mount.fDevice && major(mount.dev) != 0) {
            AddSystemDevice(mount.dev, DeviceName(mount.dev) + " is mounted on " + mount.strMountPoint, 0, &disks);
        }
        // File systems with a device number of their own (btrfs) name
        // their device as the source.
        const std::string& strSource = mount.strSource;
        if (strSource.rfind("/dev/", 0) == 0 && stat(strSource.c_str(), &st) == 0 && S_ISBLK(st.st_mode)) {
            AddSystemDevice(st.st_rdev, strSource + " is mounted on " + mount.strMountPoint, 0, &disks);
        }
    }
    for (const SwapArea& swap : ReadSwaps()) {
        if (!swap.fKnown) continue;
        // A swap partition's own number, or the device a swap file lies on.
        const dev_t dev = static_cast<dev_t>(swap.key.qwDevice);
        if (major(dev) != 0) AddSystemDevice(dev, swap.strName + " is a swap area", 0, &disks);
    }
    return disks;
}

}  // namespace ws
