// DeviceIoControl on a DSKn: device, for every port.

#include "port_common/device_object.h"

namespace port_common {

// Dispatches a control code on a device handle to the geometry answer or to the virtual
// TransferSectors, and supplies two helpers for checking and failing a transfer request. The form
// check precedes the access check, because a refusal for access is written into the request
// itself.
SG_REQ* AcceptTransferRequest(const DeviceObject& device, bool fWrite, void* pInBuf, DWORD nInBufSize) {
    SG_REQ* pReq = CheckTransferRequest(pInBuf, nInBufSize, device.dwSectorBytes);
    if (pReq == nullptr) return nullptr;
    if ((device.dwAccess & (fWrite ? GENERIC_WRITE : GENERIC_READ)) == 0) {
        FailRequest(pReq, ERROR_ACCESS_DENIED);
        return nullptr;
    }
    return pReq;
}

// Writes through pReq untested, so it must not be null.
BOOL FailRequest(SG_REQ* pReq, DWORD dwError) {
    pReq->sr_status = dwError;
    SetLastError(dwError);
    return FALSE;
}

BOOL DeviceRequest(HANDLE hDevice, DWORD dwIoControlCode, void* pInBuf, DWORD nInBufSize, void* pOutBuf,
                   DWORD nOutBufSize, DWORD* pdwBytesReturned) {
    // Transfers are not passed this pointer, so after a read or write the count stays 0 even on
    // success.
    if (pdwBytesReturned) *pdwBytesReturned = 0;
    auto pDevice = LookupHandleAs<DeviceObject>(hDevice, HandleKind::Device);
    if (!pDevice) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // Refers into what pDevice holds, so pDevice must outlive the switch.
    const DeviceObject& device = *pDevice;
    switch (dwIoControlCode) {
        case IOCTL_DISK_GETINFO:
            return AnswerGetInfo(device.dwSectors, device.dwSectorBytes, device.geometry,
                                 device.config.fGetInfoInputOnly, pInBuf, nInBufSize, pOutBuf, nOutBufSize,
                                 pdwBytesReturned);
        case IOCTL_DISK_READ:
            return device.TransferSectors(false, pInBuf, nInBufSize);
        case IOCTL_DISK_WRITE:
            return device.TransferSectors(true, pInBuf, nInBufSize);
        default:
            SetLastError(ERROR_NOT_SUPPORTED);
            return FALSE;
    }
}

}  // namespace port_common
