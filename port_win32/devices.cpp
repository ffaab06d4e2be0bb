// Block devices DSKn: and the storage manager on Win32. Device n is the file
// or disk named by the environment variable PLXCE_DSKn, "path[,option...]"
// with the options of port_common/device_options.h: a disk image file, or
// a whole disk \\.\PhysicalDriveN. The unit's DSK requests are served over
// positioned ReadFile/WriteFile on it. The variable is read at every open.
// Request counters and the stores' mount states are kept per device for the
// life of the process; a store starts mounted when its MBR has a first
// partition. Every open of one disk shares the process's hold on it
// (holds.cpp): the disk opened without sharing, its volumes locked and
// dismounted.

#include <atomic>
#include <cstdio>
#include <set>

#include "port_common/device_object.h"
#include "port_common/device_options.h"
#include "port_common/storage_manager.h"
#include "port_common/store_info.h"
#include "port_win32/port_internal.h"

#include <winioctl.h>

namespace {

using port_common::DEVICE_COUNT;
using port_common::DeviceConfig;
using port_common::ReportedGeometry;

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
    return port_win32::Utf8(port_win32::GetEnvWide(port_win32::Wide(VariableName(nDevice)).c_str()));
}

// Reads PLXCE_DSKn. False with the last error set when the device is not
// configured (ERROR_FILE_NOT_FOUND) or an option is not understood
// (ERROR_INVALID_PARAMETER, with one line on standard error).
bool ReadDeviceConfig(int nDevice, DeviceConfig* pConfig) {
    std::string strUnknown;
    if (port_common::ParseDeviceConfig(VariableValue(nDevice), pConfig, &strUnknown)) return true;
    // The line below allocates, which may set another last error.
    const DWORD dwError = GetLastError();
    if (!strUnknown.empty()) {
        // Once per process: a run opens a device more than once.
        static SRWLOCK s_lock = SRWLOCK_INIT;
        static std::set<std::string>* s_pShown = new std::set<std::string>;  // used until the process ends
        AcquireSRWLockExclusive(&s_lock);
        const bool fNew = s_pShown->insert(VariableName(nDevice) + "," + strUnknown).second;
        ReleaseSRWLockExclusive(&s_lock);
        if (fNew) port_win32::ErrorLine(VariableName(nDevice) + ": unknown option \"" + strUnknown + "\"");
    }
    SetLastError(dwError);
    return false;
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
    port_win32::DebugLine(text);
    if (!fOnStandardError || g_fQuietOpenFailures.load() || port_win32::DebugOutputShown()) return;
    static SRWLOCK s_lock = SRWLOCK_INIT;
    static std::set<std::string>* s_pShown = new std::set<std::string>;  // used until the process ends
    AcquireSRWLockExclusive(&s_lock);
    const bool fNew = s_pShown->insert(text).second;  // not the same device tried again in this run
    ReleaseSRWLockExclusive(&s_lock);
    if (!fNew) return;
    port_win32::ErrorLine(text);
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
    return port_win32::SystemMessage(dwError);
}

// ---------------------------------------------------------------------------
// Per-process state of the devices
// ---------------------------------------------------------------------------

struct DeviceState {
    uint32_t dwReads = 0;
    uint32_t dwWrites = 0;
    uint32_t dwFlushes = 0;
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
    memset(pbSector, 0, port_common::STORE_MBR_BYTES);
    LARGE_INTEGER size;
    // A file shorter than one MBR reads as far as it goes.
    size_t cb = port_common::STORE_MBR_BYTES;
    if (GetFileSizeEx(hBacking, &size) && static_cast<uint64_t>(size.QuadPart) < cb) {
        cb = static_cast<size_t>(size.QuadPart);
    }
    if (cb > 0 && !port_win32::ReadAt(hBacking, 0, pbSector, cb)) {
        SetLastError(ERROR_READ_FAULT);
        return false;
    }
    return true;
}

// ---------------------------------------------------------------------------
// Backing files
// ---------------------------------------------------------------------------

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

