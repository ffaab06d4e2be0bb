// Block devices DSKn: and the storage manager on the host. Device n is the
// host file or block device named by the environment variable PLXCE_DSKn,
// "path[,option...]", with the options of port_common/device_options.h.
// The variable is read at every open, so a process can change it between
// opens. Request counters, in-process faults (host_test_controls.h) and the
// stores' mount states are kept per device for the life of the process.
// A device that cannot be opened, and the geometry an open device reports,
// are described in one host line each on the debug output; a device that
// cannot be opened is also named on standard error (once per process,
// except in a run that only lists the devices).
//
// Every open of a device's backing (device handles, stores, the flash
// volume's files) shares the process's one hold on that disk (holds.cpp):
// a disk another program holds is refused with ERROR_SHARING_VIOLATION.
// After a stop signal (stop.cpp) transfers and flushes fail with
// ERROR_OPERATION_ABORTED; the storage manager and closing keep working.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>
#include <string>

#include "port_common/device_object.h"
#include "port_common/device_options.h"
#include "port_common/store_info.h"
#include "port_linux/holds.h"
#include "port_linux/port_internal.h"
#include "port_linux/test_controls.h"
#include "workstation/file_io.h"
#include "workstation/geometry.h"
#include "workstation/identity_linux.h"
#include "workstation/io_cache.h"
#include "workstation/mounts.h"
#include "workstation/text.h"

