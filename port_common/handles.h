// The objects that a port's handles stand for (devices, stores, partitions,
// partition searches, files, threads), and the registry of them that every
// port keeps: each port defines RegisterHandle, LookupHandle and
// UnregisterHandle in its handles.cpp, over handles of its own kind (the
// Linux port's are numbers, the Win32 port's real system handles).
#pragma once

#include <memory>

#include "platform/ce.h"

namespace port_common {

enum class HandleKind { File, Device, Store, Partition, PartitionSearch, Thread };

// An object that a HANDLE stands for. The registry shares ownership with the
// callers that are using it, so an object outlives a CloseHandle made while
// another thread still works on it.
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

// Enters an object into the registry and returns its handle: never
// INVALID_HANDLE_VALUE, and no other open handle of the process has its
// value. nullptr, with the last error set, when the system has no handle to
// give (Win32).
HANDLE RegisterHandle(std::shared_ptr<HandleObject> pObject);
// The object behind h when it has that kind; nullptr otherwise (ERROR_INVALID_HANDLE
// set when h is a registered handle of another kind, and on Linux for any h).
std::shared_ptr<HandleObject> LookupHandle(HANDLE h, HandleKind kind);
template <class T>
std::shared_ptr<T> LookupHandleAs(HANDLE h, HandleKind kind) {
    return std::static_pointer_cast<T>(LookupHandle(h, kind));
}
// Removes h from the registry (the object goes when its last user lets go).
// False with ERROR_INVALID_HANDLE when h is not registered.
bool UnregisterHandle(HANDLE h);

}  // namespace port_common