// The line about a write refused because a file of "\Hard Disk" on the
// same disk is open (the image of a restore read from the disk it would
// overwrite).
void TraceVolumeFileOpen(int nDevice) {
    port_win32::ReportHostLine(
        DeviceLabel(nDevice) +
        ": not written: this run has a file of \\Hard Disk open, which lies on this disk and would "
        "be overwritten; copy the image to another disk first");
}

// A device handle: the disk's hold (shared with every other open of the
// disk in the process) and its handle.
class Device : public port_common::DeviceObject {
  public:
    Device(int nDevice, std::shared_ptr<port_win32::DiskHold> pDiskHold, DWORD dwAccess, bool fWritable,
           DWORD dwSectorBytes, DWORD dwSectors, ReportedGeometry geometry, DeviceConfig config)
        : DeviceObject(nDevice, dwAccess, fWritable, dwSectorBytes, dwSectors, geometry, std::move(config)),
          pHold(std::move(pDiskHold)),
          hBacking(pHold->Backing()) {}
    BOOL TransferSectors(bool fWrite, void* pInBuf, DWORD nInBufSize) const override;

    const std::shared_ptr<port_win32::DiskHold> pHold;
    const HANDLE hBacking;
};

class Store : public port_common::StoreObject {
  public:
    Store(int nDevice, std::shared_ptr<port_win32::DiskHold> pDiskHold)
        : StoreObject(nDevice), pHold(std::move(pDiskHold)) {}
    bool ReadMbr(BYTE* pbMbr) override { return ::ReadMbr(pHold->Backing(), pbMbr); }
    // Taken off line while a file of "\Hard Disk" on the disk is open: the
    // operation that does it writes the disk next, from that file. The file
    // reads nothing more and no write reaches the disk while it is open.
    void TakingOffLine() override {
        if (pHold->nVolumeFiles.load() > 0) TraceVolumeFileOpen(nDevice);
    }

