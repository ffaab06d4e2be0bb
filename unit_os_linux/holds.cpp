// The port's holds on disks and its register of open image files; see
// host_holds.h.

#include <fcntl.h>
#include <linux/loop.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include "unit_os_linux/host_holds.h"
#include "unit_os_linux/host_internal.h"

namespace host {

namespace {

constexpr unsigned LOOP_DEVICE_MAJOR = 7;
constexpr int HOLD_REFUSED = -2;  // TakeHold: the disk is in use

// What this process has open under one identity.
struct KeyEntry {
    std::weak_ptr<DeviceHold> primary;  // the hold whose first identity this is
    int nDeviceHolds = 0;               // holds that have this identity among theirs
    int nImages = 0;                    // image files open under this identity
};

struct HoldRegistry {
    std::mutex mutex;
    std::map<ObjectKey, KeyEntry> entries;
};

HoldRegistry& TheHolds() {
    static HoldRegistry* pRegistry = new HoldRegistry;  // used until the process ends
    return *pRegistry;
}

// Drops an entry that nothing uses any more; call with the mutex held.
void ForgetIfUnused(HoldRegistry& registry, std::map<ObjectKey, KeyEntry>::iterator it) {
    if (it->second.nDeviceHolds == 0 && it->second.nImages == 0) registry.entries.erase(it);
}

// Lowers one count of the entry of every key (KeyEntry::nDeviceHolds or
// KeyEntry::nImages) and forgets the entries nothing uses any more.
void ReleaseKeys(const std::vector<ObjectKey>& keys, int KeyEntry::*pnCount) {
    HoldRegistry& registry = TheHolds();
    std::lock_guard<std::mutex> lock(registry.mutex);
    for (const ObjectKey& key : keys) {
        auto it = registry.entries.find(key);
        if (it == registry.entries.end()) continue;
        --(it->second.*pnCount);
        ForgetIfUnused(registry, it);
    }
}

// The first line of a small text file, without its line end; empty when it
// cannot be read.
std::string FirstLine(const std::string& strPath) {
    std::ifstream in(strPath);
    std::string line;
    std::getline(in, line);
    return line;
}

// The whole disk of a block device that is a partition (sysfs names it as
// the partition's parent); false for a whole disk or when sysfs does not say.
bool WholeDiskOf(dev_t rdev, dev_t* pWhole) {
    const std::string strBase = "/sys/dev/block/" + std::to_string(major(rdev)) + ":" + std::to_string(minor(rdev));
    struct stat st;
    if (stat((strBase + "/partition").c_str(), &st) != 0) return false;
    unsigned uMajor = 0, uMinor = 0;
    if (sscanf(FirstLine(strBase + "/../dev").c_str(), "%u:%u", &uMajor, &uMinor) != 2) return false;
    *pWhole = makedev(uMajor, uMinor);
    return true;
}

// Opens the descriptor that holds the disk fd names towards other
// programs: an exclusive open of the same block device, or a locked
// description of the file. HOLD_REFUSED with the last error and the reason
// when the disk is in use.
int TakeHold(const std::string& strPath, int fd, const struct stat& st, std::string* pstrReason) {
    if (S_ISBLK(st.st_mode)) {
        // Reopened through the descriptor, so that it is the same device
        // whatever the path names now; by the path where /proc is missing.
        int fdHold = open(("/proc/self/fd/" + std::to_string(fd)).c_str(), O_RDONLY | O_EXCL | O_CLOEXEC);
        if (fdHold < 0 && errno == ENOENT) fdHold = open(strPath.c_str(), O_RDONLY | O_EXCL | O_CLOEXEC);
        if (fdHold >= 0) return fdHold;
        const int nErr = errno;
        *pstrReason = nErr == EBUSY ? HeldBlockDeviceReason(st) : strerror(nErr);
        SetLastError(ErrorFromErrno(nErr));
        return HOLD_REFUSED;
    }
    // A lock belongs to the open description: a duplicate keeps it after
    // the descriptor it came from is closed.
    int fdHold = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (fdHold < 0) {
        *pstrReason = strerror(errno);
        SetLastError(ErrorFromErrno(errno));
        return HOLD_REFUSED;
    }
    if (!LockHostFile(fdHold, LOCK_EX)) {
        close(fdHold);
        *pstrReason = HeldFileReason(st);
        return HOLD_REFUSED;
    }
    return fdHold;
}

}  // namespace

std::vector<ObjectKey> KeysOf(int fd, const struct stat& st) {
    if (!S_ISBLK(st.st_mode)) return {ObjectKey{false, st.st_dev, st.st_ino}};
    std::vector<ObjectKey> keys = {ObjectKey{true, st.st_rdev, 0}};
    dev_t whole = st.st_rdev;
    if (WholeDiskOf(st.st_rdev, &whole)) keys.push_back(ObjectKey{true, whole, 0});
    if (fd >= 0 && major(whole) == LOOP_DEVICE_MAJOR) {
        struct loop_info64 info;
        memset(&info, 0, sizeof(info));
        if (ioctl(fd, LOOP_GET_STATUS64, &info) == 0) keys.push_back(ObjectKey{false, info.lo_device, info.lo_inode});
    }
    return keys;
}

DeviceHold::~DeviceHold() {
    // Closed first, so that an open of the disk just after finds it free.
    if (m_fdHold >= 0) close(m_fdHold);
    ReleaseKeys(m_keys, &KeyEntry::nDeviceHolds);
}

std::shared_ptr<DeviceHold> AcquireDeviceHold(const std::string& strPath, int fd, const struct stat& st,
                                              std::string* pstrReason) {
    std::vector<ObjectKey> keys = KeysOf(fd, st);
    HoldRegistry& registry = TheHolds();
    std::lock_guard<std::mutex> lock(registry.mutex);
    auto it = registry.entries.find(keys.front());
    if (it != registry.entries.end()) {
        if (std::shared_ptr<DeviceHold> pHold = it->second.primary.lock()) return pHold;
    }
    for (const ObjectKey& key : keys) {
        auto itKey = registry.entries.find(key);
        if (itKey != registry.entries.end() && itKey->second.nImages > 0) {
            *pstrReason = "in use by this run as an image file";
            SetLastError(ERROR_SHARING_VIOLATION);
            return nullptr;
        }
    }
    const int fdHold = TakeHold(strPath, fd, st, pstrReason);
    if (fdHold == HOLD_REFUSED) return nullptr;
    auto pHold = std::make_shared<DeviceHold>(keys, fdHold);
    for (const ObjectKey& key : keys) ++registry.entries[key].nDeviceHolds;
    registry.entries[keys.front()].primary = pHold;
    return pHold;
}

ImageOpen::~ImageOpen() { ReleaseKeys(m_keys, &KeyEntry::nImages); }

std::unique_ptr<ImageOpen> RegisterImageOpen(int fd, const struct stat& st) {
    std::vector<ObjectKey> keys = KeysOf(fd, st);
    HoldRegistry& registry = TheHolds();
    std::lock_guard<std::mutex> lock(registry.mutex);
    for (const ObjectKey& key : keys) {
        auto it = registry.entries.find(key);
        if (it != registry.entries.end() && it->second.nDeviceHolds > 0) {
            SetLastError(ERROR_SHARING_VIOLATION);
            return nullptr;
        }
    }
    for (const ObjectKey& key : keys) ++registry.entries[key].nImages;
    return std::make_unique<ImageOpen>(std::move(keys));
}

bool IsHeldDeviceBacking(const struct stat& st) {
    HoldRegistry& registry = TheHolds();
    std::lock_guard<std::mutex> lock(registry.mutex);
    for (const ObjectKey& key : KeysOf(-1, st)) {
        auto it = registry.entries.find(key);
        if (it != registry.entries.end() && it->second.nDeviceHolds > 0) return true;
    }
    return false;
}

bool LockHostFile(int fd, int nOperation) {
    for (;;) {
        if (flock(fd, nOperation | LOCK_NB) == 0) return true;
        if (errno == EINTR) continue;
        if (errno == EWOULDBLOCK) {
            SetLastError(ERROR_SHARING_VIOLATION);
            return false;
        }
        // A file system without locks (ENOLCK, EOPNOTSUPP, EINVAL): nothing
        // to take; the file is used as it was before locks.
        return true;
    }
}

std::string HeldFileReason(const struct stat& st) {
    // /proc/locks: "N: FLOCK ADVISORY WRITE PID MAJ:MIN:INODE START END",
    // the device numbers in hex; a waiter's line carries "->" after N.
    std::ifstream locks("/proc/locks");
    std::string line;
    while (std::getline(locks, line)) {
        std::istringstream fields(line);
        std::string strNumber, strKind, strMode, strAccess, strPid, strFile;
        fields >> strNumber >> strKind;
        if (strKind == "->") continue;
        fields >> strMode >> strAccess >> strPid >> strFile;
        unsigned uMajor = 0, uMinor = 0;
        unsigned long long ullInode = 0;
        if (sscanf(strFile.c_str(), "%x:%x:%llu", &uMajor, &uMinor, &ullInode) != 3) continue;
        if (uMajor != major(st.st_dev) || uMinor != minor(st.st_dev) || ullInode != st.st_ino) continue;
        if (strPid == std::to_string(getpid())) continue;
        const std::string strName = FirstLine("/proc/" + strPid + "/comm");
        return "in use by another program: process " + strPid + (strName.empty() ? "" : " (" + strName + ")") +
               " holds a lock on it";
    }
    return "in use by another program: it holds a lock on the file";
}

std::string HeldBlockDeviceReason(const struct stat& st) {
    for (const MountRecord& mount : ReadMounts()) {
        if (!mount.fDevice) continue;
        if (mount.dev == st.st_rdev) return "in use: mounted at " + mount.strMountPoint;
        dev_t whole = mount.dev;
        if (WholeDiskOf(mount.dev, &whole) && whole == st.st_rdev) {
            return "in use: a partition of it is mounted at " + mount.strMountPoint;
        }
    }
    return "in use by another program, which holds it exclusively";
}

bool ParseDeviceNumber(const std::string& strText, dev_t* pDev) {
    unsigned uMajor = 0, uMinor = 0;
    if (sscanf(strText.c_str(), "%u:%u", &uMajor, &uMinor) != 2) return false;
    *pDev = makedev(uMajor, uMinor);
    return true;
}

std::vector<MountRecord> ReadMounts() {
    std::vector<MountRecord> mounts;
    std::ifstream in("/proc/self/mountinfo");
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string strId, strParent, strDevice, strRoot;
        MountRecord mount;
        fields >> strId >> strParent >> strDevice >> strRoot >> mount.strMountPoint;
        mount.fDevice = ParseDeviceNumber(strDevice, &mount.dev);
        const size_t nDash = line.find(" - ");
        if (nDash != std::string::npos) std::istringstream(line.substr(nDash + 3)) >> mount.strType >> mount.strSource;
        mounts.push_back(std::move(mount));
    }
    return mounts;
}

}  // namespace host
