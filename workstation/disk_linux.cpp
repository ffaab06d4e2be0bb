// The workstation's disks on Linux (disk.h): opened with open(2), sized
// with BLKGETSIZE64 and BLKSSZGET, held through holds.h, described from
// sysfs, flushed with fdatasync.

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fstream>

#include "workstation/disk.h"
#include "workstation/mounts.h"

namespace ws {

namespace {

constexpr int SYSFS_NESTING_LIMIT = 16;  // sysfs folders above a disk's, at most this many looked at

// The first line of a sysfs attribute, without surrounding blanks; "" when
// it cannot be read.
std::string Attribute(const std::string& strPath) { return FirstLineOf(strPath); }

bool Exists(const std::string& strPath) {
    struct stat st;
    return stat(strPath.c_str(), &st) == 0;
}

// A USB disk's serial number lies with its USB device, some levels up.
std::string SerialAbove(const std::string& strDevice) {
    char szReal[PATH_MAX];
    if (!realpath(strDevice.c_str(), szReal)) return "";
    std::string strPath = szReal;
    for (int i = 0; i < SYSFS_NESTING_LIMIT && strPath.size() > strlen("/sys/devices"); ++i) {
        const std::string strSerial = Attribute(strPath + "/serial");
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

}  // namespace

Disk::~Disk() {
    // A disk written whole issued every gathered write at its last flush;
    // what a failed or stopped write leaves gathered is dropped with it
    // (its result says what the disk holds): the cache goes with the
    // object, after the hold.
    m_pHold.reset();
    if (m_fd >= 0) close(m_fd);
}

bool Disk::Open(const std::string& strPath, bool fWrite, const std::map<dev_t, std::string>& systemDisks,
                std::string* pstrError) {
    m_strPath = strPath;
    struct stat st;
    if (stat(strPath.c_str(), &st) != 0) {
        *pstrError = errno == ENOENT ? "no such disk or disk file (a disk file must exist with the disk's size: "
                                       "truncate -s SIZE FILE makes one)"
                                     : strerror(errno);
        return false;
    }
    if (!S_ISREG(st.st_mode) && !S_ISBLK(st.st_mode)) {
        *pstrError = "not a disk file or a block device";
        return false;
    }
    if (S_ISBLK(st.st_mode) && IsPartition(st.st_rdev)) {
        *pstrError = "is a partition of " + DeviceName(WholeDiskOf(st.st_rdev)) + "; give the whole disk";
        return false;
    }
    m_fd = open(strPath.c_str(), (fWrite ? O_RDWR : O_RDONLY) | O_CLOEXEC);
    if (m_fd < 0) {
        *pstrError = errno == EROFS   ? "is read-only (a write-protect switch?)"
                     : errno == EBUSY ? "is in use (mounted, or held by another program)"
                                      : strerror(errno);
        return false;
    }
    if (fstat(m_fd, &st) != 0) {
        *pstrError = strerror(errno);
        return false;
    }
    m_fBlock = S_ISBLK(st.st_mode);
    m_keys = KeysOf(m_fd, st);
    if (m_fBlock) {
        m_whole = WholeDiskOf(st.st_rdev);
        const auto it = systemDisks.find(m_whole);
        if (it != systemDisks.end()) {
            *pstrError = "holds the running system (" + it->second + ")";
            return false;
        }
        int nSectorBytes = 0;
        if (ioctl(m_fd, BLKGETSIZE64, &m_qwBytes) != 0 || ioctl(m_fd, BLKSSZGET, &nSectorBytes) != 0 ||
            nSectorBytes <= 0) {
            *pstrError = std::string("its size cannot be had: ") + strerror(errno);
            return false;
        }
        m_dwSectorBytes = static_cast<uint32_t>(nSectorBytes);
    } else {
        m_qwBytes = static_cast<uint64_t>(st.st_size);
    }
    HoldRefusal refusal;
    auto make = [](HoldClaims claims) { return std::make_shared<DiskHold>(std::move(claims)); };
    m_pHold = AcquireHold(strPath, m_fd, st, strPath, make, &refusal);
    if (!m_pHold) {
        *pstrError = refusal.strReason;
        return false;
    }
    return true;
}

bool Disk::SharesIdentityWith(const Disk& other) const {
    for (const ObjectKey& key : m_keys) {
        if (std::find(other.m_keys.begin(), other.m_keys.end(), key) != other.m_keys.end()) return true;
    }
    return false;
}

bool Disk::IsFile(uint64_t qwDevice, uint64_t qwInode) const {
    const ObjectKey file = FileKey(static_cast<dev_t>(qwDevice), static_cast<ino_t>(qwInode));
    return std::find(m_keys.begin(), m_keys.end(), file) != m_keys.end();
}

DiskDescription Disk::Describe() const {
    DiskDescription d;
    d.fBlockDevice = m_fBlock;
    d.qwBytes = m_qwBytes;
    if (!m_fBlock) return d;
    const std::string strBase = SysfsOf(m_whole);
    d.fRemovable = Attribute(strBase + "/removable") == "1";
    const std::string strVendor = Attribute(strBase + "/device/vendor");
    std::string strModel = Attribute(strBase + "/device/model");
    if (strModel.empty()) strModel = Attribute(strBase + "/device/name");  // MMC and SD cards
    d.strModel = strVendor.empty() ? strModel : strModel.empty() ? strVendor : strVendor + " " + strModel;
    const std::string strBacking = Attribute(strBase + "/loop/backing_file");
    if (!strBacking.empty()) d.strModel = "loop device of " + strBacking;
    for (const std::string& strAttribute : {strBase + "/device/serial", strBase + "/serial"}) {
        if (d.strSerial.empty()) d.strSerial = Attribute(strAttribute);
    }
    if (d.strSerial.empty()) d.strSerial = SerialFromVpd(strBase + "/device/vpd_pg80");
    if (d.strSerial.empty() && Exists(strBase + "/device")) d.strSerial = SerialAbove(strBase + "/device");
    return d;
}

bool Disk::Reported(const GeometryOptions& options, ReportedDisk* pDisk) const {
    return ReportedDiskOf(m_fd, DEFAULT_SECTOR_BYTES, options, pDisk);
}

bool Disk::ReadAt(uint64_t qwOffset, void* pBuffer, size_t cb) {
    size_t cbRead = 0;
    if (!m_cache.Read(m_fd, qwOffset, pBuffer, cb, m_qwBytes, &cbRead)) return false;
    if (cbRead == cb) return true;
    errno = EIO;  // the disk ended early
    return false;
}

bool Disk::WriteAt(uint64_t qwOffset, const void* pBuffer, size_t cb) {
    return m_cache.Write(m_fd, qwOffset, pBuffer, cb);
}

bool Disk::Flush() {
    // A gathered write that failed lost its bytes: no flush succeeds after.
    if (!m_cache.IssueWrites()) return false;
    if (m_cache.WriteLost()) {
        errno = EIO;
        return false;
    }
    return fdatasync(m_fd) == 0;
}

void Disk::DropCache() const {
    if (m_fBlock) (void)posix_fadvise(m_fd, 0, 0, POSIX_FADV_DONTNEED);
}

}  // namespace ws
