// Pieces the Win32 port's sources share: the registry of the port's own
// handles, text conversions, the environment, host lines on the debug
// output, and the entry points of the devices and the flash volume that the
// routed calls reach. Only unit_os_win32/ includes this header.
#pragma once

#include <memory>
#include <string>

#include "unit_os_win32/unrouted.h"

namespace port {

// ---------------------------------------------------------------------------
// Handles
// ---------------------------------------------------------------------------
enum class HandleKind { File, Device, Store, Partition, PartitionSearch };

// An object that one of the port's handles stands for. The registry shares
// ownership with the callers using it, so an object outlives a CloseHandle
// made while another thread still works on it.
class HandleObject {
  public:
    explicit HandleObject(HandleKind kind) : m_kind(kind) {}
    virtual ~HandleObject() = default;
    HandleObject(const HandleObject&) = delete;
    HandleObject& operator=(const HandleObject&) = delete;
    HandleKind Kind() const { return m_kind; }

  private:
    HandleKind m_kind;
};

// Enters an object and returns its handle: a real handle of the system (an
// event no one waits on) held open until the port's handle is closed, so
// that no handle the system gives out meanwhile can have its value. nullptr
// with the last error set when the system has no handle to give.
HANDLE RegisterHandle(std::shared_ptr<HandleObject> pObject);
// The object behind h when it has that kind; nullptr otherwise (with
// ERROR_INVALID_HANDLE when h is one of the port's handles of another kind).
std::shared_ptr<HandleObject> LookupHandle(HANDLE h, HandleKind kind);
template <class T>
std::shared_ptr<T> LookupHandleAs(HANDLE h, HandleKind kind) {
    return std::static_pointer_cast<T>(LookupHandle(h, kind));
}
// True when h is one of the port's handles; *pKind gets its kind.
bool IsPortHandle(HANDLE h, HandleKind* pKind);
// Removes h and closes the system handle behind it. False
// (ERROR_INVALID_HANDLE) when h is not one of the port's handles.
bool UnregisterHandle(HANDLE h);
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
// True when pszName is a block device name "DSKn:" (n = 0..255, letters in
// any case); *pnDevice gets n.
bool ParseDeviceName(LPCWSTR pszName, int* pnDevice);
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
bool IsStoreMounted(int n);
// Positioned transfers on a system handle: exactly cb bytes at qwOffset.
bool ReadAt(HANDLE h, uint64_t qwOffset, void* pBuffer, size_t cb);
bool WriteAt(HANDLE h, uint64_t qwOffset, const void* pBuffer, size_t cb);

// Puts what the open devices' backings hold in buffers on stable storage.
void FlushDeviceBackings();

}  // namespace port
