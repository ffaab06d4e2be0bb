// The storage manager's calls over a port's stores and handles.

#include "unit_os_common/storage_manager.h"

#include <atomic>
#include <cstdint>

#include "unit_os_common/device_options.h"
#include "unit_os_common/store_info.h"

namespace {

using unit_os::HandleKind;
using unit_os::StoreObject;

// A partition and a partition search name the device whose store they
// belong to.
class PartitionRef : public unit_os::HandleObject {
  public:
    PartitionRef(HandleKind kind, int nDevice) : HandleObject(kind), nDevice(nDevice) {}
    const int nDevice;
};

// The mount state of each device's store: a byte a device, so that no lock
// is needed.
enum MountState : uint8_t { MOUNT_UNKNOWN, MOUNT_MOUNTED, MOUNT_DISMOUNTED };
std::atomic<uint8_t> g_rgMountStates[unit_os::DEVICE_COUNT];

void SetMountState(int nDevice, bool fMounted) {
    g_rgMountStates[nDevice] = fMounted ? MOUNT_MOUNTED : MOUNT_DISMOUNTED;
}

// Opens the store of device n and gives it its first mount state, from its
// MBR, unless it has one.
std::shared_ptr<StoreObject> OpenStoreWithState(int nDevice) {
    std::shared_ptr<StoreObject> pStore = unit_os::OpenStoreOfDevice(nDevice);
    if (!pStore) return nullptr;
    BYTE rgbMbr[unit_os::STORE_MBR_BYTES];
    const bool fMounted = pStore->ReadMbr(rgbMbr) && unit_os::HasFirstPartition(rgbMbr);
    uint8_t bUnknown = MOUNT_UNKNOWN;
    g_rgMountStates[nDevice].compare_exchange_strong(bUnknown, fMounted ? MOUNT_MOUNTED : MOUNT_DISMOUNTED);
    return pStore;
}

BOOL Fail(DWORD dwError) {
    SetLastError(dwError);
    return FALSE;
}

HANDLE FailHandle(DWORD dwError) {
    SetLastError(dwError);
    return INVALID_HANDLE_VALUE;
}

// A registered handle, or INVALID_HANDLE_VALUE when the registry has none
// to give.
HANDLE Registered(std::shared_ptr<unit_os::HandleObject> pObject) {
    HANDLE h = unit_os::RegisterHandle(std::move(pObject));
    return h ? h : INVALID_HANDLE_VALUE;
}

}  // namespace

HANDLE OpenStore(LPCWSTR szDeviceName) {
    int nDevice = 0;
    if (szDeviceName == nullptr || !unit_os::ParseDeviceName(szDeviceName, &nDevice)) {
        return FailHandle(ERROR_FILE_NOT_FOUND);
    }
    std::shared_ptr<StoreObject> pStore = OpenStoreWithState(nDevice);
    if (!pStore) return INVALID_HANDLE_VALUE;
    return Registered(std::move(pStore));
}

BOOL DismountStore(HANDLE hStore) {
    auto pStore = unit_os::LookupHandleAs<StoreObject>(hStore, HandleKind::Store);
    if (!pStore) return Fail(ERROR_INVALID_HANDLE);
    pStore->TakingOffLine();
    SetMountState(pStore->nDevice, false);
    return TRUE;
}

HANDLE FindFirstPartition(HANDLE hStore, PARTINFO* pPartInfo) {
    auto pStore = unit_os::LookupHandleAs<StoreObject>(hStore, HandleKind::Store);
    if (!pStore) return FailHandle(ERROR_INVALID_HANDLE);
    if (pPartInfo == nullptr || pPartInfo->cbSize != sizeof(PARTINFO)) return FailHandle(ERROR_INVALID_PARAMETER);
    BYTE rgbMbr[unit_os::STORE_MBR_BYTES];
    if (!pStore->ReadMbr(rgbMbr)) return INVALID_HANDLE_VALUE;
    if (!unit_os::HasFirstPartition(rgbMbr)) return FailHandle(ERROR_NO_MORE_ITEMS);
    unit_os::DescribeFirstPartition(rgbMbr, unit_os::IsStoreMounted(pStore->nDevice), pPartInfo);
    return Registered(std::make_shared<PartitionRef>(HandleKind::PartitionSearch, pStore->nDevice));
}

BOOL FindClosePartition(HANDLE hSearch) {
    if (!unit_os::LookupHandle(hSearch, HandleKind::PartitionSearch)) return Fail(ERROR_INVALID_HANDLE);
    return unit_os::UnregisterHandle(hSearch) ? TRUE : FALSE;
}

HANDLE OpenPartition(HANDLE hStore, LPCWSTR szPartitionName) {
    auto pStore = unit_os::LookupHandleAs<StoreObject>(hStore, HandleKind::Store);
    if (!pStore) return FailHandle(ERROR_INVALID_HANDLE);
    if (szPartitionName == nullptr) return FailHandle(ERROR_INVALID_PARAMETER);
    BYTE rgbMbr[unit_os::STORE_MBR_BYTES];
    if (!pStore->ReadMbr(rgbMbr)) return INVALID_HANDLE_VALUE;
    if (!unit_os::HasFirstPartition(rgbMbr) || _wcsicmp(szPartitionName, unit_os::FIRST_PARTITION_NAME) != 0) {
        return FailHandle(ERROR_FILE_NOT_FOUND);
    }
    return Registered(std::make_shared<PartitionRef>(HandleKind::Partition, pStore->nDevice));
}

BOOL MountPartition(HANDLE hPartition) {
    auto pPartition = unit_os::LookupHandleAs<PartitionRef>(hPartition, HandleKind::Partition);
    if (!pPartition) return Fail(ERROR_INVALID_HANDLE);
    SetMountState(pPartition->nDevice, true);
    return TRUE;
}

namespace unit_os {

bool IsStoreMounted(int n) {
    if (n < 0 || n >= DEVICE_COUNT) return false;
    // A store nobody has looked at yet gets its first state now.
    if (g_rgMountStates[n] == MOUNT_UNKNOWN) (void)OpenStoreWithState(n);
    return g_rgMountStates[n] == MOUNT_MOUNTED;
}

void ForgetStoreMountStates() {
    for (std::atomic<uint8_t>& state : g_rgMountStates) state = MOUNT_UNKNOWN;
}

}  // namespace unit_os
