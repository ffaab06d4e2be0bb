// plxce-image disks: the whole disks a technician could write or capture,
// one line each: what the disk is (transport, removable, model, serial,
// size), what it holds (read through the product's FAT engine), what uses
// it, and whether write would refuse it and why (write's own checks,
// OpenWholeDiskJob, run on it and let go again: nothing is written).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <iostream>

#include "imagetool/commands/commands.h"
#include "imagetool/commands/disk_contents.h"
#include "imagetool/commands/disk_job.h"
#include "imagetool/engine/image_open.h"
#include "imagetool/engine/output.h"
#include "imagetool/engine/volume_facts.h"
#include "ondisk/fat_layout.h"
#include "ondisk/le.h"
#include "workstation/mounts.h"
#include "workstation/whole_disks.h"

namespace {

// What the disk holds: no partition table, a FAT16 volume (a unit's when
// IMAGE.INI is in its root) with its label and settings, or something else.
Json DescribeContents(const ws::WholeDisk& whole) {
    if (whole.qwBytes == 0) return Json{{"kind", "noMedium"}};
    const int fd = open(whole.strNode.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return Json{{"kind", "unreadable"}, {"error", strerror(errno)}};
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISBLK(st.st_mode) || st.st_rdev != static_cast<dev_t>(whole.qwDevice)) {
        close(fd);
        return Json{{"kind", "unreadable"}, {"error", whole.strNode + " is not the kernel's disk " + whole.strName}};
    }
    return DescribeDiskContents(fd, whole.strNode);
}

Json DescribeDisk(const ws::WholeDisk& whole, const ws::SystemDisks& systemDisks) {
    const ws::DiskFacts facts = ws::DescribeWholeDisk(whole.qwDevice);
    Json j{{"device", whole.strNode}, {"transport", ws::TransportOf(whole)}};
    j["removable"] = facts.fRemovable;
    j["model"] = facts.strModel.empty() ? Json(nullptr) : Json(facts.strModel);
    j["serial"] = facts.strSerial.empty() ? Json(nullptr) : Json(facts.strSerial);
    j["bytes"] = whole.qwBytes;
    j["holds"] = DescribeContents(whole);
    const std::string strUse = ws::FindBlockDeviceUse(static_cast<dev_t>(whole.qwDevice));
    j["inUse"] = strUse.empty() ? Json(nullptr) : Json(strUse);
    // Write's own checks, with write's options: a fixed disk needs --force.
    DiskJob job;
    const bool fWritable = OpenWholeDiskJob(whole, systemDisks, DiskRules{}, &job);
    j["writable"] = fWritable;
    j["refusal"] = fWritable ? Json(nullptr) : Json(job.strRefusal);
    j["loop"] = whole.fLoop ? Json{{"backingFile", whole.strBacking}, {"offset", whole.qwLoopOffset}} : Json(nullptr);
    return j;
}

}  // namespace

int RunDisks(const DisksOptions& options) {
    const ws::SystemDisks systemDisks = ws::FindSystemDisks();
    Json disks = Json::array();
    for (const ws::WholeDisk& whole : ws::ListWholeDisks()) {
        // Loop devices only with --loop, and only those attached; of the
        // rest, only disks on a bus (not device mapper, md, zram or ram).
        if (whole.fLoop ? !options.fLoop || whole.strBacking.empty() : !whole.fHardware) continue;
        disks.push_back(DescribeDisk(whole, systemDisks));
    }
    PrintDisks(disks, options.fJson, options.fLoop ? "No disks." : "No disks (--loop lists loop devices too).");
    return EXIT_GOOD;
}
