// OpenWholeDiskJob (disk_job.h) on Windows: a whole disk of the
// enumeration opened as \\.\PhysicalDriveN, for the station. Write's own
// checks decide (the system's disks, the volumes that cannot be locked:
// the image's and the log's among them, a disk that is not removable);
// what opened must be the disk of that number still.
#include <string>

#include "imagetool/commands/disk_job.h"

bool OpenWholeDiskJob(const ws::WholeDisk& whole, const SystemDisks& systemDisks, const DiskRules& rules,
                      DiskJob* pJob) {
    const ws::ObjectKey key{true, whole.qwDevice, 0};
    if (OpenDiskJob(whole.strNode, systemDisks, rules, pJob) && !pJob->disk.Keys().empty() &&
        pJob->disk.Keys().front() == key) {
        return true;
    }
    if (pJob->strRefusal.empty()) {
        pJob->strPath = whole.strNode;
        pJob->strRefusal = "is no longer Windows' disk " + std::to_string(whole.qwDevice) + ": left alone";
    }
    return false;
}
