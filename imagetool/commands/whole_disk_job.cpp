// OpenWholeDiskJob (disk_job.h): a whole disk of the kernel's list opened
// through its device node, for disks and station on Linux.
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <string>

#include "imagetool/commands/disk_job.h"
#include "workstation/identity_linux.h"

bool OpenWholeDiskJob(const ws::WholeDisk& whole, const SystemDisks& systemDisks, const DiskRules& rules,
                      DiskJob* pJob) {
    const dev_t dev = static_cast<dev_t>(whole.qwDevice);
    struct stat st;
    const bool fNode = stat(whole.strNode.c_str(), &st) == 0 && S_ISBLK(st.st_mode) && st.st_rdev == dev;
    if (fNode && OpenDiskJob(whole.strNode, systemDisks, rules, pJob) && pJob->disk.Keys().front() == ws::BlockKey(dev)) {
        return true;
    }
    if (pJob->strRefusal.empty() || !fNode) {
        pJob->strPath = whole.strNode;
        pJob->strRefusal = "is not the device node of the kernel's disk " + whole.strName + ", device " +
                           std::to_string(major(dev)) + ":" + std::to_string(minor(dev)) + "): left alone";
    }
    return false;
}
