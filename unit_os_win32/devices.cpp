// Block devices DSKn: and the storage manager on Win32. Device n is the file
// or disk named by the environment variable PLXCE_DSKn, "path[,option...]"
// with the options of unit_os_common/device_options.h: a disk image file, or
// a whole disk \\.\PhysicalDriveN. The unit's DSK requests are served over
// positioned ReadFile/WriteFile on it. The variable is read at every open.
// Request counters and the stores' mount states are kept per device for the
// life of the process; a store starts mounted when its MBR has a first
// partition. A disk's volumes that Windows itself has mounted stay Windows'
// own: take them off line before a restore or a flat write (Windows refuses
// writes to a mounted volume's sectors).

#include <atomic>
#include <set>

#include "unit_os_common/device_options.h"
#include "unit_os_common/store_info.h"
#include "unit_os_win32/port_internal.h"

#include <winioctl.h>

namespace {

using unit_os::DEVICE_COUNT;
using unit_os::DeviceConfig;
using unit_os::ReportedGeometry;

constexpr DWORD MAX_REPORTED_SECTORS = 0xFFFFFFFFu;

BOOL Fail(DWORD dwError) {
    SetLastError(dwError);
    return FALSE;
}

// ---------------------------------------------------------------------------
// Configuration and host lines
// ---------------------------------------------------------------------------

std::string VariableName(int nDevice) { return "PLXCE_DSK" + std::to_string(nDevice); }

std::string VariableValue(int nDevice) {
    return port::Utf8(port::GetEnvWide(port::Wide(VariableName(nDevice)).c_str()));
}

bool ReadDeviceConfig(int nDevice, DeviceConfig* pConfig) {
    const std::string strVariable = VariableName(nDevice);
    return unit_os::ParseDeviceConfig(VariableValue(nDevice), strVariable.c_str(), pConfig);
}

// "DSKn: PLXCE_DSKn=VALUE" (or "... is not set"), the start of every line
// about device n.
std::string DeviceLabel(int nDevice) {
    const std::string value = VariableValue(nDevice);
    const std::string label = "DSK" + std::to_string(nDevice) + ": " + VariableName(nDevice);
    return value.empty() ? label + " is not set" : label + "=" + value;
}

// Set for a run that only lists the devices: its listing says which are
// there, and -d says why the others are not.
std::atomic<bool> g_fQuietOpenFailures{false};

// The line about a device that cannot be opened: on the debug output, and
// (when that is not shown already) once on standard error.
void TraceOpenFailure(int nDevice, const std::string& reason, bool fOnStandardError = true) {
    const std::string label = DeviceLabel(nDevice);
    const std::string text = label + (label.find('=') == std::string::npos ? ": " : ": cannot be opened: ") + reason;
    port::DebugLine(text);
    if (!fOnStandardError || g_fQuietOpenFailures.load() || port::DebugOutputShown()) return;
    static SRWLOCK s_lock = SRWLOCK_INIT;
    static std::set<std::string>* s_pShown = new std::set<std::string>;  // used until the process ends
    AcquireSRWLockExclusive(&s_lock);
    const bool fNew = s_pShown->insert(text).second;  // not the same device tried again in this run
    ReleaseSRWLockExclusive(&s_lock);
    if (!fNew) return;
    const std::wstring line = port::Wide("plxce: " + text + "\n");
    port::WriteStandardText(STD_ERROR_HANDLE, line.c_str(), line.size());
}

// The system's text for an error code, without its line end.
std::string SystemMessage(DWORD dwError) {
    wchar_t szText[256] = {0};
    const DWORD cch = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, dwError, 0,
                                     szText, 256, nullptr);
    std::wstring text(szText, cch);
    while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' ')) text.pop_back();
    return text.empty() ? "error " + std::to_string(dwError) : port::Utf8(text);
}

const char NOT_A_FILE_OR_DISK[] = "not a regular file or block device";

