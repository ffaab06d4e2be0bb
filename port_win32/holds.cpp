// Who may use a disk on Win32: the port's holds on the disk files and whole
// disks behind DSKn: devices. A disk is known by what Windows says it is (a
// file by its volume serial number and file index, a whole disk by its
// number), whatever name leads to it; within the process every open of one
// disk shares one hold and its one system handle. Towards other programs
// the hold is the system's own sharing rule: a disk file is opened with no
// sharing at all, a whole disk with read sharing only, after each of its
// volumes has been locked and dismounted (FSCTL_LOCK_VOLUME,
// FSCTL_DISMOUNT_VOLUME), so that no file system and no other program
// writes it while the tool does. A hold leaves a small note under a name
// made of the identity (a named shared memory section holding the process
// id and the program's name), by which a run refused by the sharing rule
// names the holder.

#include <map>

#include "port_win32/port_internal.h"

#include <winioctl.h>

namespace port_win32 {

namespace {

constexpr size_t MAX_DISK_EXTENTS = 32;

// The note a hold leaves for a refused run to name its holder.
struct HolderNote {
    DWORD dwProcessId;
    wchar_t szProgram[64];
};

struct HoldRegistry {
    SRWLOCK lock = SRWLOCK_INIT;
    std::map<DiskIdentity, std::weak_ptr<DiskHold>> holds;
};

HoldRegistry& TheHolds() {
    static HoldRegistry* pRegistry = new HoldRegistry;  // used until the process ends
    return *pRegistry;
}

class HoldsLock {
  public:
    HoldsLock() { AcquireSRWLockExclusive(&TheHolds().lock); }
    ~HoldsLock() { ReleaseSRWLockExclusive(&TheHolds().lock); }
    HoldsLock(const HoldsLock&) = delete;
    HoldsLock& operator=(const HoldsLock&) = delete;
};

bool IsDevicePath(const std::wstring& strPath) { return strPath.rfind(L"\\\\.\\", 0) == 0; }

// The name of the note of a disk held: made of its identity alone.
std::wstring NoteName(const DiskIdentity& id) {
    wchar_t sz[80];
    if (id.fDisk) {
        _snwprintf(sz, 80, L"Local\\plxce-hold-drive-%llu", static_cast<unsigned long long>(id.qwIndex));
    } else {
        _snwprintf(sz, 80, L"Local\\plxce-hold-file-%08lx-%016llx", id.dwVolumeSerial,
                   static_cast<unsigned long long>(id.qwIndex));
    }
    sz[79] = 0;
    return sz;
}

// Leaves the note of this process for the disk; its handle (closed with
// the hold), or nullptr when the system would not make it.
HANDLE LeaveNote(const DiskIdentity& id) {
    HANDLE hNote =
        CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, sizeof(HolderNote), NoteName(id).c_str());
    if (hNote == nullptr) return nullptr;
    auto* pNote = static_cast<HolderNote*>(MapViewOfFile(hNote, FILE_MAP_WRITE, 0, 0, sizeof(HolderNote)));
    if (pNote != nullptr) {
        pNote->dwProcessId = GetCurrentProcessId();
        wchar_t szPath[MAX_PATH] = {0};
        const DWORD cch = GetModuleFileNameW(nullptr, szPath, MAX_PATH);
        const wchar_t* pszName = szPath;
        for (DWORD i = 0; i < cch && i < MAX_PATH; ++i) {
            if (szPath[i] == L'\\' || szPath[i] == L'/') pszName = szPath + i + 1;
        }
        lstrcpynW(pNote->szProgram, pszName, 64);
        UnmapViewOfFile(pNote);
    }
    return hNote;
}

// "process N (NAME)" from another run's note; "" when there is none.
std::string NotedHolder(const DiskIdentity& id) {
    HANDLE hNote = OpenFileMappingW(FILE_MAP_READ, FALSE, NoteName(id).c_str());
    if (hNote == nullptr) return "";
    std::string strHolder;
    auto* pNote = static_cast<const HolderNote*>(MapViewOfFile(hNote, FILE_MAP_READ, 0, 0, sizeof(HolderNote)));
    if (pNote != nullptr) {
        wchar_t szProgram[64];
        lstrcpynW(szProgram, pNote->szProgram, 64);  // a terminated copy, whatever the note holds
        strHolder = "process " + std::to_string(pNote->dwProcessId) + " (" + Utf8(szProgram) + ")";
        UnmapViewOfFile(pNote);
    }
    CloseHandle(hNote);
    return strHolder;
}

// What Windows says an open file or disk is (a disk is named by a device
// path, "\\.\..."). A disk tells its number (and *pdwPartition its
// partition: 0 for a whole disk).
bool IdentityOfHandle(HANDLE h, bool fDevice, DiskIdentity* pId, DWORD* pdwPartition) {
    if (pdwPartition) *pdwPartition = 0;
    if (fDevice) {
        STORAGE_DEVICE_NUMBER number{};
        DWORD cbReturned = 0;
        if (!DeviceIoControl(h, IOCTL_STORAGE_GET_DEVICE_NUMBER, nullptr, 0, &number, sizeof(number), &cbReturned,
                             nullptr)) {
            return false;
        }
        *pId = DiskIdentity{true, 0, number.DeviceNumber};
        if (pdwPartition) *pdwPartition = number.PartitionNumber == static_cast<DWORD>(-1) ? 0 : number.PartitionNumber;
        return true;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(h, &info)) return false;
    *pId = DiskIdentity{false, info.dwVolumeSerialNumber,
                        (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
    return true;
}

// Locks and dismounts every volume of whole disk dwDisk: each is then off
// line for Windows and every other program until the handles in *pVolumes
// are unlocked and closed. False with *pstrReason when one cannot be.
bool LockVolumesOf(DWORD dwDisk, std::vector<HANDLE>* pVolumes, std::string* pstrReason) {
    wchar_t szVolume[MAX_PATH];
    HANDLE hFind = FindFirstVolumeW(szVolume, MAX_PATH);
    if (hFind == INVALID_HANDLE_VALUE) return true;  // no volumes the system knows of
    bool fLocked = true;
    do {
        std::wstring strVolume = szVolume;
        if (!strVolume.empty() && strVolume.back() == L'\\') strVolume.pop_back();  // the volume, not its root
        HANDLE h = CreateFileW(strVolume.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                               nullptr, OPEN_EXISTING, 0, nullptr);
        if (h == INVALID_HANDLE_VALUE) continue;
        BYTE extents[sizeof(VOLUME_DISK_EXTENTS) + MAX_DISK_EXTENTS * sizeof(DISK_EXTENT)] = {};
        auto* pExtents = reinterpret_cast<VOLUME_DISK_EXTENTS*>(extents);
        DWORD cbReturned = 0;
        bool fOnDisk = false;
        if (DeviceIoControl(h, IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS, nullptr, 0, extents, sizeof(extents), &cbReturned,
                            nullptr)) {
            for (DWORD i = 0; i < pExtents->NumberOfDiskExtents && i <= MAX_DISK_EXTENTS; ++i) {
                fOnDisk = fOnDisk || pExtents->Extents[i].DiskNumber == dwDisk;
            }
        }
        if (!fOnDisk) {
            CloseHandle(h);
            continue;
        }
        if (!DeviceIoControl(h, FSCTL_LOCK_VOLUME, nullptr, 0, nullptr, 0, &cbReturned, nullptr)) {
            *pstrReason = "in use: its volume " + Utf8(szVolume) +
                          " is in use (open files, or the system's own); close what uses it first";
            CloseHandle(h);
            fLocked = false;
            break;
        }
        DeviceIoControl(h, FSCTL_DISMOUNT_VOLUME, nullptr, 0, nullptr, 0, &cbReturned, nullptr);
        pVolumes->push_back(h);
    } while (FindNextVolumeW(hFind, szVolume, MAX_PATH));
    FindVolumeClose(hFind);
    return fLocked;
}

void UnlockVolumes(const std::vector<HANDLE>& volumes) {
    for (HANDLE h : volumes) {
        DWORD cbReturned = 0;
        DeviceIoControl(h, FSCTL_UNLOCK_VOLUME, nullptr, 0, nullptr, 0, &cbReturned, nullptr);
        CloseHandle(h);
    }
}

// Opens the backing without sharing: a file with none at all, a whole disk
// with read sharing (its volumes are locked); for writing when the system
// lets it and the device is not readonly (*pfWritable tells which).
HANDLE OpenUnshared(const std::wstring& strPath, const port_common::DeviceConfig& config, bool* pfWritable) {
    const DWORD dwShare = IsDevicePath(strPath) ? FILE_SHARE_READ : 0;
    *pfWritable = false;
    if (!config.faults.fReadOnly) {
        HANDLE h = CreateFileW(strPath.c_str(), GENERIC_READ | GENERIC_WRITE, dwShare, nullptr, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h != INVALID_HANDLE_VALUE) {
            *pfWritable = true;
            return h;
        }
        const DWORD dwError = GetLastError();
        if (dwError != ERROR_ACCESS_DENIED && dwError != ERROR_WRITE_PROTECT) return INVALID_HANDLE_VALUE;
    }
    return CreateFileW(strPath.c_str(), GENERIC_READ, dwShare, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

// SharingReason with the registry locked.
std::string SharingReasonLocked(const std::wstring& strPath) {
    DiskIdentity id;
    if (!IdentityOfPath(strPath, &id, nullptr)) return "";
    auto it = TheHolds().holds.find(id);
    if (it != TheHolds().holds.end()) {
        if (std::shared_ptr<DiskHold> pHold = it->second.lock()) {
            return "it is the disk behind " + pHold->strName + ", which this run uses";
        }
    }
    const std::string strHolder = NotedHolder(id);
    if (!strHolder.empty()) return "in use by another program: " + strHolder + " holds it";
    return "in use by another program, which has it open without sharing";
}

std::shared_ptr<DiskHold> Refuse(DWORD dwError, std::string* pstrReason, std::string strReason) {
    if (!strReason.empty()) *pstrReason = std::move(strReason);
    SetLastError(dwError);
    return nullptr;
}

// A new hold on the disk at strPath (identity id when it could be had
// before the open): volumes locked, backing opened without sharing, a
// partition refused, the note left. Call with the registry locked.
// A partition is no disk: written as one it would get a whole disk's MBR
// inside it. The reason naming the whole disk to give instead.
std::string PartitionReason(const DiskIdentity& id, int nDevice) {
    const std::string strWhole = "\\\\.\\PhysicalDrive" + std::to_string(id.qwIndex);
    return "it is a partition of " + strWhole + "; name the whole disk (PLXCE_DSK" + std::to_string(nDevice) + "=" +
           strWhole + ")";
}

std::shared_ptr<DiskHold> TakeHold(const std::wstring& strPath, bool fKnown, DiskIdentity id, DWORD dwPartition,
                                   int nDevice, const port_common::DeviceConfig& config, std::string* pstrReason) {
    if (fKnown && dwPartition != 0) return Refuse(ERROR_ACCESS_DENIED, pstrReason, PartitionReason(id, nDevice));
    std::vector<HANDLE> volumes;
    if (fKnown && id.fDisk && !LockVolumesOf(static_cast<DWORD>(id.qwIndex), &volumes, pstrReason)) {
        return Refuse(ERROR_SHARING_VIOLATION, pstrReason, "");
    }
    bool fWritable = false;
    HANDLE h = OpenUnshared(strPath, config, &fWritable);
    if (h == INVALID_HANDLE_VALUE || !IdentityOfHandle(h, IsDevicePath(strPath), &id, &dwPartition) ||
        dwPartition != 0) {
        const DWORD dwError = h == INVALID_HANDLE_VALUE ? GetLastError() : ERROR_ACCESS_DENIED;
        std::string strReason;
        if (h != INVALID_HANDLE_VALUE && dwPartition != 0) strReason = PartitionReason(id, nDevice);
        if (h == INVALID_HANDLE_VALUE && dwError == ERROR_SHARING_VIOLATION) strReason = SharingReasonLocked(strPath);
        if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
        UnlockVolumes(volumes);
        return Refuse(dwError, pstrReason, strReason);
    }
    const std::string strName = "DSK" + std::to_string(nDevice) + ": (PLXCE_DSK" + std::to_string(nDevice) + "=" +
                                Utf8(GetEnvWide(Wide("PLXCE_DSK" + std::to_string(nDevice)).c_str())) + ")";
    auto pHold = std::make_shared<DiskHold>(h, fWritable, id, strName);
    pHold->lockedVolumes = std::move(volumes);
    pHold->hNote = LeaveNote(id);
    TheHolds().holds[id] = pHold;
    return pHold;
}

}  // namespace

bool IdentityOfPath(const std::wstring& strPath, DiskIdentity* pId, DWORD* pdwPartition) {
    // An open for its attributes only: the sharing rule does not refuse it.
    HANDLE h =
        CreateFileW(strPath.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    const bool fKnown = IdentityOfHandle(h, IsDevicePath(strPath), pId, pdwPartition);
    CloseHandle(h);
    return fKnown;
}

// The registry's entry goes stale with the hold (a weak pointer) and is
// taken over by the next hold on the same disk; so no hold is ever
// released with the registry locked in its way.
DiskHold::~DiskHold() {
    if (hNote != nullptr) CloseHandle(hNote);
    CloseHandle(hBacking);
    UnlockVolumes(lockedVolumes);
}

std::shared_ptr<DiskHold> AcquireDiskHold(int nDevice, const port_common::DeviceConfig& config, std::string* pstrReason) {
    const std::wstring strPath = Wide(config.strPath);
    DiskIdentity id;
    DWORD dwPartition = 0;
    const bool fKnown = IdentityOfPath(strPath, &id, &dwPartition);
    HoldsLock lock;
    if (fKnown && dwPartition == 0) {
        auto it = TheHolds().holds.find(id);
        if (it != TheHolds().holds.end()) {
            if (std::shared_ptr<DiskHold> pHold = it->second.lock()) return pHold;
        }
    }
    return TakeHold(strPath, fKnown, id, dwPartition, nDevice, config, pstrReason);
}

std::string SharingReason(const std::wstring& strPath) {
    HoldsLock lock;
    return SharingReasonLocked(strPath);
}

}  // namespace port_win32
