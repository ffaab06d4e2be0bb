// The port's holds on disks, over the workstation disk library's; see
// holds.h.

#include "port_linux/holds.h"

#include "port_linux/port_internal.h"

namespace port_linux {

std::shared_ptr<DeviceHold> AcquireDeviceHold(const std::string& strPath, int fd, const struct stat& st,
                                              const std::string& strName, std::string* pstrReason) {
    ws::HoldRefusal refusal;
    auto make = [](ws::HoldClaims claims) -> std::shared_ptr<ws::DiskHold> {
        return std::make_shared<DeviceHold>(std::move(claims));
    };
    std::shared_ptr<ws::DiskHold> pHold = ws::AcquireHold(strPath, fd, st, strName, make, &refusal);
    // Every hold of this process is the port's (plxce-image holds its disks
    // through the library with holds of its own, never beside the port's).
    std::shared_ptr<DeviceHold> pDeviceHold = std::dynamic_pointer_cast<DeviceHold>(pHold);
    if (pDeviceHold) return pDeviceHold;
    if (pHold) refusal = ws::HoldRefusal{true, EBUSY, "in use by this run as " + pHold->Name()};
    *pstrReason = refusal.strReason;
    SetLastError(refusal.fInUse ? ERROR_SHARING_VIOLATION : ErrorFromErrno(refusal.nErrno));
    return nullptr;
}

std::unique_ptr<ws::ImageOpen> RegisterImageOpen(int fd, const struct stat& st, std::string* pstrReason) {
    std::unique_ptr<ws::ImageOpen> pImage = ws::RegisterImageOpen(fd, st, pstrReason);
    if (!pImage) SetLastError(ERROR_SHARING_VIOLATION);
    return pImage;
}

bool LockHostFile(int fd, int nOperation) {
    if (ws::LockFile(fd, nOperation)) return true;
    SetLastError(ERROR_SHARING_VIOLATION);
    return false;
}

}  // namespace port_linux