namespace {

using port_common::DEVICE_COUNT;
using port_common::DeviceConfig;
using port_common::ReportedGeometry;

// ---------------------------------------------------------------------------
// Configuration from PLXCE_DSKn
// ---------------------------------------------------------------------------

// Reads PLXCE_DSKn. False with the last error set when the device is not
// configured (ERROR_FILE_NOT_FOUND) or an option is not understood
// (ERROR_INVALID_PARAMETER, with one line on standard error).
bool ReadDeviceConfig(int nDevice, DeviceConfig* pConfig) {
    char szVariable[16];
    snprintf(szVariable, sizeof(szVariable), "PLXCE_DSK%d", nDevice);
    std::string strUnknown;
    if (port_common::ParseDeviceConfig(port_linux::GetEnvString(szVariable), pConfig, &strUnknown)) return true;
    if (!strUnknown.empty()) {
        // Once per process: a run opens a device more than once.
        static std::mutex s_mutex;
        static std::set<std::string>* s_pShown = new std::set<std::string>;  // used until the process ends
        std::lock_guard<std::mutex> lock(s_mutex);
        if (s_pShown->insert(std::string(szVariable) + "," + strUnknown).second) {
            fprintf(stderr, "plxce: %s: unknown option \"%s\"\n", szVariable, strUnknown.c_str());
            fflush(stderr);
        }
    }
    return false;
}

// ---------------------------------------------------------------------------
// Host lines on the debug output
// ---------------------------------------------------------------------------

// Writes "host: TEXT" and a line end to the debug output.
void DebugLine(const std::string& text) {
    std::u16string line = ws::Utf8ToUtf16("host: " + text + "\n");
    OutputDebugStringW(line.c_str());
}

// "DSKn: PLXCE_DSKn=VALUE" (or "... is not set"), the start of every line
// about device n.
std::string DeviceLabel(int nDevice) {
    const std::string strVariable = "PLXCE_DSK" + std::to_string(nDevice);
    const std::string value = port_linux::GetEnvString(strVariable.c_str());
    std::string label = "DSK" + std::to_string(nDevice) + ": " + strVariable;
    return value.empty() ? label + " is not set" : label + "=" + value;
}

// Why the backing path of a device could not be opened, from the errno of
// the open (OpenHostPath gives ENOENT also for what is neither a regular
// file nor a block device).
std::string OpenFailureReason(const std::string& strPath, int nErr) {
    struct stat st;
    if (nErr == EISDIR || (nErr == ENOENT && stat(strPath.c_str(), &st) == 0)) {
        return "not a regular file or block device";
    }
    if (nErr == ENOENT) {
        return port_linux::ErrorFromPathErrno(nErr, strPath) == ERROR_PATH_NOT_FOUND ? "its folder does not exist"
                                                                                     : "the file does not exist";
    }
    if (nErr == EACCES || nErr == EPERM) return "permission denied";
    // A kernel that refuses to open a mounted disk, or an active swap file,
    // for writing.
    if ((nErr == EBUSY || nErr == ETXTBSY) && stat(strPath.c_str(), &st) == 0) {
        const std::string strUse = ws::FindUse(-1, st);
        if (!strUse.empty()) return strUse;
    }
    return strerror(nErr);
}

// Set for a run that only lists the devices: its listing says which are
// there, and -d says why the others are not.
std::atomic<bool> g_fQuietOpenFailures{false};

// The line about a device that cannot be opened: on the debug output, and
// (when that is not shown already) once on standard error.
void TraceOpenFailure(int nDevice, const std::string& reason, bool fOnStandardError = true) {
    const std::string label = DeviceLabel(nDevice);
    const std::string text = label + (label.find('=') == std::string::npos ? ": " : ": cannot be opened: ") + reason;
    DebugLine(text);
    if (!fOnStandardError || g_fQuietOpenFailures.load() || port_linux::DebugOutputShown()) return;
    static std::mutex s_mutex;
    static std::set<std::string>* s_pShown = new std::set<std::string>;  // used until the process ends
    std::lock_guard<std::mutex> lock(s_mutex);
    if (!s_pShown->insert(text).second) return;  // the same device tried again in this run
    fprintf(stderr, "plxce: %s\n", text.c_str());
    fflush(stderr);
}

// The line about a write refused because a file of "\Hard Disk" on the
// same disk is open (the image of a restore read from the disk it would
// overwrite): on the debug output, and once on standard error.
void TraceVolumeFileOpen(int nDevice) {
    port_linux::ReportHostLine(
        DeviceLabel(nDevice) +
        ": not written: this run has a file of \\Hard Disk open, which lies on this disk and would "
        "be overwritten; copy the image to another disk first");
}

// Sizes and geometry of a device just opened, with the sectors that lie
// past its last whole cylinder.
void TraceGeometry(int nDevice, DWORD dwSectors, DWORD dwSectorBytes, const ReportedGeometry& geometry) {
    DebugLine(port_common::DescribeGeometry(DeviceLabel(nDevice), dwSectors, dwSectorBytes, geometry));
}

// ---------------------------------------------------------------------------
// Per-process state of the devices
// ---------------------------------------------------------------------------

struct DeviceState {
    bool fFaultsSet = false;  // in-process faults replace those of the environment
    port_common::DeviceFaults faults;
    uint32_t dwReads = 0;
    uint32_t dwWrites = 0;
    uint32_t dwFlushes = 0;
};

struct DeviceTable {
    std::mutex mutex;
    DeviceState rgStates[DEVICE_COUNT];
};

DeviceTable& TheDevices() {
    static DeviceTable* pTable = new DeviceTable;  // used until the process ends
    return *pTable;
}

// Reads the MBR of an open device into pbSector (port_common::STORE_MBR_BYTES),
// after the disk's gathered writes to it; a device shorter than that reads
// as zeros. False with the last error set.
bool ReadMbr(int fd, port_linux::DeviceHold& hold, BYTE* pbSector) {
    memset(pbSector, 0, port_common::STORE_MBR_BYTES);
    if (!hold.cache.BeforeOtherRead(0, port_common::STORE_MBR_BYTES) ||
        ws::PreadFull(fd, pbSector, port_common::STORE_MBR_BYTES, 0) < 0) {
        SetLastError(ERROR_READ_FAULT);
        return false;
    }
    return true;
}

// The backing of a device as one user opened it: its own descriptor and
// the hold on the disk that it shares with the process's other users.
struct Backing {
    int fd = -1;
    bool fWritable = false;
    struct stat st {};
    std::shared_ptr<port_linux::DeviceHold> pHold;
};

bool FailBackingOpen(const std::string& strPath, int nErr, std::string* pstrReason) {
    *pstrReason = OpenFailureReason(strPath, nErr);
    SetLastError(port_linux::ErrorFromPathErrno(nErr, strPath));
    return false;
}

// A partition is no disk: written as one it would get a whole disk's MBR
// inside it. False with the reason naming the whole disk to give instead.
bool RefusePartition(int nDevice, const struct stat& st, std::string* pstrReason) {
    if (!S_ISBLK(st.st_mode) || !ws::IsPartition(st.st_rdev)) return true;
    const std::string strWhole = ws::DeviceName(ws::WholeDiskOf(st.st_rdev));
    *pstrReason = "it is a partition of " + strWhole + "; name the whole disk (PLXCE_DSK" + std::to_string(nDevice) +
                  "=" + strWhole + ")";
    SetLastError(ERROR_ACCESS_DENIED);
    return false;
}

// Opens the backing file of configured device n and takes (or shares) the
// hold on it. With fWrite, a backing file that the host does not let us
// write is opened for reading and fWritable cleared: it then behaves as
// write-protected medium. False with the last error set and *pstrReason
// saying why, for the line about the device.
bool OpenBacking(int nDevice, const DeviceConfig& config, bool fWrite, Backing* pBacking, std::string* pstrReason) {
    int fd = -1;
    pBacking->fWritable = false;
    if (fWrite && !config.faults.fReadOnly) {
        fd = port_linux::OpenHostPath(config.strPath, O_RDWR, 0, &pBacking->st);
        pBacking->fWritable = fd >= 0;
        if (fd < 0 && errno != EACCES && errno != EPERM && errno != EROFS) {
            return FailBackingOpen(config.strPath, errno, pstrReason);
        }
    }
    if (fd < 0) fd = port_linux::OpenHostPath(config.strPath, O_RDONLY, 0, &pBacking->st);
    if (fd < 0) return FailBackingOpen(config.strPath, errno, pstrReason);
    if (!RefusePartition(nDevice, pBacking->st, pstrReason)) {
        close(fd);
        return false;
    }
    const std::string strName = "DSK" + std::to_string(nDevice) + ": (PLXCE_DSK" + std::to_string(nDevice) + "=" +
                                port_linux::GetEnvString(("PLXCE_DSK" + std::to_string(nDevice)).c_str()) + ")";
    pBacking->pHold = port_linux::AcquireDeviceHold(config.strPath, fd, pBacking->st, strName, pstrReason);
    if (!pBacking->pHold) {
        const DWORD dwError = GetLastError();
        close(fd);
        SetLastError(dwError);
        return false;
    }
    pBacking->fd = fd;
    return true;
}

// ---------------------------------------------------------------------------
// Handle objects
// ---------------------------------------------------------------------------

class Device : public port_common::DeviceObject {
  public:
    Device(int nDevice, const Backing& backing, DWORD dwAccess, DWORD dwSectorBytes, DWORD dwSectors,
           ReportedGeometry geometry, DeviceConfig config)
        : DeviceObject(nDevice, dwAccess, backing.fWritable, dwSectorBytes, dwSectors, geometry, std::move(config)),
          fd(backing.fd),
          pHold(backing.pHold) {}
    // What this handle gathered is written before its descriptor goes (a
    // failure there leaves the disk's cache saying so, for later flushes).
    ~Device() override {
        (void)pHold->cache.IssueWritesOf(fd);
        close(fd);
    }
    BOOL TransferSectors(bool fWrite, void* pInBuf, DWORD nInBufSize) const override;

