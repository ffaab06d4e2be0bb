// plxce-image disks on Windows: the whole disks the system enumerates
// (ws::ListDisks: SetupAPI's disk interfaces, each by its disk number),
// one line each: \\.\PhysicalDriveN, transport, removable, model, serial,
// size, what it holds (its first sectors read through the product's FAT
// engine, where this account may read the disk), and whether write would
// refuse it and why. The verdict is write's checks that need no hold: a
// disk that holds the running system, a disk that is not removable. Write
// itself then locks and dismounts the disk's volumes, and refuses it when
// one is in use; listing the disks takes no lock and dismounts nothing.
#include <cerrno>
#include <cstring>

#include "imagetool/commands/commands.h"
#include "imagetool/commands/disk_contents.h"
#include "workstation/disk_list_win32.h"
#include "workstation/files.h"
#include "workstation/system_disks.h"

namespace {

Json DescribeListed(const ws::ListedDisk& disk, const ws::SystemDisks& systemDisks) {
    const ws::DiskDescription& d = disk.description;
    Json j{{"device", disk.strPath}, {"transport", d.strTransport}};
    j["removable"] = d.fRemovable;
    j["model"] = d.strModel.empty() ? Json(nullptr) : Json(d.strModel);
    j["serial"] = d.strSerial.empty() ? Json(nullptr) : Json(d.strSerial);
    j["bytes"] = d.qwBytes;
    if (d.qwBytes == 0) {
        j["holds"] = Json{{"kind", "noMedium"}};
    } else {
        const ws::FileHandle fd = ws::OpenForReading(disk.strPath);
        j["holds"] = fd == ws::NO_FILE ? Json{{"kind", "unreadable"}, {"error", strerror(errno)}}
                                       : DescribeDiskContents(fd, disk.strPath);
    }
    j["inUse"] = nullptr;
    const auto it = systemDisks.find(disk.dwNumber);
    std::string strRefusal;
    if (it != systemDisks.end()) {
        strRefusal = "holds the running system (" + it->second + ")";
    } else if (!d.fRemovable) {
        strRefusal = std::string("is not a removable disk (") + ws::DescriptionSource() +
                     " says so): give --force to write it all the same";
    }
    j["writable"] = strRefusal.empty();
    j["refusal"] = strRefusal.empty() ? Json(nullptr) : Json(strRefusal);
    j["loop"] = nullptr;
    return j;
}

}  // namespace

int RunDisks(const DisksOptions& options) {
    const ws::SystemDisks systemDisks = ws::FindSystemDisks();
    Json disks = Json::array();
    for (const ws::ListedDisk& disk : ws::ListDisks()) disks.push_back(DescribeListed(disk, systemDisks));
    PrintDisks(disks, options.fJson, "No disks.");
    return EXIT_GOOD;
}
