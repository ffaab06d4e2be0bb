// The test controls that reach several parts of the port at once.

#include "port_common/storage_manager.h"
#include "port_linux/port_internal.h"
#include "port_linux/test_controls.h"

namespace port_linux {

void ResetDeviceState() {
    ResetDeviceTable();
    ForgetWrittenDisks();
    port_common::ForgetStoreMountStates();
}

}  // namespace port_linux