    const std::shared_ptr<port_win32::DiskHold> pHold;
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

BOOL Device::TransferSectors(bool fWrite, void* pInBuf, DWORD nInBufSize) const {
    const Device& device = *this;
    if (device.config.dwDelayMs) Sleep(device.config.dwDelayMs);
    SG_REQ* pReq = port_common::AcceptTransferRequest(device, fWrite, pInBuf, nInBufSize);
    if (pReq == nullptr) return FALSE;
    const SG_BUF* pList = port_common::RequestBuffers(pReq);
    const DWORD dwStart = pReq->sr_start;
    const DWORD dwCount = pReq->sr_num_sec;
    // Every well-formed request counts, whatever becomes of it below.
    const uint32_t dwRequest = CountRequest(device.nDevice, fWrite);
    // A stopped run stops here, whatever the request would have done.
    if (port_win32::RefuseIfStopped()) return port_common::FailRequest(pReq, ERROR_OPERATION_ABORTED);
    if (static_cast<uint64_t>(dwStart) + dwCount > device.dwSectors)
        return port_common::FailRequest(pReq, ERROR_SECTOR_NOT_FOUND);
    if (fWrite && (device.config.faults.fReadOnly || !device.fWritable))
        return port_common::FailRequest(pReq, ERROR_WRITE_PROTECT);
    DWORD dwFault = 0;
    if (port_common::FaultHits(device.config.faults, fWrite, dwRequest, dwStart, dwCount, &dwFault))
        return port_common::FailRequest(pReq, dwFault);
    if (fWrite && device.pHold->nVolumeFiles.load() > 0) {
        TraceVolumeFileOpen(device.nDevice);
        return port_common::FailRequest(pReq, ERROR_SHARING_VIOLATION);
    }
    if (fWrite) port_win32::NoteDiskWritten(device.nDevice, device.config.strPath);

    uint64_t ullOffset = static_cast<uint64_t>(dwStart) * device.dwSectorBytes;
    uint64_t cbLeft = static_cast<uint64_t>(dwCount) * device.dwSectorBytes;
    for (DWORD i = 0; i < pReq->sr_num_sg && cbLeft > 0; ++i) {
        const size_t cbPiece = static_cast<size_t>(pList[i].sb_len < cbLeft ? pList[i].sb_len : cbLeft);
        const bool fDone = fWrite ? port_win32::WriteAt(device.hBacking, ullOffset, pList[i].sb_buf, cbPiece)
                                  : port_win32::ReadAt(device.hBacking, ullOffset, pList[i].sb_buf, cbPiece);
        if (!fDone) return port_common::FailRequest(pReq, TransferError(GetLastError(), fWrite));
        ullOffset += cbPiece;
        cbLeft -= cbPiece;
    }
    pReq->sr_status = ERROR_SUCCESS;
    return TRUE;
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
namespace port_win32 {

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

HANDLE OpenDeviceHandle(int nDevice, DWORD dwDesiredAccess) {
    DeviceConfig config;
    if (!ReadDeviceConfig(nDevice, &config)) {
        const DWORD dwError = GetLastError();
        const bool fUnset = dwError == ERROR_FILE_NOT_FOUND;
        TraceOpenFailure(nDevice, fUnset ? "no such device" : "unknown option", !fUnset);
        SetLastError(dwError);
        return INVALID_HANDLE_VALUE;
    }
    std::string strReason;
    std::shared_ptr<DiskHold> pHold = AcquireDiskHold(nDevice, config, &strReason);
    BackingFacts facts;
    if (!pHold || !ExamineBacking(pHold->Backing(), &facts)) {
        DWORD dwError = GetLastError();
        const std::string reason = strReason.empty() ? OpenFailureReason(Wide(config.strPath), dwError) : strReason;
        TraceOpenFailure(nDevice, reason);
        // A folder is no device, as anything else that is not a file or a disk.
        if (reason == NOT_A_FILE_OR_DISK) dwError = ERROR_FILE_NOT_FOUND;
        SetLastError(dwError);
        return INVALID_HANDLE_VALUE;
    }
    const bool fWritable = (dwDesiredAccess & GENERIC_WRITE) != 0 && pHold->Writable();
    const DWORD dwSectorBytes = facts.fDisk ? facts.dwSectorBytes : config.dwSectorBytes;
    const DWORD dwSectors = SectorsOf(facts.cbSize, dwSectorBytes);
    const ReportedGeometry geometry =
        ws::ChooseGeometry(config.geometry, dwSectors, facts.fDisk ? &facts.own : nullptr);
    DebugLine(port_common::DescribeGeometry(DeviceLabel(nDevice), dwSectors, dwSectorBytes, geometry));
    HANDLE hDevice = port_common::RegisterHandle(std::make_shared<Device>(
        nDevice, std::move(pHold), dwDesiredAccess, fWritable, dwSectorBytes, dwSectors, geometry, std::move(config)));
    if (hDevice == nullptr) return INVALID_HANDLE_VALUE;
    SetLastError(ERROR_SUCCESS);
    return hDevice;
}

bool FlushDeviceHandle(HANDLE hDevice) {
    auto pDevice = port_common::LookupHandleAs<Device>(hDevice, HandleKind::Device);
    if (!pDevice) return false;
    // Counted like the transfers, whatever becomes of it.
    const uint32_t dwRequest = CountFlush(pDevice->nDevice);
    if (RefuseIfStopped()) return false;
    const uint32_t dwFailNth = pDevice->config.faults.dwFailFlushNth;
    if (dwFailNth != 0 && dwRequest == dwFailNth) return Fail(ERROR_WRITE_FAULT);
    if (!FlushFileBuffers(pDevice->hBacking))
        return Fail(GetLastError() == ERROR_DISK_FULL ? ERROR_DISK_FULL : ERROR_WRITE_FAULT);
    return true;
}

void QuietDeviceOpenFailures() { g_fQuietOpenFailures = true; }

std::shared_ptr<DiskHold> OpenVolumeBacking(int nDevice, DWORD* pdwSectorBytes) {
    DeviceConfig config;
    if (nDevice < 0 || nDevice >= DEVICE_COUNT || !ReadDeviceConfig(nDevice, &config)) return nullptr;
    std::string strReason;
    std::shared_ptr<DiskHold> pHold = AcquireDiskHold(nDevice, config, &strReason);
    BackingFacts facts;
    if (!pHold || !ExamineBacking(pHold->Backing(), &facts)) return nullptr;
    *pdwSectorBytes = facts.fDisk ? facts.dwSectorBytes : config.dwSectorBytes;
    return pHold;
}

namespace {

// Opens the backing of configured device n for reading only, outside the
// device table: no line, no request counted. INVALID_HANDLE_VALUE when it
// is not configured or cannot be opened.
HANDLE OpenBackingQuietly(int nDevice, DeviceConfig* pConfig) {
    std::string strUnknown;
    if (nDevice < 0 || nDevice >= DEVICE_COUNT ||
        !port_common::ParseDeviceConfig(VariableValue(nDevice), pConfig, &strUnknown)) {
        return INVALID_HANDLE_VALUE;
    }
    // Reading only, sharing both ways: this open holds nothing and must not
    // stand in the way of the run's own hold, nor of another program's.
    return CreateFileW(port_win32::Wide(pConfig->strPath).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                       nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

}  // namespace

bool DescribeDevice(int nDevice, DeviceDescription* pDescription) {
    DeviceConfig config;
    HANDLE h = OpenBackingQuietly(nDevice, &config);
    BackingFacts facts;
    const bool fKnown = h != INVALID_HANDLE_VALUE && ExamineBacking(h, &facts);
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    if (!fKnown) return false;
    const DWORD dwSectorBytes = facts.fDisk ? facts.dwSectorBytes : config.dwSectorBytes;
    const DWORD dwSectors = SectorsOf(facts.cbSize, dwSectorBytes);
    pDescription->strPath = Wide(config.strPath);
    pDescription->qwBytes = facts.cbSize;
    pDescription->info = port_common::DiskInfoOf(
        dwSectors, dwSectorBytes, ws::ChooseGeometry(config.geometry, dwSectors, facts.fDisk ? &facts.own : nullptr));
    return true;
}

bool ReadDeviceBytes(int nDevice, uint64_t qwOffset, void* pBuffer, size_t cb) {
    DeviceConfig config;
    HANDLE h = OpenBackingQuietly(nDevice, &config);
    if (h == INVALID_HANDLE_VALUE) return false;
    const bool fRead = ReadAt(h, qwOffset, pBuffer, cb);
    CloseHandle(h);
    return fRead;
}

// Flushes the backing of every open device.
void FlushDeviceBackings() {
    ForEachHandle(
        [](HandleObject& object, void*) {
            if (object.Kind() == HandleKind::Device) FlushFileBuffers(static_cast<Device&>(object).hBacking);
        },
        nullptr);
}

}  // namespace port_win32

// ---------------------------------------------------------------------------
// Device I/O control
// ---------------------------------------------------------------------------

BOOL UnitDeviceIoControl(HANDLE hDevice, DWORD dwIoControlCode, LPVOID pInBuf, DWORD nInBufSize, LPVOID pOutBuf,
                         DWORD nOutBufSize, LPDWORD pdwBytesReturned, LPOVERLAPPED lpOverlapped) {
    port_win32::HandleKind kind;
    if (!port_win32::IsPortHandle(hDevice, &kind)) {
        return DeviceIoControl(hDevice, dwIoControlCode, pInBuf, nInBufSize, pOutBuf, nOutBufSize, pdwBytesReturned,
                               lpOverlapped);
    }
    return port_common::DeviceRequest(hDevice, dwIoControlCode, pInBuf, nInBufSize, pOutBuf, nOutBufSize,
                                      pdwBytesReturned);
}

// ---------------------------------------------------------------------------
// The stores of the storage manager (port_common/storage_manager.h)
// ---------------------------------------------------------------------------
namespace port_common {

std::shared_ptr<StoreObject> OpenStoreOfDevice(int nDevice) {
    DeviceConfig config;
    if (!ReadDeviceConfig(nDevice, &config)) return nullptr;
    std::string strReason;
    std::shared_ptr<port_win32::DiskHold> pHold = port_win32::AcquireDiskHold(nDevice, config, &strReason);
    if (!pHold) return nullptr;
    return std::make_shared<Store>(nDevice, std::move(pHold));
}

}  // namespace port_common
