// The registry of the port's own handles: every HANDLE the port hands out
// (devices, stores, partitions, partition searches, flash volume files) is
// a real system handle of an event that only the registry holds, mapped to
// the object it stands for.

#include <map>

#include "port_win32/port_internal.h"

namespace port_win32 {

namespace {

struct Registry {
    SRWLOCK lock = SRWLOCK_INIT;
    std::map<HANDLE, std::shared_ptr<HandleObject>> objects;
};

Registry& TheRegistry() {
    static Registry* pRegistry = new Registry;  // lives as long as the process: handles may be used at exit
    return *pRegistry;
}

// Holds the registry's lock for one scope, shared or exclusive.
class RegistryLock {
  public:
    RegistryLock(Registry& registry, bool fExclusive) : m_registry(registry), m_fExclusive(fExclusive) {
        if (m_fExclusive) {
            AcquireSRWLockExclusive(&m_registry.lock);
        } else {
            AcquireSRWLockShared(&m_registry.lock);
        }
    }
    ~RegistryLock() {
        if (m_fExclusive) {
            ReleaseSRWLockExclusive(&m_registry.lock);
        } else {
            ReleaseSRWLockShared(&m_registry.lock);
        }
    }
    RegistryLock(const RegistryLock&) = delete;
    RegistryLock& operator=(const RegistryLock&) = delete;

  private:
    Registry& m_registry;
    const bool m_fExclusive;
};

}  // namespace

}  // namespace port_win32

// The registry of port_common/handles.h.
namespace port_common {

HANDLE RegisterHandle(std::shared_ptr<HandleObject> pObject) {
    HANDLE h = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (h == nullptr) return nullptr;
    port_win32::Registry& registry = port_win32::TheRegistry();
    port_win32::RegistryLock lock(registry, true);
    registry.objects[h] = std::move(pObject);
    return h;
}

std::shared_ptr<HandleObject> LookupHandle(HANDLE h, HandleKind kind) {
    port_win32::Registry& registry = port_win32::TheRegistry();
    port_win32::RegistryLock lock(registry, false);
    auto it = registry.objects.find(h);
    if (it == registry.objects.end()) return nullptr;
    if (it->second->Kind() != kind) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    return it->second;
}

bool UnregisterHandle(HANDLE h) {
    std::shared_ptr<HandleObject> pObject;  // released after the lock
    {
        port_win32::Registry& registry = port_win32::TheRegistry();
        port_win32::RegistryLock lock(registry, true);
        auto it = registry.objects.find(h);
        if (it == registry.objects.end()) {
            SetLastError(ERROR_INVALID_HANDLE);
            return false;
        }
        pObject = std::move(it->second);
        registry.objects.erase(it);
        CloseHandle(h);
    }
    return true;
}

}  // namespace port_common

namespace port_win32 {

bool IsPortHandle(HANDLE h, HandleKind* pKind) {
    Registry& registry = TheRegistry();
    RegistryLock lock(registry, false);
    auto it = registry.objects.find(h);
    if (it == registry.objects.end()) return false;
    *pKind = it->second->Kind();
    return true;
}

void ForEachHandle(void (*pfnVisit)(HandleObject& object, void* pContext), void* pContext) {
    Registry& registry = TheRegistry();
    RegistryLock lock(registry, false);
    for (auto& entry : registry.objects) pfnVisit(*entry.second, pContext);
}

}  // namespace port_win32
