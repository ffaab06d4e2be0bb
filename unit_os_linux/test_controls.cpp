// The test controls that reach several parts of the port at once.

#include "unit_os_common/storage_manager.h"
#include "unit_os_linux/host_internal.h"
#include "unit_os_linux/host_test_controls.h"

namespace host {

void ResetDeviceState() {
    ResetDeviceTable();
    ForgetWrittenDisks();
    unit_os::ForgetStoreMountStates();
}

}  // namespace host
