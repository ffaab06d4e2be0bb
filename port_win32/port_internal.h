// Pieces the Win32 port's sources share: the registry of the port's own
// handles, text conversions, the environment, host lines on the debug
// output, and the entry points of the devices and the flash volume that the
// routed calls reach. Only port_win32/ includes this header.
#pragma once

#include <atomic>
#include <compare>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "port_common/device_options.h"
#include "port_common/handles.h"
#include "port_common/storage_manager.h"
#include "port_win32/unrouted.h"
#include "workstation/holds_win32.h"

namespace port_win32 {

// ---------------------------------------------------------------------------
// Handles
// ---------------------------------------------------------------------------
// The handle objects and the registry of port_common/handles.h: the
// port's handles are real system handles of events that only the registry
// holds (handles.cpp), so that no handle the system gives out meanwhile
// can have their values; LookupHandle sets ERROR_INVALID_HANDLE only for
// one of the port's handles of another kind, and UnregisterHandle closes
// the system handle.
using port_common::HandleKind;
using port_common::HandleObject;
// True when h is one of the port's handles; *pKind gets its kind.
bool IsPortHandle(HANDLE h, HandleKind* pKind);
// Calls pfnVisit(object, pContext) for every registered object.
void ForEachHandle(void (*pfnVisit)(HandleObject& object, void* pContext), void* pContext);

// ---------------------------------------------------------------------------
// Text and environment
// ---------------------------------------------------------------------------
std::string Utf8(const std::wstring& text);
std::wstring Wide(const std::string& utf8);
// The value of an environment variable, empty when unset.
std::wstring GetEnvWide(const wchar_t* pszName);
// True when the environment variable is exactly "1".
bool EnvFlagSet(const wchar_t* pszName);
// The system's text for an error code, without its line end ("error N"
// when the system has none); the last error is kept.
std::string SystemMessage(DWORD dwError);

// Writes wide text to a standard handle: a console gets it as wide text,
// a file or a pipe as UTF-8. False when the write failed.
bool WriteStandardText(DWORD dwStdHandle, const wchar_t* pchText, size_t cch);
// Writes "plxce: TEXT" and a line end to standard error as it stands (no
// text-mode translation of the line end), keeping the last error.
void ErrorLine(const std::string& text);
// Shows the debug output on standard error for the rest of the process, as
// PLXCE_DEBUG=1 does (the process entry calls it for -d).
void ShowDebugOutput();
// True while the debug output is shown on standard error.
bool DebugOutputShown();
// Writes "host: TEXT" and a line end to the debug output.
void DebugLine(const std::string& text);

// A line of the port about what the tool asked of it (why a file or a disk
// was refused): "host: TEXT" on the debug output, and, when that is not
// shown, "plxce: TEXT" on standard error, once per process for each text.
void ReportHostLine(const std::string& text);

// ---------------------------------------------------------------------------
// Holds on disks (holds.cpp)
// ---------------------------------------------------------------------------
// The hold of this process on one disk (the workstation library's,
// workstation/holds_win32.h), shared by its device handles, stores and
// "\Hard Disk" files: the one system handle they all use (Backing(), for
// writing when Writable() says so), open without sharing, and the disk's
// volumes locked. Released when the last of them goes.
class DiskHold : public ws::DiskHold {
  public:
    explicit DiskHold(ws::HoldClaims claims) : ws::DiskHold(std::move(claims)) {}
    // Files of "\Hard Disk" open on this disk: while one is, the disk is not
    // written (a restore must not read its image from the disk it writes).
    std::atomic<int> nVolumeFiles{0};
};
// The hold on the disk behind device n (its configuration): the process's
// own for the same disk under any name, else a new one. nullptr with the
// last error set and *pstrReason saying why when it cannot be had (a
// partition, a volume in use, another program's hold, naming it where its
// note is there).
std::shared_ptr<DiskHold> AcquireDiskHold(int nDevice, const port_common::DeviceConfig& config,
                                          std::string* pstrReason);
// Why an open of strPath met a sharing violation: the disk of a hold of
// this run, another run's hold (by its note), or another program's.
std::string SharingReason(const std::wstring& strPath);

// ---------------------------------------------------------------------------
// Devices (devices.cpp)
// ---------------------------------------------------------------------------
using port_common::ParseDeviceName;
// Opens device n for CreateFileW with the access bits given. Returns a
// handle, or INVALID_HANDLE_VALUE with the last error set.
HANDLE OpenDeviceHandle(int nDevice, DWORD dwDesiredAccess);
// FlushFileBuffers of a device handle, counted (and hit by fail-flush=N)
// like the transfers.
bool FlushDeviceHandle(HANDLE hDevice);
// A device that cannot be opened is named on standard error, except in a
// run that only lists the devices (the process entry calls this for one).
void QuietDeviceOpenFailures();
// The hold on the backing of device n for the file system that serves its
// volume (its handle is for writing when hold's fWritable says so);
// *pdwSectorBytes gets the device's sector size. Its requests are not
// counted and not hit by the injected faults. nullptr with the last error
// set.
std::shared_ptr<DiskHold> OpenVolumeBacking(int nDevice, DWORD* pdwSectorBytes);
// Mount state of the store of device n.
using port_common::IsStoreMounted;
// Positioned transfers on a system handle: exactly cb bytes at qwOffset.
bool ReadAt(HANDLE h, uint64_t qwOffset, void* pBuffer, size_t cb);
bool WriteAt(HANDLE h, uint64_t qwOffset, const void* pBuffer, size_t cb);

// Puts what the open devices' backings hold in buffers on stable storage.
void FlushDeviceBackings();

// What device n is, looked at outside the port's handles (nothing printed,
// no request counted): for the notes a run adds on standard error.
struct DeviceDescription {
    std::wstring strPath;  // the backing path PLXCE_DSKn names
    uint64_t qwBytes;      // the backing's size
    DISK_INFO info;        // what the device answers to IOCTL_DISK_GETINFO
};
// False when the device is not configured or its backing cannot be read.
bool DescribeDevice(int nDevice, DeviceDescription* pDescription);
// Reads exactly cb bytes at qwOffset of device n's backing, the same way.
bool ReadDeviceBytes(int nDevice, uint64_t qwOffset, void* pBuffer, size_t cb);

// ---------------------------------------------------------------------------
// Stops (stop.cpp)
// ---------------------------------------------------------------------------
// Takes Ctrl+C, Ctrl+Break and the console's closing as a request to stop
// the run at its next device or file request: the workstation library's
// console handler (workstation/stop.h), which every program of plxce's
// installs. The process entry calls it first, and RunEnded when the run is
// over.
void InstallStopHandler();
void RunEnded();
// What stopped the run ("Ctrl+C"), or nullptr while nothing did.
const char* StopCauseName();
// For a request that must not happen after a stop (a transfer, a flush, a
// create, a rename): true with ERROR_OPERATION_ABORTED set once the run was
// asked to stop. The first refusal names the disks written so far as
// incomplete, on standard error: they must not be used.
bool RefuseIfStopped();
// Device nDevice's disk (its backing path) has been written to.
void NoteDiskWritten(int nDevice, const std::string& strPath);

}  // namespace port_win32
