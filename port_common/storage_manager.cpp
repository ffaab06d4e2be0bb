// The storage manager's calls over a port's stores and handles.

#include "port_common/storage_manager.h"

#include <atomic>
#include <cstdint>

#include "port_common/device_options.h"
#include "port_common/store_info.h"

namespace {

using port_common::HandleKind;
using port_common::StoreObject;

// A partition and a partition search name the device whose store they
// belong to.
class PartitionRef : public port_common::HandleObject {
  public:
    PartitionRef(HandleKind kind, int nDevice) : HandleObject(kind), nDevice(nDevice) {}
    const int nDevice;
};

// The mount state of each device's store: a byte a device, so that no lock
// is needed.
enum MountState : uint8_t { MOUNT_UNKNOWN, MOUNT_MOUNTED, MOUNT_DISMOUNTED };
std::atomic<uint8_t> g_rgMountStates[port_common::DEVICE_COUNT];

void SetMountState(int nDevice, bool fMounted) {
    g_rgMountStates[nDevice] = fMounted ? MOUNT_MOUNTED : MOUNT_DISMOUNTED;
}

// Opens the store of device n and gives it its first mount state, from its
// MBR, unless it has one.
std::shared_ptr<StoreObject> OpenStoreWithState(int nDevice) {
    std::shared_ptr<StoreObject> pStore = port_common::OpenStoreOfDevice(nDevice);
    if (!pStore) return nullptr;
    BYTE rgbMbr[port_common::STORE_MBR_BYTES];
    const bool fMounted = pStore->ReadMbr(rgbMbr) && port_common::HasFirstPartition(rgbMbr);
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
HANDLE Registered(std::shared_ptr<port_common::HandleObject> pObject) {
    HANDLE h = port_common::RegisterHandle(std::move(pObject));
    return h ? h : INVALID_HANDLE_VALUE;
}

}  // namespace

HANDLE OpenStore(LPCWSTR szDeviceName) {
    int nDevice = 0;
    if (szDeviceName == nullptr || !port_common::ParseDeviceName(szDeviceName, &nDevice)) {
        return FailHandle(ERROR_FILE_NOT_FOUND);
    }
    std::shared_ptr<StoreObject> pStore = OpenStoreWithState(nDevice);
    if (!pStore) return INVALID_HANDLE_VALUE;
    return Registered(std::move(pStore));
}

BOOL DismountStore(HANDLE hStore) {
    auto pStore = port_common::LookupHandleAs<StoreObject>(hStore, HandleKind::Store);
    if (!pStore) return Fail(ERROR_INVALID_HANDLE);
    pStore->TakingOffLine();
    SetMountState(pStore->nDevice, false);
    return TRUE;
}

HANDLE FindFirstPartition(HANDLE hStore, PARTINFO* pPartInfo) {
    auto pStore = port_common::LookupHandleAs<StoreObject>(hStore, HandleKind::Store);
    if (!pStore) return FailHandle(ERROR_INVALID_HANDLE);
    if (pPartInfo == nullptr || pPartInfo->cbSize != sizeof(PARTINFO)) return FailHandle(ERROR_INVALID_PARAMETER);
    BYTE rgbMbr[port_common::STORE_MBR_BYTES];
    if (!pStore->ReadMbr(rgbMbr)) return INVALID_HANDLE_VALUE;
    if (!port_common::HasFirstPartition(rgbMbr)) return FailHandle(ERROR_NO_MORE_ITEMS);
    port_common::DescribeFirstPartition(rgbMbr, port_common::IsStoreMounted(pStore->nDevice), pPartInfo);
    return Registered(std::make_shared<PartitionRef>(HandleKind::PartitionSearch, pStore->nDevice));
}

BOOL FindClosePartition(HANDLE hSearch) {
    if (!port_common::LookupHandle(hSearch, HandleKind::PartitionSearch)) return Fail(ERROR_INVALID_HANDLE);
    return port_common::UnregisterHandle(hSearch) ? TRUE : FALSE;
}

HANDLE OpenPartition(HANDLE hStore, LPCWSTR szPartitionName) {
    auto pStore = port_common::LookupHandleAs<StoreObject>(hStore, HandleKind::Store);
    if (!pStore) return FailHandle(ERROR_INVALID_HANDLE);
    if (szPartitionName == nullptr) return FailHandle(ERROR_INVALID_PARAMETER);
    BYTE rgbMbr[port_common::STORE_MBR_BYTES];
    if (!pStore->ReadMbr(rgbMbr)) return INVALID_HANDLE_VALUE;
    if (!port_common::HasFirstPartition(rgbMbr) || _wcsicmp(szPartitionName, port_common::FIRST_PARTITION_NAME) != 0) {
        return FailHandle(ERROR_FILE_NOT_FOUND);
    }
    return Registered(std::make_shared<PartitionRef>(HandleKind::Partition, pStore->nDevice));
}

BOOL MountPartition(HANDLE hPartition) {
    auto pPartition = port_common::LookupHandleAs<PartitionRef>(hPartition, HandleKind::Partition);
    if (!pPartition) return Fail(ERROR_INVALID_HANDLE);
    SetMountState(pPartition->nDevice, true);
    return TRUE;
}

namespace port_common {

bool IsStoreMounted(int n) {
    if (n < 0 || n >= DEVICE_COUNT) return false;
    // A store nobody has looked at yet gets its first state now.
    if (g_rgMountStates[n] == MOUNT_UNKNOWN) (void)OpenStoreWithState(n);
    return g_rgMountStates[n] == MOUNT_MOUNTED;
}

void ForgetStoreMountStates() {
    for (std::atomic<uint8_t>& state : g_rgMountStates) state = MOUNT_UNKNOWN;
}

}  // namespace port_common
