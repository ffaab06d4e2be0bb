// Pieces the Win32 port's sources share: the registry of the port's own
// handles, text conversions, the environment, host lines on the debug
// output, and the entry points of the devices and the flash volume that the
// routed calls reach. Only unit_os_win32/ includes this header.
#pragma once

#include <memory>
#include <string>

#include "unit_os_common/device_options.h"
#include "unit_os_common/handles.h"
#include "unit_os_common/storage_manager.h"
#include "unit_os_win32/unrouted.h"

namespace port {

// ---------------------------------------------------------------------------
// Handles
// ---------------------------------------------------------------------------
// The handle objects and the registry of unit_os_common/handles.h: the
// port's handles are real system handles of events that only the registry
// holds (handles.cpp), so that no handle the system gives out meanwhile
// can have their values; LookupHandle sets ERROR_INVALID_HANDLE only for
// one of the port's handles of another kind, and UnregisterHandle closes
// the system handle.
using unit_os::HandleKind;
using unit_os::HandleObject;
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

// ---------------------------------------------------------------------------
// Devices (devices.cpp)
// ---------------------------------------------------------------------------
using unit_os::ParseDeviceName;
// Opens device n for CreateFileW with the access bits given. Returns a
// handle, or INVALID_HANDLE_VALUE with the last error set.
HANDLE OpenDeviceHandle(int nDevice, DWORD dwDesiredAccess);
// FlushFileBuffers of a device handle, counted (and hit by fail-flush=N)
// like the transfers.
bool FlushDeviceHandle(HANDLE hDevice);
// A device that cannot be opened is named on standard error, except in a
// run that only lists the devices (the process entry calls this for one).
void QuietDeviceOpenFailures();
// Opens the backing file of device n for the file system that serves its
// volume: for writing when the system allows it and the device is not
// configured read-only (*pfWritable tells which), else for reading;
// *pdwSectorBytes gets the device's sector size. Its requests are not
// counted and not hit by the injected faults. Returns the system handle
// (the caller closes it), or INVALID_HANDLE_VALUE with the last error set.
HANDLE OpenVolumeBacking(int nDevice, DWORD* pdwSectorBytes, bool* pfWritable);
// Mount state of the store of device n.
using unit_os::IsStoreMounted;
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
// the run at its next device or file request. The process entry calls it
// first, and RunEnded when the run is over.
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

}  // namespace port