    const int fd;
    const std::shared_ptr<port_linux::DeviceHold> pHold;
};

class Store : public port_common::StoreObject {
  public:
    Store(int nDevice, const Backing& backing) : StoreObject(nDevice), fd(backing.fd), pHold(backing.pHold) {}
    ~Store() override { close(fd); }
    bool ReadMbr(BYTE* pbMbr) override { return ::ReadMbr(fd, *pHold, pbMbr); }
    // Taken off line while a file of "\Hard Disk" on the disk is open: the
    // operation that does it writes the disk next, from that file (a
    // restore of an image on the disk itself). The file reads nothing more
    // and no write reaches the disk while it is open; the line says why.
    void TakingOffLine() override {
        if (pHold->nVolumeFiles.load() > 0) TraceVolumeFileOpen(nDevice);
    }

    const int fd;  // read-only, for the MBR
    const std::shared_ptr<port_linux::DeviceHold> pHold;
};

// A failed flush is a failed write: what was written may be lost.
DWORD FlushError(int nErr) { return nErr == ENOSPC || nErr == EDQUOT ? ERROR_DISK_FULL : ERROR_WRITE_FAULT; }

DWORD TransferError(int nErr, bool fWrite) {
    if (nErr == EIO) return fWrite ? ERROR_WRITE_FAULT : ERROR_READ_FAULT;
    return port_linux::ErrorFromErrno(nErr);
}

BOOL Device::TransferSectors(bool fWrite, void* pInBuf, DWORD nInBufSize) const {
    const Device& device = *this;
    // A stop signal cuts the delay short (the sleep returns early).
    if (device.config.dwDelayMs) usleep(static_cast<useconds_t>(device.config.dwDelayMs) * 1000);
    SG_REQ* pReq = port_common::AcceptTransferRequest(device, fWrite, pInBuf, nInBufSize);
    if (pReq == nullptr) return FALSE;
    const SG_BUF* pList = port_common::RequestBuffers(pReq);
    const DWORD dwStart = pReq->sr_start;
    const DWORD dwCount = pReq->sr_num_sec;
    const uint64_t cbTransfer = static_cast<uint64_t>(dwCount) * device.dwSectorBytes;

    // Every well-formed request counts, whatever becomes of it below.
    port_common::DeviceFaults faults;
    uint32_t dwRequest = 0;
    {
        DeviceTable& table = TheDevices();
        std::lock_guard<std::mutex> lock(table.mutex);
        DeviceState& state = table.rgStates[device.nDevice];
        dwRequest = fWrite ? ++state.dwWrites : ++state.dwReads;
        faults = state.fFaultsSet ? state.faults : device.config.faults;
    }

    // A stopped run stops here, whatever the request would have done.
    if (port_linux::RefuseIfStopped()) return port_common::FailRequest(pReq, ERROR_OPERATION_ABORTED);
    if (static_cast<uint64_t>(dwStart) + dwCount > device.dwSectors)
        return port_common::FailRequest(pReq, ERROR_SECTOR_NOT_FOUND);
    if (fWrite && (faults.fReadOnly || device.config.faults.fReadOnly || !device.fWritable)) {
        return port_common::FailRequest(pReq, ERROR_WRITE_PROTECT);
    }
    DWORD dwFault = 0;
    if (port_common::FaultHits(faults, fWrite, dwRequest, dwStart, dwCount, &dwFault))
        return port_common::FailRequest(pReq, dwFault);
    if (fWrite && device.pHold->nVolumeFiles.load() > 0) {
        TraceVolumeFileOpen(device.nDevice);
        return port_common::FailRequest(pReq, ERROR_SHARING_VIOLATION);
    }
    if (fWrite) port_linux::NoteDiskWritten(device.nDevice, device.config.strPath);

    // Served through the disk's cache: gathered writes, read-ahead. A
    // gathered write that fails now fails this request.
    ws::IoCache& cache = device.pHold->cache;
    const uint64_t ullLimit = static_cast<uint64_t>(device.dwSectors) * device.dwSectorBytes;
    uint64_t ullOffset = static_cast<uint64_t>(dwStart) * device.dwSectorBytes;
    uint64_t cbLeft = cbTransfer;
    for (DWORD i = 0; i < pReq->sr_num_sg && cbLeft > 0; ++i) {
        const size_t cbPiece = static_cast<size_t>(pList[i].sb_len < cbLeft ? pList[i].sb_len : cbLeft);
        size_t cbDone = cbPiece;
        const bool fDone = fWrite ? cache.Write(device.fd, ullOffset, pList[i].sb_buf, cbPiece)
                                  : cache.Read(device.fd, ullOffset, pList[i].sb_buf, cbPiece, ullLimit, &cbDone);
        if (!fDone) return port_common::FailRequest(pReq, TransferError(errno, fWrite || cache.WriteLost()));
        // Short only when the backing file shrank under the request.
        if (cbDone < cbPiece) return port_common::FailRequest(pReq, ERROR_SECTOR_NOT_FOUND);
        ullOffset += cbPiece;
        cbLeft -= cbPiece;
    }
    pReq->sr_status = ERROR_SUCCESS;
    return TRUE;
}

}  // namespace

