// Controls of the Linux port for tests and fuzz targets: the in-process
// form of the settings the port otherwise reads from its environment
// (PLXCE_DSKn options), and a view of the state it keeps in place of the
// unit's OS. Product code never includes this header.
#pragma once

#include <cstdint>

#include "port_common/device_options.h"
#include "port_common/storage_manager.h"

namespace port_linux {

// Faults of one DSKn: device (port_common/device_options.h). Counters
// are per device and per process; a request is a single IOCTL_DISK_READ or
// IOCTL_DISK_WRITE, or a flush (FlushFileBuffers of a device handle).
using DeviceFaults = port_common::DeviceFaults;

// Replaces the faults of device n (0..255) for this process, overriding the
// options of PLXCE_DSKn, and restarts its request counters.
void SetDeviceFaults(int n, const DeviceFaults& faults);
// Forgets in-process faults, request counters and mount states, so that the
// next use of a device reads PLXCE_DSKn afresh.
void ResetDeviceState();
// Requests of each kind made to device n so far in this process.
uint32_t DeviceReadRequests(int n);
uint32_t DeviceWriteRequests(int n);
uint32_t DeviceFlushRequests(int n);
// Mount state of the store of device n (as the storage manager keeps it).
using port_common::IsStoreMounted;
// How many times the reset was requested in this process.
int ResetRequestCount();
// Unmaps every reservation VirtualAlloc has made in this process (and the
// BIOS windows mapped into them). The unit never releases them, as it runs
// one operation; a fuzz target that maps a window per input calls this
// after each one. Pointers into the released memory must not be used again.
void ReleaseReservations();

// Stop signals: forgets a stop signal received (requests work again) and
// puts back the dispositions ws::InstallStopHandlers replaced (workstation/stop.h).
void ResetStopRequest();

// Controllers (-pm:N): forgets which descriptors were found at the start and
// looks again now, for tests that make their descriptors later; and the
// time a controller may take before it counts as gone (milliseconds,
// CONTROLLER_TIMEOUT_MS of controller.h unless set).
void RescanControllers();
void SetControllerTimeoutMs(int nMs);

}  // namespace port_linux
