// A DSKn: device opened through a handle, as every port keeps it: what it
// was opened with and reports, fixed while it is open, and DeviceIoControl
// on it, whose transfers each port serves over its own backing.
#pragma once

#include <utility>

#include "platform/ce.h"
#include "port_common/device_options.h"
#include "port_common/handles.h"

namespace port_common {

class DeviceObject : public HandleObject {
  public:
    DeviceObject(int nDevice, DWORD dwAccess, bool fWritable, DWORD dwSectorBytes, DWORD dwSectors,
                 ReportedGeometry geometry, DeviceConfig config)
        : HandleObject(HandleKind::Device),
          nDevice(nDevice),
          dwAccess(dwAccess),
          fWritable(fWritable),
          dwSectorBytes(dwSectorBytes),
          dwSectors(dwSectors),
          geometry(geometry),
          config(std::move(config)) {}

    // IOCTL_DISK_READ or IOCTL_DISK_WRITE with the request in pInBuf
    // (nInBufSize bytes): the port's own.
    virtual BOOL TransferSectors(bool fWrite, void* pInBuf, DWORD nInBufSize) const = 0;

    const int nDevice;
    const DWORD dwAccess;  // the GENERIC_ bits of the open
    const bool fWritable;  // the backing could be opened for writing
    const DWORD dwSectorBytes;
    // A disk's size is fixed while it is open: taken once at open, so that a
    // request costs no more than its own transfer.
    const DWORD dwSectors;
    const ReportedGeometry geometry;  // what IOCTL_DISK_GETINFO reports
    const DeviceConfig config;
};

// The request of an IOCTL_DISK_READ (fWrite false) or IOCTL_DISK_WRITE in
// pInBuf, checked for its form (CheckTransferRequest) and against the
// access the device was opened with; nullptr with the last error set (and
// in sr_status, when the request has one) when it cannot be served.
SG_REQ* AcceptTransferRequest(const DeviceObject& device, bool fWrite, void* pInBuf, DWORD nInBufSize);
// Fails an accepted request: its sr_status and the last error get dwError.
// Returns FALSE.
BOOL FailRequest(SG_REQ* pReq, DWORD dwError);

// DeviceIoControl on the device behind hDevice: *pdwBytesReturned (when
// given) is set to 0 first; IOCTL_DISK_GETINFO is answered from what the
// device reports (AnswerGetInfo), IOCTL_DISK_READ and IOCTL_DISK_WRITE by
// the device. FALSE with ERROR_INVALID_HANDLE when hDevice is no device,
// ERROR_NOT_SUPPORTED for any other code.
BOOL DeviceRequest(HANDLE hDevice, DWORD dwIoControlCode, void* pInBuf, DWORD nInBufSize, void* pOutBuf,
                   DWORD nOutBufSize, DWORD* pdwBytesReturned);

}  // namespace port_common
