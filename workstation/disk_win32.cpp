// The workstation's disks on Windows (disk.h, system_disks.h): a disk file
// or a whole disk (\\.\PhysicalDriveN) opened and held through holds.h (its
// volumes locked and dismounted, the disk opened without write sharing),
// described by IOCTL_STORAGE_QUERY_PROPERTY, flushed with FlushFileBuffers;
// the system's disks found from the volumes of the Windows folder, the
// system drive and this program.

// <windows.h> first: the system headers below stand on it.
#include "workstation/system_win32.h"

#include <winioctl.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "workstation/disk.h"
#include "workstation/disk_list_win32.h"
#include "workstation/files.h"
#include "workstation/holds_win32.h"

namespace ws {

namespace {

// The disk numbers under the volume that holds strPath ("" when the system
// does not say: a network share, a path on no volume).
std::vector<uint32_t> DisksUnderPath(const std::wstring& strPath) {
    wchar_t szMount[MAX_PATH] = {0};
    wchar_t szVolume[MAX_PATH] = {0};
    if (!GetVolumePathNameW(strPath.c_str(), szMount, MAX_PATH) ||
        !GetVolumeNameForVolumeMountPointW(szMount, szVolume, MAX_PATH)) {
        return {};
    }
    std::wstring strVolume = szVolume;
    if (!strVolume.empty() && strVolume.back() == L'\\') strVolume.pop_back();  // the volume, not its root
    HANDLE h =
        CreateFileW(strVolume.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return {};
    std::vector<uint32_t> disks = DisksOfVolume(h);
    CloseHandle(h);
    return disks;
}

void AddDisksUnder(const std::wstring& strPath, const std::string& strWhy, SystemDisks* pDisks) {
    for (uint32_t dwDisk : DisksUnderPath(strPath)) pDisks->emplace(dwDisk, strWhy);
}

std::wstring WindowsFolder() {
    wchar_t sz[MAX_PATH] = {0};
    const UINT cch = GetWindowsDirectoryW(sz, MAX_PATH);
    return cch > 0 && cch < MAX_PATH ? std::wstring(sz, cch) : std::wstring();
}

std::wstring ThisProgram() {
    wchar_t sz[MAX_PATH] = {0};
    const DWORD cch = GetModuleFileNameW(nullptr, sz, MAX_PATH);
    return cch > 0 && cch < MAX_PATH ? std::wstring(sz, cch) : std::wstring();
}

std::string OpenRefusal(int nErr, bool fDisk) {
    if (nErr == EROFS) return "is read-only (a write-protect switch?)";
    if (nErr == EACCES && fDisk)
        return "cannot be opened: " + std::string(strerror(nErr)) +
               " (a whole disk is opened by an administrator: run from an elevated prompt)";
    return strerror(nErr);
}

}  // namespace

SystemDisks FindSystemDisks() {
    SystemDisks disks;
    const std::wstring strWindows = WindowsFolder();
    if (!strWindows.empty()) AddDisksUnder(strWindows, "Windows (" + Utf8Of(strWindows) + ") is on it", &disks);
    const std::wstring strSystemDrive = EnvironmentValue(L"SystemDrive");
    if (!strSystemDrive.empty()) {
        AddDisksUnder(strSystemDrive + L"\\", "the system drive " + Utf8Of(strSystemDrive) + " is on it", &disks);
    }
    const std::wstring strProgram = ThisProgram();
    if (!strProgram.empty()) AddDisksUnder(strProgram, "this program (" + Utf8Of(strProgram) + ") is on it", &disks);
    return disks;
}

Disk::~Disk() {
    // The handle is the hold's: it goes with the hold, after the cache has
    // dropped what a failed or stopped write left gathered, and after the
    // flush still running on it.
    (void)m_cache.FinishFlush();
    m_pHold.reset();
}

bool Disk::Open(const std::string& strPath, bool fWrite, const SystemDisks& systemDisks, std::string* pstrError) {
    m_strPath = strPath;
    FileFacts facts;
    if (!FactsOfPath(strPath, true, &facts)) {
        *pstrError = errno == ENOENT ? "no such disk or disk file (a disk file must exist with the disk's size: "
                                       "fsutil file createnew FILE SIZE makes one)"
                                     : strerror(errno);
        return false;
    }
    if (facts.kind != KIND_REGULAR && facts.kind != KIND_DISK) {
        *pstrError = "not a disk file or a whole disk (\\\\.\\PhysicalDriveN)";
        return false;
    }
    m_fBlock = facts.kind == KIND_DISK;
    m_qwWhole = facts.key.qwDevice;
    const auto it = m_fBlock ? systemDisks.find(m_qwWhole) : systemDisks.end();
    if (it != systemDisks.end()) {
        *pstrError = "holds the running system (" + it->second + ")";
        return false;
    }
    HoldRefusal refusal;
    auto make = [](HoldClaims claims) { return std::make_shared<DiskHold>(std::move(claims)); };
    m_pHold = AcquireHold(strPath, fWrite ? HOLD_WRITE : HOLD_READ, strPath, make, &refusal);
    if (!m_pHold) {
        *pstrError = !refusal.strReason.empty() ? refusal.strReason : OpenRefusal(refusal.nErrno, m_fBlock);
        return false;
    }
    m_fd = m_pHold->Backing();
    m_keys = m_pHold->Keys();
    if (!FileBytes(m_fd, &m_qwBytes) || !DiskSectorBytes(m_fd, DEFAULT_SECTOR_BYTES, &m_dwSectorBytes)) {
        *pstrError = std::string("its size cannot be had: ") + strerror(errno);
        m_pHold.reset();
        m_fd = NO_FILE;
        return false;
    }
    return true;
}

DiskDescription Disk::Describe() const {
    DiskDescription d;
    d.fBlockDevice = m_fBlock;
    d.qwBytes = m_qwBytes;
    if (m_fBlock) DescribeDiskHandle(m_fd, &d);
    return d;
}

// Raw disk reads are not kept by the system's cache: a verify reads what
// the disk holds.
void Disk::DropCache() const {}

const char* DescriptionSource() { return "Windows"; }

}  // namespace ws
