// What the duplication station (station.cpp) is made of: its disks, one
// per slot from the moment one is taken to its line in the log, with the
// lines it says of them (station_disk.cpp), and the station's own state,
// which only its main thread changes.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "imagetool/commands/commands.h"
#include "imagetool/commands/disk_job.h"
#include "imagetool/engine/progress.h"
#include "imagetool/engine/station_arrivals.h"
#include "workstation/disk_events.h"
#include "workstation/holds_linux.h"
#include "workstation/whole_disks.h"

// One disk the station took: it is held from the moment it is judged to
// the moment its outcome is logged.
struct StationDisk {
    ws::WholeDisk whole;
    ws::DiskFacts facts;
    DiskJob job;
    size_t nSlot = 0;
    std::string strDigest;  // the image's SHA-256 as it was read for this disk ("" when not hashed)
    std::atomic<bool> fDone{false};
    std::thread worker;
};

struct StationCounts {
    size_t nVerified = 0;  // written, flushed and verified (or written, with --no-verify)
    size_t nFailed = 0;    // failed or abandoned
    size_t nRefused = 0;   // not written: write refuses them
};

struct Station {
    explicit Station(const StationOptions& o) : options(o) {}
    const StationOptions& options;
    WriteOptions writeOptions;  // what WriteDisk reads of write's options
    WriteImage image;
    std::unique_ptr<ws::ImageOpen> imageOpen;  // neither file is ever taken for a disk
    std::unique_ptr<ws::ImageOpen> logOpen;
    std::string strLoopDir;  // --loop-dir's real path with a '/' after it; "" for any folder
    int fdLog = -1;
    bool fLogFailed = false;
    ws::DiskEvents events;
    ArrivalTracker tracker;
    std::unique_ptr<ProgressBoard> pBoard;
    std::vector<std::unique_ptr<StationDisk>> slots;  // a free slot is null
    int fdWake = -1;                                  // an eventfd: a slot's disk is done
    bool fDraining = false;                           // stopping: no disk is taken any more
    bool fAbandoning = false;                         // and the writes running are abandoned
    StationCounts counts;
};

// One event of the station: a line on standard output, above the board
// (with the time).
void StationEvent(Station& st, const std::string& strText);
// Why the station does not look at this disk at all ("" when it does): a
// loop device without --loop or outside --loop-dir, another kind of device,
// a size outside --min-size and --max-size.
std::string WhyLeftAlone(const Station& st, const ws::WholeDisk& whole);
// Judges a disk just arrived, with a free slot for it: write's own checks
// and plan (refused: logged and said), then its writer thread in the slot.
void TakeDisk(Station& st, const ws::WholeDisk& whole, size_t nSlot);
// A slot's disk is done: its thread joined, its outcome said and logged,
// the slot freed.
void FinishDisk(Station& st, size_t nSlot);