// Why the backing path could not be opened, from the open's error.
std::string OpenFailureReason(const std::wstring& strPath, DWORD dwError) {
    const DWORD dwAttributes = GetFileAttributesW(strPath.c_str());
    if (dwAttributes != INVALID_FILE_ATTRIBUTES && (dwAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
        return NOT_A_FILE_OR_DISK;
    }
    if (dwError == ERROR_FILE_NOT_FOUND) return "the file does not exist";
    if (dwError == ERROR_PATH_NOT_FOUND) return "its folder does not exist";
    return SystemMessage(dwError);
}

// ---------------------------------------------------------------------------
// Per-process state of the devices
// ---------------------------------------------------------------------------

enum class MountState { Unknown, Mounted, Dismounted };

struct DeviceState {
    uint32_t dwReads = 0;
    uint32_t dwWrites = 0;
    uint32_t dwFlushes = 0;
    MountState mount = MountState::Unknown;
};

struct DeviceTable {
    SRWLOCK lock = SRWLOCK_INIT;
    DeviceState rgStates[DEVICE_COUNT];
};

DeviceTable& TheDevices() {
    static DeviceTable* pTable = new DeviceTable;  // used until the process ends
    return *pTable;
}

class TableLock {
  public:
    TableLock() { AcquireSRWLockExclusive(&TheDevices().lock); }
    ~TableLock() { ReleaseSRWLockExclusive(&TheDevices().lock); }
    TableLock(const TableLock&) = delete;
    TableLock& operator=(const TableLock&) = delete;
};

// Reads the MBR of an open backing into pbSector; a device shorter than
// that reads as zeros. False with the last error set.
bool ReadMbr(HANDLE hBacking, BYTE* pbSector) {
    memset(pbSector, 0, unit_os::STORE_MBR_BYTES);
    LARGE_INTEGER size;
    // A file shorter than one MBR reads as far as it goes.
    size_t cb = unit_os::STORE_MBR_BYTES;
    if (GetFileSizeEx(hBacking, &size) && static_cast<uint64_t>(size.QuadPart) < cb) {
        cb = static_cast<size_t>(size.QuadPart);
    }
    if (cb > 0 && !port::ReadAt(hBacking, 0, pbSector, cb)) {
        SetLastError(ERROR_READ_FAULT);
        return false;
    }
    return true;
}

// Gives a store its first mount state, from its MBR, unless it has one.
void InitialiseMountState(int nDevice, HANDLE hBacking) {
    BYTE rgbMbr[unit_os::STORE_MBR_BYTES];
    const bool fMounted = ReadMbr(hBacking, rgbMbr) && unit_os::HasFirstPartition(rgbMbr);
    TableLock lock;
    DeviceState& state = TheDevices().rgStates[nDevice];
    if (state.mount == MountState::Unknown) state.mount = fMounted ? MountState::Mounted : MountState::Dismounted;
}

void SetMountState(int nDevice, MountState mount) {
    TableLock lock;
    TheDevices().rgStates[nDevice].mount = mount;
}

// ---------------------------------------------------------------------------
// Backing files
// ---------------------------------------------------------------------------

// Opens the backing of a configured device. With fWrite, a backing the
// system does not let us write is opened for reading and *pfWritable
// cleared: it then behaves as write-protected medium. Returns the handle
// or INVALID_HANDLE_VALUE with the last error set.
HANDLE OpenBacking(const DeviceConfig& config, bool fWrite, bool* pfWritable) {
    const std::wstring strPath = port::Wide(config.strPath);
    *pfWritable = false;
    constexpr DWORD dwShare = FILE_SHARE_READ | FILE_SHARE_WRITE;
    if (fWrite && !config.faults.fReadOnly) {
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

// What a backing is: a disk (with its own sector size and geometry) or a
// regular file, and its size in bytes. False with the last error set when
// it is neither.
struct BackingFacts {
    bool fDisk = false;
    DWORD dwSectorBytes = 0;  // a disk's own
    ReportedGeometry own;     // a disk's own
    uint64_t cbSize = 0;
};

bool ExamineBacking(HANDLE h, BackingFacts* pFacts) {
    DISK_GEOMETRY_EX geometry;
    DWORD cbReturned = 0;
    if (DeviceIoControl(h, IOCTL_DISK_GET_DRIVE_GEOMETRY_EX, nullptr, 0, &geometry, sizeof(geometry), &cbReturned,
                        nullptr)) {
        pFacts->fDisk = true;
        pFacts->dwSectorBytes = geometry.Geometry.BytesPerSector;
        pFacts->own.dwHeads = geometry.Geometry.TracksPerCylinder;
        pFacts->own.dwSectorsPerTrack = geometry.Geometry.SectorsPerTrack;
        pFacts->own.pszSource = "the block device's own";
        pFacts->cbSize = static_cast<uint64_t>(geometry.DiskSize.QuadPart);
        return pFacts->dwSectorBytes != 0 || Fail(ERROR_INVALID_PARAMETER);
    }
    if (GetFileType(h) != FILE_TYPE_DISK) return Fail(ERROR_FILE_NOT_FOUND);  // a pipe, a console
    LARGE_INTEGER size;
    if (!GetFileSizeEx(h, &size)) return false;
    pFacts->cbSize = static_cast<uint64_t>(size.QuadPart);
    return true;
}

// ---------------------------------------------------------------------------
// Handle objects
// ---------------------------------------------------------------------------

class Device : public port::HandleObject {
  public:
    Device(int nDevice, HANDLE hBacking, DWORD dwAccess, bool fWritable, DWORD dwSectorBytes, DWORD dwSectors,
           ReportedGeometry geometry, DeviceConfig config)
        : HandleObject(port::HandleKind::Device),
          nDevice(nDevice),
          hBacking(hBacking),
          dwAccess(dwAccess),
          fWritable(fWritable),
          dwSectorBytes(dwSectorBytes),
          dwSectors(dwSectors),
          geometry(geometry),
          config(std::move(config)) {}
    ~Device() override { CloseHandle(hBacking); }

    const int nDevice;
    const HANDLE hBacking;
    const DWORD dwAccess;
    const bool fWritable;
    const DWORD dwSectorBytes;
    const DWORD dwSectors;            // taken once at open: a disk's size is fixed while it is open
    const ReportedGeometry geometry;  // what IOCTL_DISK_GETINFO reports
    const DeviceConfig config;
};

class Store : public port::HandleObject {
  public:
    Store(int nDevice, HANDLE hBacking) : HandleObject(port::HandleKind::Store), nDevice(nDevice), hBacking(hBacking) {}
    ~Store() override { CloseHandle(hBacking); }

    const int nDevice;
    const HANDLE hBacking;  // read-only, for the MBR
};

// A partition and a partition search name the device whose store they
// belong to.
class PartitionRef : public port::HandleObject {
  public:
    PartitionRef(port::HandleKind kind, int nDevice) : HandleObject(kind), nDevice(nDevice) {}
    const int nDevice;
};

// ---------------------------------------------------------------------------
// Requests
// ---------------------------------------------------------------------------

DWORD TransferError(DWORD dwError, bool fWrite) {
    if (dwError == ERROR_CRC || dwError == ERROR_IO_DEVICE || dwError == ERROR_GEN_FAILURE) {
        return fWrite ? ERROR_WRITE_FAULT : ERROR_READ_FAULT;
    }
    return dwError;
}

// Counts a well-formed request and returns its number among its kind.
uint32_t CountRequest(int nDevice, bool fWrite) {
    TableLock lock;
    DeviceState& state = TheDevices().rgStates[nDevice];
    return fWrite ? ++state.dwWrites : ++state.dwReads;
}

uint32_t CountFlush(int nDevice) {
    TableLock lock;
    return ++TheDevices().rgStates[nDevice].dwFlushes;
}

BOOL TransferSectors(const Device& device, bool fWrite, void* pInBuf, DWORD nInBufSize) {
    if (device.config.dwDelayMs) Sleep(device.config.dwDelayMs);
    SG_REQ* pReq = unit_os::CheckTransferRequest(pInBuf, nInBufSize, device.dwSectorBytes);
    if (pReq == nullptr) return FALSE;
    auto fail = [pReq](DWORD dwError) {
        pReq->sr_status = dwError;
        return Fail(dwError);
    };
    const SG_BUF* pList = unit_os::RequestBuffers(pReq);
    const DWORD dwStart = pReq->sr_start;
    const DWORD dwCount = pReq->sr_num_sec;
    if ((device.dwAccess & (fWrite ? GENERIC_WRITE : GENERIC_READ)) == 0) return fail(ERROR_ACCESS_DENIED);
    // Every well-formed request counts, whatever becomes of it below.
    const uint32_t dwRequest = CountRequest(device.nDevice, fWrite);
    if (static_cast<uint64_t>(dwStart) + dwCount > device.dwSectors) return fail(ERROR_SECTOR_NOT_FOUND);
    if (fWrite && (device.config.faults.fReadOnly || !device.fWritable)) return fail(ERROR_WRITE_PROTECT);
    DWORD dwFault = 0;
    if (unit_os::FaultHits(device.config.faults, fWrite, dwRequest, dwStart, dwCount, &dwFault)) return fail(dwFault);

    uint64_t ullOffset = static_cast<uint64_t>(dwStart) * device.dwSectorBytes;
    uint64_t cbLeft = static_cast<uint64_t>(dwCount) * device.dwSectorBytes;
    for (DWORD i = 0; i < pReq->sr_num_sg && cbLeft > 0; ++i) {
        const size_t cbPiece = static_cast<size_t>(pList[i].sb_len < cbLeft ? pList[i].sb_len : cbLeft);
        const bool fDone = fWrite ? port::WriteAt(device.hBacking, ullOffset, pList[i].sb_buf, cbPiece)
                                  : port::ReadAt(device.hBacking, ullOffset, pList[i].sb_buf, cbPiece);
        if (!fDone) return fail(TransferError(GetLastError(), fWrite));
        ullOffset += cbPiece;
        cbLeft -= cbPiece;
    }
    pReq->sr_status = ERROR_SUCCESS;
    return TRUE;
}

// Opens the store of device n for the storage manager's calls; nullptr with
// the last error set when the device is not configured or cannot be opened.
std::shared_ptr<Store> OpenStoreOfDevice(int nDevice) {
    DeviceConfig config;
    if (!ReadDeviceConfig(nDevice, &config)) return nullptr;
    bool fWritable = false;
    HANDLE h = OpenBacking(config, false, &fWritable);
    if (h == INVALID_HANDLE_VALUE) return nullptr;
    InitialiseMountState(nDevice, h);
    return std::make_shared<Store>(nDevice, h);
}

// The sectors of a backing (the size cut to whole sectors, at most 2^32 - 1).
DWORD SectorsOf(uint64_t cbSize, DWORD dwSectorBytes) {
    const uint64_t ullSectors = cbSize / dwSectorBytes;
    return ullSectors > MAX_REPORTED_SECTORS ? MAX_REPORTED_SECTORS : static_cast<DWORD>(ullSectors);
}

}  // namespace

// ---------------------------------------------------------------------------
// Port entry points
// ---------------------------------------------------------------------------
namespace port {

namespace {

// Moves exactly cb bytes at qwOffset in as many positioned requests as the
// system takes.
bool TransferAt(HANDLE h, uint64_t qwOffset, void* pBuffer, size_t cb, bool fWrite) {
    BYTE* pb = static_cast<BYTE*>(pBuffer);
    while (cb > 0) {
        OVERLAPPED overlapped = {};
        overlapped.Offset = static_cast<DWORD>(qwOffset);
        overlapped.OffsetHigh = static_cast<DWORD>(qwOffset >> 32);
        const DWORD cbAsk = cb > 0x40000000u ? 0x40000000u : static_cast<DWORD>(cb);
        DWORD cbDone = 0;
        if (!(fWrite ? WriteFile(h, pb, cbAsk, &cbDone, &overlapped) : ReadFile(h, pb, cbAsk, &cbDone, &overlapped))) {
            return false;
        }
        // Short only when the backing file shrank under the request (or a
        // disk file cannot grow).
        if (cbDone == 0) return Fail(fWrite ? ERROR_DISK_FULL : ERROR_SECTOR_NOT_FOUND);
        pb += cbDone;
        cb -= cbDone;
        qwOffset += cbDone;
    }
    return true;
}

}  // namespace

bool ReadAt(HANDLE h, uint64_t qwOffset, void* pBuffer, size_t cb) {
    return TransferAt(h, qwOffset, pBuffer, cb, false);
}

bool WriteAt(HANDLE h, uint64_t qwOffset, const void* pBuffer, size_t cb) {
    return TransferAt(h, qwOffset, const_cast<void*>(pBuffer), cb, true);
}

bool ParseDeviceName(LPCWSTR pszName, int* pnDevice) {
    if (_wcsnicmp(pszName, L"DSK", 3) != 0) return false;
    int n = 0;
    size_t i = 3;
    for (; i < 6 && pszName[i] >= L'0' && pszName[i] <= L'9'; ++i) n = n * 10 + (pszName[i] - L'0');
    if (i == 3 || pszName[i] != L':' || pszName[i + 1] != 0 || n >= DEVICE_COUNT) return false;
    *pnDevice = n;
    return true;
}

HANDLE OpenDeviceHandle(int nDevice, DWORD dwDesiredAccess) {
    DeviceConfig config;
    if (!ReadDeviceConfig(nDevice, &config)) {
        const DWORD dwError = GetLastError();
        const bool fUnset = dwError == ERROR_FILE_NOT_FOUND;
        TraceOpenFailure(nDevice, fUnset ? "no such device" : "unknown option", !fUnset);
        SetLastError(dwError);
        return INVALID_HANDLE_VALUE;
    }
    bool fWritable = false;
    HANDLE h = OpenBacking(config, (dwDesiredAccess & GENERIC_WRITE) != 0, &fWritable);
    BackingFacts facts;
    if (h == INVALID_HANDLE_VALUE || !ExamineBacking(h, &facts)) {
        DWORD dwError = GetLastError();
        const std::string reason = OpenFailureReason(Wide(config.strPath), dwError);
        TraceOpenFailure(nDevice, reason);
        if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
        // A folder is no device, as anything else that is not a file or a disk.
        if (reason == NOT_A_FILE_OR_DISK) dwError = ERROR_FILE_NOT_FOUND;
        SetLastError(dwError);
        return INVALID_HANDLE_VALUE;
    }
    const DWORD dwSectorBytes = facts.fDisk ? facts.dwSectorBytes : config.dwSectorBytes;
    const DWORD dwSectors = SectorsOf(facts.cbSize, dwSectorBytes);
    const ReportedGeometry geometry = unit_os::ChooseGeometry(config, dwSectors, facts.fDisk ? &facts.own : nullptr);
    DebugLine(unit_os::DescribeGeometry(DeviceLabel(nDevice), dwSectors, dwSectorBytes, geometry));
    HANDLE hDevice = RegisterHandle(std::make_shared<Device>(nDevice, h, dwDesiredAccess, fWritable, dwSectorBytes,
                                                             dwSectors, geometry, std::move(config)));
    if (hDevice == nullptr) return INVALID_HANDLE_VALUE;
    SetLastError(ERROR_SUCCESS);
    return hDevice;
}

bool FlushDeviceHandle(HANDLE hDevice) {
    auto pDevice = LookupHandleAs<Device>(hDevice, HandleKind::Device);
    if (!pDevice) return false;
    // Counted like the transfers, whatever becomes of it.
    const uint32_t dwRequest = CountFlush(pDevice->nDevice);
    const uint32_t dwFailNth = pDevice->config.faults.dwFailFlushNth;
    if (dwFailNth != 0 && dwRequest == dwFailNth) return Fail(ERROR_WRITE_FAULT);
    if (!FlushFileBuffers(pDevice->hBacking))
        return Fail(GetLastError() == ERROR_DISK_FULL ? ERROR_DISK_FULL : ERROR_WRITE_FAULT);
    return true;
}

void QuietDeviceOpenFailures() { g_fQuietOpenFailures = true; }

HANDLE OpenVolumeBacking(int nDevice, DWORD* pdwSectorBytes, bool* pfWritable) {
    DeviceConfig config;
    if (nDevice < 0 || nDevice >= DEVICE_COUNT || !ReadDeviceConfig(nDevice, &config)) return INVALID_HANDLE_VALUE;
    HANDLE h = OpenBacking(config, true, pfWritable);
    BackingFacts facts;
    if (h == INVALID_HANDLE_VALUE || !ExamineBacking(h, &facts)) {
        const DWORD dwError = GetLastError();
        if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
        SetLastError(dwError);
        return INVALID_HANDLE_VALUE;
    }
    *pdwSectorBytes = facts.fDisk ? facts.dwSectorBytes : config.dwSectorBytes;
    return h;
}

bool IsStoreMounted(int n) {
    if (n < 0 || n >= DEVICE_COUNT) return false;
    // A store nobody has looked at yet gets its first state now.
    (void)OpenStoreOfDevice(n);
    TableLock lock;
    return TheDevices().rgStates[n].mount == MountState::Mounted;
}

// Flushes the backing of every open device.
void FlushDeviceBackings() {
    ForEachHandle(
        [](HandleObject& object, void*) {
            if (object.Kind() == HandleKind::Device) FlushFileBuffers(static_cast<Device&>(object).hBacking);
        },
        nullptr);
}

}  // namespace port

// ---------------------------------------------------------------------------
// Device I/O control
// ---------------------------------------------------------------------------

BOOL UnitDeviceIoControl(HANDLE hDevice, DWORD dwIoControlCode, LPVOID pInBuf, DWORD nInBufSize, LPVOID pOutBuf,
                         DWORD nOutBufSize, LPDWORD pdwBytesReturned, LPOVERLAPPED lpOverlapped) {
    port::HandleKind kind;
    if (!port::IsPortHandle(hDevice, &kind)) {
        return DeviceIoControl(hDevice, dwIoControlCode, pInBuf, nInBufSize, pOutBuf, nOutBufSize, pdwBytesReturned,
                               lpOverlapped);
    }
    if (pdwBytesReturned) *pdwBytesReturned = 0;
    auto pDevice = port::LookupHandleAs<Device>(hDevice, port::HandleKind::Device);
    if (!pDevice) return Fail(ERROR_INVALID_HANDLE);
    switch (dwIoControlCode) {
        case IOCTL_DISK_GETINFO:
            return unit_os::AnswerGetInfo(pDevice->dwSectors, pDevice->dwSectorBytes, pDevice->geometry,
                                          pDevice->config.fGetInfoInputOnly, pInBuf, nInBufSize, pOutBuf, nOutBufSize,
                                          pdwBytesReturned);
        case IOCTL_DISK_READ:
            return TransferSectors(*pDevice, false, pInBuf, nInBufSize);
        case IOCTL_DISK_WRITE:
            return TransferSectors(*pDevice, true, pInBuf, nInBufSize);
        default:
            return Fail(ERROR_NOT_SUPPORTED);
    }
}

// ---------------------------------------------------------------------------
// Storage manager
// ---------------------------------------------------------------------------

HANDLE OpenStore(LPCWSTR szDeviceName) {
    int nDevice = 0;
    if (szDeviceName == nullptr || !port::ParseDeviceName(szDeviceName, &nDevice)) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    std::shared_ptr<Store> pStore = OpenStoreOfDevice(nDevice);
    if (!pStore) return INVALID_HANDLE_VALUE;
    HANDLE h = port::RegisterHandle(std::move(pStore));
    return h ? h : INVALID_HANDLE_VALUE;
}

BOOL DismountStore(HANDLE hStore) {
    auto pStore = port::LookupHandleAs<Store>(hStore, port::HandleKind::Store);
    if (!pStore) return Fail(ERROR_INVALID_HANDLE);
    SetMountState(pStore->nDevice, MountState::Dismounted);
    return TRUE;
}

HANDLE FindFirstPartition(HANDLE hStore, PARTINFO* pPartInfo) {
    auto pStore = port::LookupHandleAs<Store>(hStore, port::HandleKind::Store);
    if (!pStore) return Fail(ERROR_INVALID_HANDLE), INVALID_HANDLE_VALUE;
    if (pPartInfo == nullptr || pPartInfo->cbSize != sizeof(PARTINFO)) {
        return Fail(ERROR_INVALID_PARAMETER), INVALID_HANDLE_VALUE;
    }
    BYTE rgbMbr[unit_os::STORE_MBR_BYTES];
    if (!ReadMbr(pStore->hBacking, rgbMbr)) return INVALID_HANDLE_VALUE;
    if (!unit_os::HasFirstPartition(rgbMbr)) return Fail(ERROR_NO_MORE_ITEMS), INVALID_HANDLE_VALUE;
    unit_os::DescribeFirstPartition(rgbMbr, port::IsStoreMounted(pStore->nDevice), pPartInfo);
    HANDLE h = port::RegisterHandle(std::make_shared<PartitionRef>(port::HandleKind::PartitionSearch, pStore->nDevice));
    return h ? h : INVALID_HANDLE_VALUE;
}

BOOL FindClosePartition(HANDLE hSearch) {
    if (!port::LookupHandle(hSearch, port::HandleKind::PartitionSearch)) return Fail(ERROR_INVALID_HANDLE);
    return port::UnregisterHandle(hSearch) ? TRUE : FALSE;
}

HANDLE OpenPartition(HANDLE hStore, LPCWSTR szPartitionName) {
    auto pStore = port::LookupHandleAs<Store>(hStore, port::HandleKind::Store);
    if (!pStore) return Fail(ERROR_INVALID_HANDLE), INVALID_HANDLE_VALUE;
    if (szPartitionName == nullptr) return Fail(ERROR_INVALID_PARAMETER), INVALID_HANDLE_VALUE;
    BYTE rgbMbr[unit_os::STORE_MBR_BYTES];
    if (!ReadMbr(pStore->hBacking, rgbMbr)) return INVALID_HANDLE_VALUE;
    if (!unit_os::HasFirstPartition(rgbMbr) || _wcsicmp(szPartitionName, unit_os::FIRST_PARTITION_NAME) != 0) {
        return Fail(ERROR_FILE_NOT_FOUND), INVALID_HANDLE_VALUE;
    }
    HANDLE h = port::RegisterHandle(std::make_shared<PartitionRef>(port::HandleKind::Partition, pStore->nDevice));
    return h ? h : INVALID_HANDLE_VALUE;
}

BOOL MountPartition(HANDLE hPartition) {
    auto pPartition = port::LookupHandleAs<PartitionRef>(hPartition, port::HandleKind::Partition);
    if (!pPartition) return Fail(ERROR_INVALID_HANDLE);
    SetMountState(pPartition->nDevice, MountState::Mounted);
    return TRUE;
}
