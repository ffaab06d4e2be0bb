// The holds of this process on the workstation's disks and its register of
// open image files; see holds.h.

#include "workstation/holds_linux.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include "workstation/identity_linux.h"
#include "workstation/mounts.h"

namespace ws {

namespace {

// What this process has open under one identity.
struct KeyEntry {
    std::weak_ptr<DiskHold> hold;  // the hold that has this identity among its own
    bool fOwn = false;             // it is that hold's own identity (its first)
    int nHolds = 0;                // holds that have this identity among theirs
    int nImages = 0;               // image files open under this identity
};

struct HoldRegistry {
    std::mutex mutex;
    std::map<ObjectKey, KeyEntry> entries;
};

HoldRegistry& TheHolds() {
    static HoldRegistry* pRegistry = new HoldRegistry;  // used until the process ends
    return *pRegistry;
}

// Lowers one count of the entry of every key and forgets the entries
// nothing uses any more.
void ReleaseKeys(const std::vector<ObjectKey>& keys, int KeyEntry::*pnCount) {
    HoldRegistry& registry = TheHolds();
    std::lock_guard<std::mutex> lock(registry.mutex);
    for (const ObjectKey& key : keys) {
        auto it = registry.entries.find(key);
        if (it == registry.entries.end()) continue;
        --(it->second.*pnCount);
        if (it->second.nHolds == 0) {
            it->second.hold.reset();
            it->second.fOwn = false;
        }
        if (it->second.nHolds == 0 && it->second.nImages == 0) registry.entries.erase(it);
    }
}

// A claim towards other programs that could not be had; false for the
// caller to return.
bool Refuse(HoldRefusal* pRefusal, bool fInUse, int nErrno, std::string strReason) {
    *pRefusal = HoldRefusal{fInUse, nErrno, std::move(strReason)};
    return false;
}

// Why the disk (fd, st) is in use when an exclusive open of strWhat ("it",
// or a loop device over it) was refused: what stands on it, else another
// program's exclusive hold.
std::string BusyReason(int fd, const struct stat& st, const std::string& strWhat) {
    std::string strUse = FindUse(fd, st);
    if (!strUse.empty()) return strUse;
    return "in use by another program, which holds " + strWhat + " exclusively";
}

// Opens a block device with O_EXCL: the descriptor, or -1 with errno.
int OpenExclusive(const std::string& strPath) { return open(strPath.c_str(), O_RDONLY | O_EXCL | O_CLOEXEC); }

// The block device fd itself, held exclusively.
bool ClaimBlockDevice(const std::string& strPath, int fd, const struct stat& st, HoldClaims* pClaims,
                      HoldRefusal* pRefusal) {
    // Reopened through the descriptor, so that it is the same device
    // whatever the path names now; by the path where /proc is missing.
    int fdHold = OpenExclusive("/proc/self/fd/" + std::to_string(fd));
    if (fdHold < 0 && errno == ENOENT) fdHold = OpenExclusive(strPath);
    if (fdHold < 0) {
        const int nErr = errno;
        if (nErr == EBUSY) return Refuse(pRefusal, true, nErr, BusyReason(fd, st, "it"));
        return Refuse(pRefusal, false, nErr, strerror(nErr));
    }
    pClaims->fds.push_back(fdHold);
    return true;
}

// The regular file (key; the descriptor fd when it is the disk itself, else
// -1 and found by the loop device's backing path) locked exclusively.
bool ClaimFile(int fd, const ObjectKey& key, const std::string& strBackingPath, HoldClaims* pClaims,
               HoldRefusal* pRefusal) {
    // A lock belongs to the open description: a duplicate keeps it after the
    // descriptor it came from is closed.
    int fdHold = fd >= 0 ? fcntl(fd, F_DUPFD_CLOEXEC, 3) : open(strBackingPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (fdHold < 0) {
        // A loop device's backing file that cannot be reached here (deleted,
        // not readable) cannot be locked: the loop devices still are held.
        if (fd < 0) return true;
        return Refuse(pRefusal, false, errno, strerror(errno));
    }
    struct stat st;
    if (fstat(fdHold, &st) != 0 || KeyOf(st) != key) {
        close(fdHold);
        return fd < 0 || Refuse(pRefusal, false, EIO, "it changed while it was opened");
    }
    if (!LockFile(fdHold, LOCK_EX)) {
        close(fdHold);
        return Refuse(pRefusal, true, EWOULDBLOCK,
                      LockHolderOf(st, fd >= 0 ? "it" : "its backing file " + strBackingPath));
    }
    pClaims->fds.push_back(fdHold);
    return true;
}

// Another block device of the disk (a loop device over it, a loop device's
// backing disk), held exclusively; one that cannot be opened here is left
// (its uses were looked at).
bool ClaimRelated(dev_t dev, int fd, const struct stat& st, HoldClaims* pClaims, HoldRefusal* pRefusal) {
    const std::string strName = DeviceName(dev);
    const int fdHold = OpenExclusive(strName);
    if (fdHold >= 0) {
        pClaims->fds.push_back(fdHold);
        return true;
    }
    if (errno != EBUSY) return true;
    return Refuse(pRefusal, true, EBUSY, BusyReason(fd, st, strName));
}

// Takes what holds the disk towards other programs into *pClaims; false
// with *pRefusal filled (and what was taken closed) when it is in use.
bool TakeClaims(const std::string& strPath, int fd, const struct stat& st, HoldClaims* pClaims, HoldRefusal* pRefusal) {
    const std::vector<ObjectKey>& keys = pClaims->keys;
    const dev_t self = S_ISBLK(st.st_mode) ? st.st_rdev : 0;
    // The files first: a lock names its holder, an exclusive open does not.
    bool fTaken = S_ISBLK(st.st_mode) || ClaimFile(fd, keys.front(), "", pClaims, pRefusal);
    for (size_t i = 1; fTaken && i < keys.size(); ++i) {
        // The backing file of the loop device that is the disk.
        if (!keys[i].fBlock) {
            fTaken = ClaimFile(-1, keys[i], FirstLineOf(SysfsOf(WholeDiskOf(self)) + "/loop/backing_file"), pClaims,
                               pRefusal);
        }
    }
    if (fTaken && S_ISBLK(st.st_mode)) fTaken = ClaimBlockDevice(strPath, fd, st, pClaims, pRefusal);
    for (size_t i = 1; fTaken && i < keys.size(); ++i) {
        const dev_t dev = static_cast<dev_t>(keys[i].qwDevice);
        if (keys[i].fBlock && dev != self && dev != WholeDiskOf(self))
            fTaken = ClaimRelated(dev, fd, st, pClaims, pRefusal);
    }
    // What no claim sees: a swap file, a use that came while they were taken.
    if (fTaken) {
        std::string strUse = FindUse(fd, st);
        if (!strUse.empty()) fTaken = Refuse(pRefusal, true, EBUSY, strUse);
    }
    if (!fTaken) {
        for (int fdHold : pClaims->fds) close(fdHold);
        pClaims->fds.clear();
    }
    return fTaken;
}

// Why the disk with these identities may not be had by a new hold in this
// process; "" when nothing here stands in the way. Call with the mutex held.
std::string InUseHere(HoldRegistry& registry, const std::vector<ObjectKey>& keys) {
    for (const ObjectKey& key : keys) {
        auto it = registry.entries.find(key);
        if (it == registry.entries.end()) continue;
        if (it->second.nImages > 0) return "in use by this run as an image file";
        if (std::shared_ptr<DiskHold> pHold = it->second.hold.lock()) {
            return "in use by this run as " + pHold->Name() + ": the same disk under another name";
        }
    }
    return "";
}

// Why a file with these identities may not be opened as one: the disk of a
// hold of this process; "" when it is none. Call with the mutex held.
std::string HeldHere(HoldRegistry& registry, const std::vector<ObjectKey>& keys) {
    for (const ObjectKey& key : keys) {
        auto it = registry.entries.find(key);
        if (it == registry.entries.end() || it->second.nHolds == 0) continue;
        std::shared_ptr<DiskHold> pHold = it->second.hold.lock();
        return "it is the disk behind " + (pHold ? pHold->Name() : std::string("a device")) + ", which this run uses";
    }
    return "";
}

}  // namespace

DiskHold::~DiskHold() {
    // Closed first, so that an open of the disk just after finds it free.
    for (int fd : m_claims.fds) close(fd);
    ReleaseKeys(m_claims.keys, &KeyEntry::nHolds);
}

std::shared_ptr<DiskHold> AcquireHold(const std::string& strPath, int fd, const struct stat& st,
                                      const std::string& strName, const HoldMaker& make, HoldRefusal* pRefusal) {
    HoldClaims claims;
    claims.keys = KeysOf(fd, st);
    claims.strName = strName;
    HoldRegistry& registry = TheHolds();
    std::lock_guard<std::mutex> lock(registry.mutex);
    auto it = registry.entries.find(claims.keys.front());
    if (it != registry.entries.end() && it->second.fOwn) {
        if (std::shared_ptr<DiskHold> pHold = it->second.hold.lock()) return pHold;
    }
    const std::string strHere = InUseHere(registry, claims.keys);
    if (!strHere.empty()) {
        *pRefusal = HoldRefusal{true, EBUSY, strHere};
        return nullptr;
    }
    if (!TakeClaims(strPath, fd, st, &claims, pRefusal)) return nullptr;
    const std::vector<ObjectKey> keys = claims.keys;
    std::shared_ptr<DiskHold> pHold = make(std::move(claims));
    for (const ObjectKey& key : keys) {
        KeyEntry& entry = registry.entries[key];
        ++entry.nHolds;
        entry.hold = pHold;
    }
    registry.entries[keys.front()].fOwn = true;
    return pHold;
}

ImageOpen::~ImageOpen() { ReleaseKeys(m_keys, &KeyEntry::nImages); }

std::unique_ptr<ImageOpen> RegisterImageOpen(int fd, const struct stat& st, std::string* pstrReason) {
    std::vector<ObjectKey> keys = KeysOf(fd, st);
    HoldRegistry& registry = TheHolds();
    std::lock_guard<std::mutex> lock(registry.mutex);
    *pstrReason = HeldHere(registry, keys);
    if (!pstrReason->empty()) return nullptr;
    for (const ObjectKey& key : keys) ++registry.entries[key].nImages;
    return std::make_unique<ImageOpen>(std::move(keys));
}

std::unique_ptr<ImageOpen> RegisterImageFile(FileHandle h, std::string* pstrReason) {
    struct stat st;
    if (fstat(h, &st) != 0) {
        *pstrReason = strerror(errno);
        return nullptr;
    }
    return RegisterImageOpen(h, st, pstrReason);
}

bool IsHeldDisk(const struct stat& st) { return !HeldDiskReason(st).empty(); }

std::string HeldDiskReason(const struct stat& st) {
    const std::vector<ObjectKey> keys = KeysOf(-1, st);
    HoldRegistry& registry = TheHolds();
    std::lock_guard<std::mutex> lock(registry.mutex);
    return HeldHere(registry, keys);
}

bool LockFile(int fd, int nOperation) {
    for (;;) {
        if (flock(fd, nOperation | LOCK_NB) == 0) return true;
        if (errno == EINTR) continue;
        if (errno == EWOULDBLOCK) return false;
        // A file system without locks (ENOLCK, EOPNOTSUPP, EINVAL): nothing
        // to take; the file is used as it was before locks.
        return true;
    }
}

std::string LockHolderOf(const struct stat& st, const std::string& strWhat) {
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
        const std::string strName = FirstLineOf("/proc/" + strPid + "/comm");
        return "in use by another program: process " + strPid + (strName.empty() ? "" : " (" + strName + ")") +
               " holds a lock on " + strWhat;
    }
    return "in use by another program, which holds a lock on " + strWhat;
}

}  // namespace ws
