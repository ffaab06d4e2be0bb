// The handle registry: every HANDLE the host hands out (files, devices,
// stores, partitions, partition searches) is a number that maps to an object.

#include <mutex>
#include <unordered_map>

#include "port_linux/port_internal.h"

namespace port_linux {

namespace {

// Handle numbers start well above the small integers and step by 4 (as the
// unit's handles do); they are never reused, so a stale handle stays invalid.
constexpr uintptr_t FIRST_HANDLE = 0x1000;
constexpr uintptr_t HANDLE_STEP = 4;

struct Registry {
    std::mutex mutex;
    uintptr_t uNext = FIRST_HANDLE;
    std::unordered_map<uintptr_t, std::shared_ptr<HandleObject>> objects;
};

Registry& TheRegistry() {
    static Registry* pRegistry = new Registry;  // lives as long as the process: handles may be used at exit
    return *pRegistry;
}

// The object h stands for, or null with ERROR_INVALID_HANDLE set when h
// names nothing.
std::shared_ptr<HandleObject> FindObject(HANDLE h) {
    Registry& registry = TheRegistry();
    std::lock_guard<std::mutex> lock(registry.mutex);
    auto it = registry.objects.find(reinterpret_cast<uintptr_t>(h));
    if (it != registry.objects.end()) return it->second;
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
}

}  // namespace

}  // namespace port_linux

// The registry of port_common/handles.h.
namespace port_common {

HANDLE RegisterHandle(std::shared_ptr<HandleObject> pObject) {
    port_linux::Registry& registry = port_linux::TheRegistry();
    std::lock_guard<std::mutex> lock(registry.mutex);
    uintptr_t uHandle = registry.uNext;
    registry.uNext += port_linux::HANDLE_STEP;
    registry.objects.emplace(uHandle, std::move(pObject));
    return reinterpret_cast<HANDLE>(uHandle);
}

std::shared_ptr<HandleObject> LookupHandle(HANDLE h, HandleKind kind) {
    std::shared_ptr<HandleObject> pObject = port_linux::FindObject(h);
    if (pObject && pObject->Kind() != kind) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    return pObject;
}

bool UnregisterHandle(HANDLE h) {
    std::shared_ptr<HandleObject> pObject;  // destroyed after the lock is released
    port_linux::Registry& registry = port_linux::TheRegistry();
    {
        std::lock_guard<std::mutex> lock(registry.mutex);
        auto it = registry.objects.find(reinterpret_cast<uintptr_t>(h));
        if (it == registry.objects.end()) {
            SetLastError(ERROR_INVALID_HANDLE);
            return false;
        }
        pObject = std::move(it->second);
        registry.objects.erase(it);
    }
    return true;
}

}  // namespace port_common

namespace port_linux {

bool HandleKindOf(HANDLE h, HandleKind* pKind) {
    std::shared_ptr<HandleObject> pObject = FindObject(h);
    if (pObject) *pKind = pObject->Kind();
    return pObject != nullptr;
}

}  // namespace port_linux
