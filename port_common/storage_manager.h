// The storage manager of platform/ce.h (OpenStore, DismountStore,
// FindFirstPartition, FindClosePartition, OpenPartition, MountPartition),
// once for every port: a store is the disk of a DSKn: device, it has one
// partition when its MBR has a first partition (store_info.h), and it is
// mounted or not as the storage manager keeps it. Each port defines the
// store objects (OpenStoreOfDevice) and the handle registry (handles.h).
#pragma once

#include <memory>

#include "platform/ce.h"
#include "port_common/handles.h"

namespace port_common {

// The store of one device, as a port opens it for the storage manager.
class StoreObject : public HandleObject {
  public:
    explicit StoreObject(int nDevice) : HandleObject(HandleKind::Store), nDevice(nDevice) {}
    // Reads the disk's MBR into pbMbr (STORE_MBR_BYTES); a disk shorter than
    // that reads as zeros. False with the last error set.
    virtual bool ReadMbr(BYTE* pbMbr) = 0;
    // The store is being taken off line (DismountStore): a port says here
    // what that means for what it has open on the disk.
    virtual void TakingOffLine() {}

    const int nDevice;
};

// Defined by each port: opens the store of device nDevice; nullptr with the
// last error set when the device is not configured or cannot be opened.
std::shared_ptr<StoreObject> OpenStoreOfDevice(int nDevice);

// The mount state of the store of device n (0..255; false for any other n),
// as the storage manager keeps it for the life of the process: a store
// starts mounted when its MBR has a first partition (a store nobody has
// looked at yet gets its first state now); DismountStore and MountPartition
// change it.
bool IsStoreMounted(int n);
// Forgets every mount state, so that each store starts afresh (tests).
void ForgetStoreMountStates();

}  // namespace port_common
