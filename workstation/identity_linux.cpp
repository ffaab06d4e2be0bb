// Identities of the workstation's disks; see identity.h.

#include "workstation/identity_linux.h"
#include "workstation/identity.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fstream>

namespace ws {

namespace {

// Loop block devices have major 7 on Linux. KeysOf compares it with the whole disk's major before
// asking the loop driver anything.
constexpr unsigned LOOP_DEVICE_MAJOR = 7;

// Follows links, and takes any stat failure, a refused permission included, as absence.
bool Exists(const std::string& strPath) {
    struct stat st;
    return stat(strPath.c_str(), &st) == 0;
}

// What the loop driver says of the loop device open as fd.
bool LoopStatus(int fd, struct loop_info64* pInfo) {
    // Cleared first, so that a failed ioctl leaves zeros rather than stack bytes.
    memset(pInfo, 0, sizeof(*pInfo));
    return ioctl(fd, LOOP_GET_STATUS64, pInfo) == 0;
}

// lo_rdevice is nonzero only when a block device backs the loop, so the test against 0 keeps a
// file-backed loop from ever matching a block key.
bool SameBacking(const struct loop_info64& info, const ObjectKey& key) {
    if (key.fBlock) return info.lo_rdevice != 0 && info.lo_rdevice == key.qwDevice;
    return info.lo_device == key.qwDevice && info.lo_inode == key.qwInode;
}

// Whether the loop device lo (attached, with its backing path from sysfs)
// reads what key names: the loop driver's answer when the device opens
// here, else the backing path's stat (a file renamed or deleted since the
// loop was set up is then missed).
bool LoopReads(LoopDevice* pLoop, const ObjectKey& key) {
    const int fd = open(pLoop->strName.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd >= 0) {
        struct loop_info64 info;
        const bool fStatus = LoopStatus(fd, &info);
        close(fd);
        if (fStatus) {
            // Only the driver gives the offset: a loop device that does not open here and is
            // matched by its path keeps qwOffset 0.
            pLoop->qwOffset = info.lo_offset;
            if (SameBacking(info, key)) return true;
            // A file system whose files report another device than the
            // one the loop driver keeps (btrfs subvolumes): the path decides.
            if (key.fBlock || info.lo_inode != key.qwInode) return false;
        }
    }
    struct stat st;
    if (stat(pLoop->strBacking.c_str(), &st) != 0) return false;
    // Both kinds must agree before numbers are compared, since qwDevice holds st_rdev for a block
    // key but st_dev for a file key.
    if (key.fBlock != S_ISBLK(st.st_mode)) return false;
    return key.fBlock ? st.st_rdev == key.qwDevice : st.st_dev == key.qwDevice && st.st_ino == key.qwInode;
}

// Keeps the order of first insertion, so the object's own key stays at the front in KeysOf.
void AddKey(std::vector<ObjectKey>* pKeys, const ObjectKey& key) {
    if (std::find(pKeys->begin(), pKeys->end(), key) == pKeys->end()) pKeys->push_back(key);
}

void AddLoopsOver(std::vector<ObjectKey>* pKeys, const ObjectKey& backing) {
    // The list is built once, before the first AddKey, so backing may refer into *pKeys: it is not
    // read again after the vector grows.
    for (const LoopDevice& loop : LoopDevicesOver(backing)) AddKey(pKeys, BlockKey(loop.dev));
}

}  // namespace

std::string SysfsOf(dev_t dev) {
    return "/sys/dev/block/" + std::to_string(major(dev)) + ":" + std::to_string(minor(dev));
}

std::string FirstLineOf(const std::string& strPath) {
    std::ifstream in(strPath);
    std::string line;
    std::getline(in, line);
    const size_t nFirst = line.find_first_not_of(" \t\r\n");
    if (nFirst == std::string::npos) return "";
    // Both ends are inclusive, hence the + 1: for " 8:0" the first is 1 and the last 3, giving 3
    // characters.
    return line.substr(nFirst, line.find_last_not_of(" \t\r\n") - nFirst + 1);
}

bool ParseDeviceNumber(const std::string& strText, dev_t* pDev) {
    unsigned uMajor = 0, uMinor = 0;
    char cAfter = 0;
    // The trailing %c catches leftovers: "8:1" converts two fields and passes, "8:1x" converts
    // three and is refused. *pDev is then left as it was.
    if (sscanf(strText.c_str(), "%u:%u%c", &uMajor, &uMinor, &cAfter) != 2) return false;
    *pDev = makedev(uMajor, uMinor);
    return true;
}

std::string DeviceName(dev_t dev) {
    char szLink[PATH_MAX];
    // readlink writes no terminator, so one byte is kept free for it. The link's last component is
    // the kernel name: a target ending in "/sda/sda1" gives "/dev/sda1".
    const ssize_t n = readlink(SysfsOf(dev).c_str(), szLink, sizeof(szLink) - 1);
    if (n <= 0) return std::to_string(major(dev)) + ":" + std::to_string(minor(dev));
    szLink[n] = 0;
    const char* pszName = strrchr(szLink, '/');
    return std::string("/dev/") + (pszName ? pszName + 1 : szLink);
}

bool IsPartition(dev_t dev) { return Exists(SysfsOf(dev) + "/partition"); }

dev_t WholeDiskOf(dev_t dev) {
    dev_t whole = dev;
    // The kernel resolves the sysfs link before "..", which therefore leads to the parent disk's
    // folder: for 8:1 under sda, "/../dev" reads "8:0".
    if (IsPartition(dev) && ParseDeviceNumber(FirstLineOf(SysfsOf(dev) + "/../dev"), &whole)) return whole;
    return dev;
}

std::vector<LoopDevice> LoopDevicesOver(const ObjectKey& key) {
    std::vector<LoopDevice> loops;
    DIR* pDir = opendir("/sys/block");
    if (!pDir) return loops;
    while (dirent* pEntry = readdir(pDir)) {
        if (strncmp(pEntry->d_name, "loop", 4) != 0) continue;
        const std::string strBase = std::string("/sys/block/") + pEntry->d_name;
        LoopDevice loop;
        // Only an attached loop device has a backing file.
        loop.strBacking = FirstLineOf(strBase + "/loop/backing_file");
        if (loop.strBacking.empty() || !ParseDeviceNumber(FirstLineOf(strBase + "/dev"), &loop.dev)) continue;
        loop.strName = std::string("/dev/") + pEntry->d_name;
        // LoopReads also fills in qwOffset, so it must run before the move.
        if (LoopReads(&loop, key)) loops.push_back(std::move(loop));
    }
    closedir(pDir);
    // readdir promises no order; sorting by device number makes the result repeatable.
    std::sort(loops.begin(), loops.end(), [](const LoopDevice& a, const LoopDevice& b) { return a.dev < b.dev; });
    return loops;
}

bool LoopBackingOf(int fd, ObjectKey* pBacking) {
    struct loop_info64 info;
    // The ioctl also fails on a loop device with nothing attached; *pBacking is then untouched.
    if (!LoopStatus(fd, &info)) return false;
    *pBacking = info.lo_rdevice != 0 ? BlockKey(static_cast<dev_t>(info.lo_rdevice))
                                     : FileKey(static_cast<dev_t>(info.lo_device), static_cast<ino_t>(info.lo_inode));
    return true;
}

std::vector<ObjectKey> KeysOf(int fd, const struct stat& st) {
    std::vector<ObjectKey> keys = {KeyOf(st)};
    if (!S_ISBLK(st.st_mode)) {
        AddLoopsOver(&keys, keys.front());
        return keys;
    }
    const dev_t whole = WholeDiskOf(st.st_rdev);
    AddKey(&keys, BlockKey(whole));
    ObjectKey backing;
    // The whole disk's major is tested because a partition of a loop device may carry another
    // major.
    if (fd >= 0 && major(whole) == LOOP_DEVICE_MAJOR && LoopBackingOf(fd, &backing)) {
        AddKey(&keys, backing);
        // This finds the loop device itself again among those over its backing; AddKey drops the
        // repeat.
        AddLoopsOver(&keys, backing);
    }
    AddLoopsOver(&keys, BlockKey(whole));
    return keys;
}

bool IdentityOfFile(FileHandle h, ObjectKey* pKey) {
    struct stat st;
    if (fstat(h, &st) != 0) return false;
    *pKey = KeyOf(st);
    return true;
}

// stat follows links, so a link and its target give the same key. *pKey is written only on
// success.
bool IdentityOfPath(const std::string& strPath, ObjectKey* pKey) {
    struct stat st;
    if (stat(strPath.c_str(), &st) != 0) return false;
    *pKey = KeyOf(st);
    return true;
}

}  // namespace ws
