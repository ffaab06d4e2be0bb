// The holds of this process on the workstation's disks on Windows; see
// holds_win32.h.

// <windows.h> first: the system headers below stand on it.
#include "workstation/system_win32.h"

#include <winioctl.h>

#include <cerrno>
#include <cstddef>
#include <cwchar>
#include <map>
#include <vector>

#include "workstation/files.h"
#include "workstation/holds_win32.h"

namespace ws {

namespace {

constexpr size_t MAX_DISK_EXTENTS = 32;
constexpr size_t NOTE_PROGRAM_CHARS = 64;

// The note a hold leaves for a refused run to name its holder.
struct HolderNote {
    DWORD dwProcessId;
    wchar_t szProgram[NOTE_PROGRAM_CHARS];
};

// The holds of this process by the identity of their disk. An entry goes
// stale with its hold (a weak pointer) and is taken over by the next hold
// on the same disk, so that no hold is released with the registry locked
// in its way.
struct HoldRegistry {
    SRWLOCK lock = SRWLOCK_INIT;
    std::map<ObjectKey, std::weak_ptr<DiskHold>> holds;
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

// The name of the note of a disk held: made of its identity alone, so that
// every program of plxce's finds the same note.
std::wstring NoteName(const ObjectKey& key) {
    wchar_t sz[80];
    if (key.fBlock) {
        _snwprintf(sz, 80, L"Local\\plxce-hold-drive-%llu", static_cast<unsigned long long>(key.qwDevice));
    } else {
        _snwprintf(sz, 80, L"Local\\plxce-hold-file-%08lx-%016llx", static_cast<unsigned long>(key.qwDevice),
                   static_cast<unsigned long long>(key.qwInode));
    }
    sz[79] = 0;
    return sz;
}

// Leaves the note of this process for the disk; its handle (closed with
// the hold), or NO_FILE when the system would not make it.
FileHandle LeaveNote(const ObjectKey& key) {
    HANDLE hNote =
        CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, sizeof(HolderNote), NoteName(key).c_str());
    if (hNote == nullptr) return NO_FILE;
    auto* pNote = static_cast<HolderNote*>(MapViewOfFile(hNote, FILE_MAP_WRITE, 0, 0, sizeof(HolderNote)));
    if (pNote != nullptr) {
        pNote->dwProcessId = GetCurrentProcessId();
        wchar_t szPath[MAX_PATH] = {0};
        const DWORD cch = GetModuleFileNameW(nullptr, szPath, MAX_PATH);
        const wchar_t* pszName = szPath;
        for (DWORD i = 0; i < cch && i < MAX_PATH; ++i) {
            if (szPath[i] == L'\\' || szPath[i] == L'/') pszName = szPath + i + 1;
        }
        lstrcpynW(pNote->szProgram, pszName, NOTE_PROGRAM_CHARS);
        UnmapViewOfFile(pNote);
    }
    return hNote;
}

// "process N (NAME)" from another run's note; "" when there is none.
std::string NotedHolder(const ObjectKey& key) {
    HANDLE hNote = OpenFileMappingW(FILE_MAP_READ, FALSE, NoteName(key).c_str());
    if (hNote == nullptr) return "";
    std::string strHolder;
    auto* pNote = static_cast<const HolderNote*>(MapViewOfFile(hNote, FILE_MAP_READ, 0, 0, sizeof(HolderNote)));
    if (pNote != nullptr) {
        wchar_t szProgram[NOTE_PROGRAM_CHARS];
        lstrcpynW(szProgram, pNote->szProgram, NOTE_PROGRAM_CHARS);  // a terminated copy, whatever the note holds
        strHolder = "process " + std::to_string(pNote->dwProcessId) + " (" + Utf8Of(szProgram, wcslen(szProgram)) + ")";
        UnmapViewOfFile(pNote);
    }
    CloseHandle(hNote);
    return strHolder;
}

// What Windows says an open file or disk is (a disk is named by a device
// path). A disk tells its number and *pdwPartition its partition (0 for a
// whole disk).
bool IdentityOfHandle(HANDLE h, bool fDevice, ObjectKey* pKey, DWORD* pdwPartition) {
    *pdwPartition = 0;
    if (fDevice) {
        STORAGE_DEVICE_NUMBER number{};
        DWORD cbReturned = 0;
        if (!DeviceIoControl(h, IOCTL_STORAGE_GET_DEVICE_NUMBER, nullptr, 0, &number, sizeof(number), &cbReturned,
                             nullptr)) {
            return false;
        }
        *pKey = ObjectKey{true, number.DeviceNumber, 0};
        *pdwPartition = number.PartitionNumber == static_cast<DWORD>(-1) ? 0 : number.PartitionNumber;
        return true;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(h, &info)) return false;
    *pKey = ObjectKey{false, info.dwVolumeSerialNumber,
                      (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
    return true;
}

// The identity of what strPath names, looked at through an open for its
// attributes only, which no sharing rule refuses.
bool IdentityOfName(const std::wstring& strPath, ObjectKey* pKey, DWORD* pdwPartition) {
    HANDLE h =
        CreateFileW(strPath.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    const bool fKnown = IdentityOfHandle(h, IsDevicePath(strPath), pKey, pdwPartition);
    CloseHandle(h);
    return fKnown;
}

bool VolumeIsOnDisk(HANDLE h, DWORD dwDisk) {
    for (uint32_t dwOn : DisksOfVolume(h)) {
        if (dwOn == dwDisk) return true;
    }
    return false;
}

// Locks and dismounts every volume of whole disk dwDisk: each is then off
// line for Windows and every other program until its handle, added to
// *pVolumes, is closed. False with *pstrReason when one cannot be.
bool LockVolumesOf(DWORD dwDisk, std::vector<FileHandle>* pVolumes, std::string* pstrReason) {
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
        if (!VolumeIsOnDisk(h, dwDisk)) {
            CloseHandle(h);
            continue;
        }
        DWORD cbReturned = 0;
        if (!DeviceIoControl(h, FSCTL_LOCK_VOLUME, nullptr, 0, nullptr, 0, &cbReturned, nullptr)) {
            *pstrReason = "in use: its volume " + Utf8Of(strVolume) +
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

void CloseAll(std::vector<FileHandle>* pHandles) {
    for (FileHandle h : *pHandles) CloseHandle(static_cast<HANDLE>(h));
    pHandles->clear();
}

// Opens the disk without sharing: a file with none at all, a whole disk
// with read sharing (its volumes are locked); *pfWritable tells whether it
// is open for writing.
HANDLE OpenUnshared(const std::wstring& strPath, HoldAccess access, bool* pfWritable) {
    const DWORD dwShare = IsDevicePath(strPath) ? FILE_SHARE_READ : 0;
    *pfWritable = false;
    if (access != HOLD_READ) {
        HANDLE h = CreateFileW(strPath.c_str(), GENERIC_READ | GENERIC_WRITE, dwShare, nullptr, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h != INVALID_HANDLE_VALUE) {
            *pfWritable = true;
            return h;
        }
        const DWORD dwError = GetLastError();
        if (access == HOLD_WRITE || (dwError != ERROR_ACCESS_DENIED && dwError != ERROR_WRITE_PROTECT)) {
            return INVALID_HANDLE_VALUE;
        }
    }
    return CreateFileW(strPath.c_str(), GENERIC_READ, dwShare, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

// SharingReason with the registry locked.
std::string SharingReasonLocked(const std::wstring& strPath) {
    ObjectKey key;
    DWORD dwPartition = 0;
    if (!IdentityOfName(strPath, &key, &dwPartition)) return "";
    auto it = TheHolds().holds.find(key);
    if (it != TheHolds().holds.end()) {
        if (std::shared_ptr<DiskHold> pHold = it->second.lock()) {
            return "it is the disk behind " + pHold->Name() + ", which this run uses";
        }
    }
    const std::string strHolder = NotedHolder(key);
    if (!strHolder.empty()) return "in use by another program: " + strHolder + " holds it";
    return "in use by another program, which has it open without sharing";
}

std::shared_ptr<DiskHold> Refuse(DWORD dwError, HoldRefusal* pRefusal, std::string strReason) {
    pRefusal->fInUse = dwError == ERROR_SHARING_VIOLATION || dwError == ERROR_LOCK_VIOLATION;
    pRefusal->dwSystemError = dwError;
    pRefusal->nErrno = ErrnoFromSystem(dwError);
    if (!strReason.empty()) pRefusal->strReason = std::move(strReason);
    SetLastError(dwError);
    return nullptr;
}

// A partition is no disk: written as one it would get a whole disk's MBR
// inside it.
std::shared_ptr<DiskHold> RefusePartition(const ObjectKey& key, HoldRefusal* pRefusal) {
    pRefusal->strWholeDisk = WholeDiskPath(key.qwDevice);
    return Refuse(ERROR_ACCESS_DENIED, pRefusal,
                  "it is a partition of " + pRefusal->strWholeDisk + "; name the whole disk");
}

// A new hold on the disk at strPath (identity key when it could be had
// before the open): volumes locked, the disk opened without sharing, a
// partition refused, the note left. Call with the registry locked.
std::shared_ptr<DiskHold> TakeHold(const std::wstring& strPath, bool fKnown, ObjectKey key, DWORD dwPartition,
                                   HoldAccess access, HoldClaims claims, const HoldMaker& make, HoldRefusal* pRefusal) {
    if (fKnown && dwPartition != 0) return RefusePartition(key, pRefusal);
    std::vector<FileHandle> volumes;
    if (fKnown && key.fBlock && !LockVolumesOf(static_cast<DWORD>(key.qwDevice), &volumes, &pRefusal->strReason)) {
        return Refuse(ERROR_SHARING_VIOLATION, pRefusal, "");
    }
    HANDLE h = OpenUnshared(strPath, access, &claims.fWritable);
    if (h == INVALID_HANDLE_VALUE || !IdentityOfHandle(h, IsDevicePath(strPath), &key, &dwPartition) ||
        dwPartition != 0) {
        const DWORD dwError = h == INVALID_HANDLE_VALUE ? GetLastError() : ERROR_ACCESS_DENIED;
        if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
        CloseAll(&volumes);
        if (h != INVALID_HANDLE_VALUE && dwPartition != 0) return RefusePartition(key, pRefusal);
        return Refuse(dwError, pRefusal, dwError == ERROR_SHARING_VIOLATION ? SharingReasonLocked(strPath) : "");
    }
    // Closed in this order with the hold: the note, the disk, then its
    // volumes, which Windows mounts again once they are unlocked.
    claims.keys = {key};
    const FileHandle hNote = LeaveNote(key);
    if (hNote != NO_FILE) claims.fds.push_back(hNote);
    claims.fds.push_back(h);
    claims.fds.insert(claims.fds.end(), volumes.begin(), volumes.end());
    claims.hBacking = h;
    std::shared_ptr<DiskHold> pHold = make(std::move(claims));
    TheHolds().holds[key] = pHold;
    return pHold;
}

}  // namespace

std::vector<uint32_t> DisksOfVolume(HANDLE hVolume) {
    BYTE extents[sizeof(VOLUME_DISK_EXTENTS) + MAX_DISK_EXTENTS * sizeof(DISK_EXTENT)] = {};
    auto* pExtents = reinterpret_cast<VOLUME_DISK_EXTENTS*>(extents);
    DWORD cbReturned = 0;
    std::vector<uint32_t> disks;
    if (!DeviceIoControl(hVolume, IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS, nullptr, 0, extents, sizeof(extents),
                         &cbReturned, nullptr)) {
        return disks;
    }
    // Only the extents the answer holds: never past the buffer.
    const size_t cbHead = offsetof(VOLUME_DISK_EXTENTS, Extents);
    const size_t cHeld = cbReturned < cbHead ? 0 : (cbReturned - cbHead) / sizeof(DISK_EXTENT);
    const size_t cExtents = pExtents->NumberOfDiskExtents < cHeld ? pExtents->NumberOfDiskExtents : cHeld;
    for (size_t i = 0; i < cExtents && i <= MAX_DISK_EXTENTS; ++i) disks.push_back(pExtents->Extents[i].DiskNumber);
    return disks;
}

std::string WholeDiskPath(uint64_t qwDisk) { return "\\\\.\\PhysicalDrive" + std::to_string(qwDisk); }

DiskHold::~DiskHold() {
    for (FileHandle h : m_claims.fds) CloseHandle(static_cast<HANDLE>(h));
}

ImageOpen::~ImageOpen() = default;

std::unique_ptr<ImageOpen> RegisterImageFile(FileHandle, std::string*) {
    return std::make_unique<ImageOpen>(std::vector<ObjectKey>{});
}

std::shared_ptr<DiskHold> AcquireHold(const std::string& strPath, HoldAccess access, const std::string& strName,
                                      const HoldMaker& make, HoldRefusal* pRefusal) {
    const std::wstring strWide = WideOf(strPath);
    ObjectKey key;
    DWORD dwPartition = 0;
    const bool fKnown = IdentityOfName(strWide, &key, &dwPartition);
    HoldsLock lock;
    if (fKnown && dwPartition == 0) {
        auto it = TheHolds().holds.find(key);
        if (it != TheHolds().holds.end()) {
            std::shared_ptr<DiskHold> pHold = it->second.lock();
            if (pHold && (access == HOLD_READ || pHold->Writable() || access == HOLD_WRITE_IF_ALLOWED)) return pHold;
            if (pHold) return Refuse(ERROR_ACCESS_DENIED, pRefusal, "it is held for reading only by this run");
        }
    }
    HoldClaims claims;
    claims.strName = strName;
    return TakeHold(strWide, fKnown, key, dwPartition, access, std::move(claims), make, pRefusal);
}

std::string SharingReason(const std::string& strPath) {
    HoldsLock lock;
    return SharingReasonLocked(WideOf(strPath));
}

}  // namespace ws
