// Pieces the Linux port's sources share: the handle registry, the
// error-code mapping, host paths, the console writer and the device entry
// points that CreateFileW reaches. Only port_linux/ and its tests include
// this header.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <string>

#include "platform/ce.h"
#include "port_common/device_options.h"
#include "port_common/handles.h"

namespace port_linux {

// ---------------------------------------------------------------------------
// Handles (port_common/handles.h; the registry is handles.cpp)
// ---------------------------------------------------------------------------
using port_common::HandleKind;
using port_common::HandleObject;
// The kind of the object behind h; false (ERROR_INVALID_HANDLE) when h is not
// a registered handle.
bool HandleKindOf(HANDLE h, HandleKind* pKind);

// ---------------------------------------------------------------------------
// Errors (errors.cpp), host paths and the environment (posix_helpers.cpp)
// ---------------------------------------------------------------------------
// The ERROR_ code for an errno value of a call that is not about a path.
DWORD ErrorFromErrno(int nErr);
// The same for a call on strPath: ENOENT is ERROR_PATH_NOT_FOUND when the
// directory that would hold the file is missing, else ERROR_FILE_NOT_FOUND.
DWORD ErrorFromPathErrno(int nErr, const std::string& strPath);

// A wide path as a host path: '\' becomes '/', UTF-16 becomes UTF-8.
std::string HostPath(LPCWSTR pszPath);

// Opens a host path with open(2) flags (O_CLOEXEC added) without blocking on
// FIFOs, and keeps it only when it is a regular file or a block device; a
// directory or anything else fails with errno ENOENT. Returns the descriptor
// (the caller closes it) and its stat in *pSt, or -1 with errno set.
int OpenHostPath(const std::string& strPath, int nFlags, mode_t mode, struct stat* pSt);

// ws::SyncFolder (workstation/file_io.h), unless the PLXCE_FAIL_FILE_SYNC fault
// hits it (FileSyncFaultHits): then false with errno EIO.
bool SyncFolderOf(const std::string& strPath);
// True for the sync that PLXCE_FAIL_FILE_SYNC=N names (the N-th sync of a
// file or a folder in this process), which is then to fail.
bool FileSyncFaultHits();

// The value of an environment variable, empty when unset.
std::string GetEnvString(const char* pszName);
// True when the environment variable is exactly "1".
bool EnvFlagSet(const char* pszName);

// ---------------------------------------------------------------------------
// Devices (devices.cpp)
// ---------------------------------------------------------------------------
using port_common::ParseDeviceName;
// Opens device n for CreateFileW with the access bits given. Returns a
// handle, or INVALID_HANDLE_VALUE with the last error set.
HANDLE OpenDeviceHandle(int nDevice, DWORD dwDesiredAccess);
// FlushFileBuffers of a device handle: what was written to it is put on
// stable storage (fdatasync). False with the last error set: a failed flush
// is ERROR_WRITE_FAULT (ERROR_DISK_FULL when the disk is full), and every
// later flush of the same disk fails too; ERROR_OPERATION_ABORTED after a
// stop signal.
bool FlushDeviceHandle(HANDLE hDevice);
// CloseHandle of a device handle: what it gathered is written first. False
// with the last error set when that write fails (every later flush of the
// disk then fails too).
bool IssueDeviceHandleWrites(HANDLE hDevice);
class DeviceHold;
// Opens the backing file of device n for the file system that serves its
// volume: for writing when the host allows it and the device is not
// configured read-only (*pfWritable tells which), else for reading.
// *pdwSectorBytes gets the device's sector size, *ppHold the disk's hold,
// which the caller keeps while it uses the descriptor. The file system's
// own requests are not counted and not hit by the injected faults, which
// are the tool's raw requests'. Returns the descriptor (the caller closes
// it), or -1 with the last error set.
int OpenVolumeBacking(int nDevice, DWORD* pdwSectorBytes, bool* pfWritable, std::shared_ptr<DeviceHold>* ppHold);
// What device n is, looked at outside the device table (no hold taken, no
// line, no request counted): for the notes a run adds on standard error.
struct DeviceDescription {
    std::string strPath;   // the backing path PLXCE_DSKn names
    std::string strModel;  // a block device's maker and model from sysfs; empty when unknown
    uint64_t qwBytes;      // the backing's size
    DISK_INFO info;        // what the device answers to IOCTL_DISK_GETINFO
};
// False when the device is not configured or its backing cannot be read.
bool DescribeDevice(int nDevice, DeviceDescription* pDescription);
// Reads exactly cb bytes at qwOffset of device n's backing, the same way.
bool ReadDeviceBytes(int nDevice, uint64_t qwOffset, void* pBuffer, size_t cb);
// A device that cannot be opened gets no line on standard error (only the
// debug line): for a run that only lists the devices.
void QuietDeviceOpenFailures();
// Forgets the devices' in-process faults and request counters
// (ResetDeviceState of host_test_controls.h, which forgets the rest).
void ResetDeviceTable();

// ---------------------------------------------------------------------------
// Stop signals (stop.cpp)
// ---------------------------------------------------------------------------
// The handler and the flag are the workstation's (workstation/stop.h): the
// process entry installs the handler, and the run stops at its next device
// or file request.
// For a request that must not happen after a stop (a transfer, a flush, a
// create, a rename): true with ERROR_OPERATION_ABORTED set when a stop
// signal has arrived. The first refusal names the disks written so far as
// incomplete, on standard error: they must not be used.
bool RefuseIfStopped();
// Device nDevice's disk (its backing path) has been written to in this
// process; ForgetWrittenDisks forgets every disk so noted (a fresh device
// state in tests).
void NoteDiskWritten(int nDevice, const std::string& strPath);
void ForgetWrittenDisks();

// ---------------------------------------------------------------------------
// Console (console.cpp)
// ---------------------------------------------------------------------------
// Writes UTF-16 text to standard output as UTF-8 and flushes it at once.
// Returns false when the write failed.
bool WriteConsoleText(const char16_t* pchText, size_t cch);

// ---------------------------------------------------------------------------
// Entry (command_line.cpp, used by entry.cpp)
// ---------------------------------------------------------------------------
// Joins argv[1..argc-1] with single spaces into the tool's wide command line;
// an argument that is empty or holds a space is wrapped in quotation marks.
std::u16string BuildCommandLine(int argc, char** argv);

// ---------------------------------------------------------------------------
// Debug output (console.cpp)
// ---------------------------------------------------------------------------
// Shows the debug output on standard error for the rest of the process, as
// PLXCE_DEBUG=1 does (the process entry calls it for -d).
void ShowDebugOutput();
// True when the debug output goes to standard error (-d or PLXCE_DEBUG=1).
bool DebugOutputShown();
// A line of the host about what the tool asked of it (why a file or a disk
// was refused): "host: TEXT" on the debug output, and, when that is not
// shown, "plxce: TEXT" on standard error, once per process for each text.
void ReportHostLine(const std::string& text);

}  // namespace port_linux
