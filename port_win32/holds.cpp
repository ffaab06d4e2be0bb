// Who may use a disk on Win32: the port's holds on the disk files and whole
// disks behind DSKn: devices, taken through the workstation library's holds
// (workstation/holds_win32.h), which every program of plxce's shares: a
// disk is known by what Windows says it is, whatever name leads to it;
// within the process every open of one disk shares one hold and its one
// system handle; towards other programs the hold is the system's sharing
// rule, with the disk's volumes locked and dismounted, and its note names
// the holder to a run that is refused.

#include "port_win32/port_internal.h"

namespace port_win32 {

std::shared_ptr<DiskHold> AcquireDiskHold(int nDevice, const port_common::DeviceConfig& config,
                                          std::string* pstrReason) {
    const std::string strVariable = "PLXCE_DSK" + std::to_string(nDevice);
    const std::string strName =
        "DSK" + std::to_string(nDevice) + ": (" + strVariable + "=" + Utf8(GetEnvWide(Wide(strVariable).c_str())) + ")";
    const ws::HoldAccess access = config.faults.fReadOnly ? ws::HOLD_READ : ws::HOLD_WRITE_IF_ALLOWED;
    auto make = [](ws::HoldClaims claims) -> std::shared_ptr<ws::DiskHold> {
        return std::make_shared<DiskHold>(std::move(claims));
    };
    ws::HoldRefusal refusal;
    std::shared_ptr<ws::DiskHold> pHold = ws::AcquireHold(config.strPath, access, strName, make, &refusal);
    if (!pHold) {
        // A partition named as a disk: name the whole disk in the setting to give.
        if (!refusal.strWholeDisk.empty()) {
            refusal.strReason = "it is a partition of " + refusal.strWholeDisk + "; name the whole disk (" +
                                strVariable + "=" + refusal.strWholeDisk + ")";
        }
        if (!refusal.strReason.empty()) *pstrReason = refusal.strReason;
        SetLastError(refusal.dwSystemError != 0 ? refusal.dwSystemError : ERROR_ACCESS_DENIED);
        return nullptr;
    }
    // Every hold of this process is made here, so each is the port's.
    return std::static_pointer_cast<DiskHold>(pHold);
}

std::string SharingReason(const std::wstring& strPath) { return ws::SharingReason(Utf8(strPath)); }

}  // namespace port_win32