// ---------------------------------------------------------------------------
// Host entry points
// ---------------------------------------------------------------------------
namespace port_linux {

HANDLE OpenDeviceHandle(int nDevice, DWORD dwDesiredAccess) {
    DeviceConfig config;
    if (!ReadDeviceConfig(nDevice, &config)) {
        // An unknown option has had its own line on standard error.
        const bool fUnset = GetLastError() == ERROR_FILE_NOT_FOUND;
        TraceOpenFailure(nDevice, fUnset ? "no such device" : "unknown option", fUnset);
        return INVALID_HANDLE_VALUE;
    }
    Backing backing;
    std::string strReason;
    if (!OpenBacking(nDevice, config, (dwDesiredAccess & GENERIC_WRITE) != 0, &backing, &strReason)) {
        const DWORD dwError = GetLastError();
        TraceOpenFailure(nDevice, strReason);
        SetLastError(dwError);
        return INVALID_HANDLE_VALUE;
    }
    // Fails the open with the error of the host call that went wrong.
    auto fail = [&](const char* pszWhat) {
        const int nErr = errno;
        TraceOpenFailure(nDevice, std::string(pszWhat) + ": " + strerror(nErr));
        close(backing.fd);
        SetLastError(ErrorFromErrno(nErr));
        return INVALID_HANDLE_VALUE;
    };
    DWORD dwSectorBytes = 0;
    if (!ws::DiskSectorBytes(backing.fd, config.dwSectorBytes, &dwSectorBytes)) return fail("no logical sector size");
    DWORD dwSectors = 0;
    if (!ws::DiskSectors(backing.fd, dwSectorBytes, &dwSectors)) return fail("no size");
    const ReportedGeometry geometry = ws::DiskGeometry(backing.fd, config.geometry, dwSectors);
    TraceGeometry(nDevice, dwSectors, dwSectorBytes, geometry);
    HANDLE h = port_common::RegisterHandle(std::make_shared<Device>(nDevice, backing, dwDesiredAccess, dwSectorBytes,
                                                                    dwSectors, geometry, std::move(config)));
    SetLastError(ERROR_SUCCESS);
    return h;
}

bool FlushDeviceHandle(HANDLE hDevice) {
    auto pDevice = port_common::LookupHandleAs<Device>(hDevice, HandleKind::Device);
    if (!pDevice) return false;
    // Counted like the transfers, whatever becomes of it.
    port_common::DeviceFaults faults;
    uint32_t dwRequest = 0;
    {
        DeviceTable& table = TheDevices();
        std::lock_guard<std::mutex> lock(table.mutex);
        DeviceState& state = table.rgStates[pDevice->nDevice];
        dwRequest = ++state.dwFlushes;
        faults = state.fFaultsSet ? state.faults : pDevice->config.faults;
    }
    if (RefuseIfStopped()) return false;
    if (faults.dwFailFlushNth != 0 && dwRequest == faults.dwFailFlushNth) {
        SetLastError(ERROR_WRITE_FAULT);
        return false;
    }
    // Once a flush or a gathered write has failed, what was written may be
    // lost for good: no later flush can say otherwise.
    if (pDevice->pHold->fFlushFailed || pDevice->pHold->cache.WriteLost()) {
        SetLastError(ERROR_WRITE_FAULT);
        return false;
    }
    // The gathered writes first, then all of it on stable storage (the
    // first flush of the disk beside the writes that follow it: io_cache.h).
    if (!pDevice->pHold->cache.Flush(pDevice->fd)) {
        pDevice->pHold->fFlushFailed = true;
        SetLastError(FlushError(errno));
        return false;
    }
    return true;
}

bool IssueDeviceHandleWrites(HANDLE hDevice) {
    auto pDevice = port_common::LookupHandleAs<Device>(hDevice, HandleKind::Device);
    if (!pDevice) return false;
    if (pDevice->pHold->cache.IssueWritesOf(pDevice->fd)) return true;
    SetLastError(TransferError(errno, true));
    return false;
}

void QuietDeviceOpenFailures() { g_fQuietOpenFailures = true; }

void SetDeviceFaults(int n, const DeviceFaults& faults) {
    if (n < 0 || n >= DEVICE_COUNT) return;
    DeviceTable& table = TheDevices();
    std::lock_guard<std::mutex> lock(table.mutex);
    DeviceState& state = table.rgStates[n];
    state.fFaultsSet = true;
    state.faults = faults;
    state.dwReads = 0;
    state.dwWrites = 0;
    state.dwFlushes = 0;
}

void ResetDeviceTable() {
    DeviceTable& table = TheDevices();
    std::lock_guard<std::mutex> lock(table.mutex);
    for (DeviceState& state : table.rgStates) state = DeviceState();
}

uint32_t DeviceReadRequests(int n) {
    if (n < 0 || n >= DEVICE_COUNT) return 0;
    DeviceTable& table = TheDevices();
    std::lock_guard<std::mutex> lock(table.mutex);
    return table.rgStates[n].dwReads;
}

uint32_t DeviceWriteRequests(int n) {
    if (n < 0 || n >= DEVICE_COUNT) return 0;
    DeviceTable& table = TheDevices();
    std::lock_guard<std::mutex> lock(table.mutex);
    return table.rgStates[n].dwWrites;
}

uint32_t DeviceFlushRequests(int n) {
    if (n < 0 || n >= DEVICE_COUNT) return 0;
    DeviceTable& table = TheDevices();
    std::lock_guard<std::mutex> lock(table.mutex);
    return table.rgStates[n].dwFlushes;
}

namespace {

// The first line of a sysfs attribute file, without its line end; empty
// when it cannot be read.
std::string SysfsAttribute(const std::string& strPath) {
    char szLine[256] = {0};
    FILE* pFile = fopen(strPath.c_str(), "re");
    if (pFile == nullptr) return std::string();
    const bool fRead = fgets(szLine, sizeof(szLine), pFile) != nullptr;
    fclose(pFile);
    std::string text = fRead ? szLine : "";
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
}

// The maker and model sysfs gives a block device, or what a loop device
// stands for; empty when sysfs says nothing.
std::string BlockDeviceModel(dev_t device) {
    const std::string strBase = "/sys/dev/block/" + std::to_string(major(device)) + ":" + std::to_string(minor(device));
    const std::string strBacking = SysfsAttribute(strBase + "/loop/backing_file");
    if (!strBacking.empty()) return "loop device of " + strBacking;
    std::string strModel = SysfsAttribute(strBase + "/device/model");
    if (strModel.empty()) strModel = SysfsAttribute(strBase + "/device/name");  // MMC and SD cards
    const std::string strVendor = SysfsAttribute(strBase + "/device/vendor");
    if (strVendor.empty() || strModel.empty()) return strVendor + strModel;
    return strVendor + " " + strModel;
}

// Opens the backing of configured device n for reading only, outside the
// device table: no hold, no line, no request counted.
int OpenBackingQuietly(int nDevice, DeviceConfig* pConfig, struct stat* pSt) {
    char szVariable[16];
    snprintf(szVariable, sizeof(szVariable), "PLXCE_DSK%d", nDevice);
    std::string strUnknown;
    if (nDevice < 0 || nDevice >= DEVICE_COUNT ||
        !port_common::ParseDeviceConfig(port_linux::GetEnvString(szVariable), pConfig, &strUnknown)) {
        return -1;
    }
    return port_linux::OpenHostPath(pConfig->strPath, O_RDONLY, 0, pSt);
}

}  // namespace

bool DescribeDevice(int nDevice, DeviceDescription* pDescription) {
    DeviceConfig config;
    struct stat st;
    const int fd = OpenBackingQuietly(nDevice, &config, &st);
    if (fd < 0) return false;
    ws::ReportedDisk disk;
    uint64_t cbSize = 0;
    const bool fKnown =
        ws::ReportedDiskOf(fd, config.dwSectorBytes, config.geometry, &disk) && ws::FileBytes(fd, &cbSize);
    if (fKnown) {
        pDescription->strPath = config.strPath;
        pDescription->strModel = S_ISBLK(st.st_mode) ? BlockDeviceModel(st.st_rdev) : std::string();
        pDescription->qwBytes = cbSize;
        pDescription->info = port_common::DiskInfoOf(disk.dwSectors, disk.dwSectorBytes, disk.geometry);
    }
    close(fd);
    return fKnown;
}

bool ReadDeviceBytes(int nDevice, uint64_t qwOffset, void* pBuffer, size_t cb) {
    DeviceConfig config;
    struct stat st;
    const int fd = OpenBackingQuietly(nDevice, &config, &st);
    if (fd < 0) return false;
    const bool fRead = ws::PreadFull(fd, pBuffer, cb, qwOffset) == static_cast<int64_t>(cb);
    close(fd);
    return fRead;
}

int OpenVolumeBacking(int nDevice, DWORD* pdwSectorBytes, bool* pfWritable, std::shared_ptr<DeviceHold>* ppHold) {
    DeviceConfig config;
    if (nDevice < 0 || nDevice >= DEVICE_COUNT || !ReadDeviceConfig(nDevice, &config)) return -1;
    Backing backing;
    std::string strReason;
    if (!OpenBacking(nDevice, config, true, &backing, &strReason)) return -1;
    if (!ws::DiskSectorBytes(backing.fd, config.dwSectorBytes, pdwSectorBytes)) {
        SetLastError(ErrorFromErrno(errno));
        close(backing.fd);
        return -1;
    }
    *pfWritable = backing.fWritable;
    *ppHold = backing.pHold;
    return backing.fd;
}

}  // namespace port_linux

// ---------------------------------------------------------------------------
// Device I/O control
// ---------------------------------------------------------------------------

BOOL DeviceIoControl(HANDLE hDevice, DWORD dwIoControlCode, void* pInBuf, DWORD nInBufSize, void* pOutBuf,
                     DWORD nOutBufSize, DWORD* pdwBytesReturned, void*) {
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
    Backing backing;
    std::string strReason;
    if (!OpenBacking(nDevice, config, false, &backing, &strReason)) return nullptr;
    return std::make_shared<Store>(nDevice, backing);
}

}  // namespace port_common
