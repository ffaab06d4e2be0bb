// What the duplication station (station.cpp) is made of: its disks, one
// per slot from the moment one is taken to its line in the log, with the
// lines it says of them (station_disk.cpp), the station's own state,
// which only its main thread changes, and what waits for disks and for the
// stop, which is the system's (station_linux.cpp, station_win32.cpp).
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
#include "workstation/files.h"
#include "workstation/holds.h"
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

// What the station sleeps on between two looks at the disks, and the stop
// while it takes them: on Linux the stop signals through a signalfd, the
// uevents (libudev) or none, and an eventfd for a disk done; on Windows
// the console's events through a handler of the station's own, and an
// event object, with the disks enumerated again every POLL_INTERVAL_MS.
// The first interrupt (SIGINT, Ctrl+C) is the station's alone: the writes
// running go on. From then on the workstation's stop handler (stop.h)
// takes every stop, and a second one, or a first stop of another kind,
// abandons them.
class StationWait {
  public:
    StationWait();
    ~StationWait();
    StationWait(const StationWait&) = delete;
    StationWait& operator=(const StationWait&) = delete;
    // Catches the stop, before any thread starts. False with the reason.
    bool CatchStop(std::string* pstrError);
    // Starts what tells of arrivals (strEvents: "auto", "udev", "kernel",
    // "poll"); false once it has said why it cannot.
    bool OpenArrivals(const std::string& strEvents);
    // What the station waits for, for its waiting line.
    std::string SourceText() const;
    // Sleeps until a disk is done, a stop comes, arrivals are told of, or
    // (polling, or fLookSoon: new disks settling) the next look is due.
    void Wait(bool fLookSoon);
    // Ends a Wait: a slot's disk is done (any thread).
    void Wake();
    // The stop that came first, once (0: none yet), and whether it is the
    // interrupt that lets the writes end.
    int TakeStop(bool* pfInterrupt);
    // After the first stop was said: the workstation's handler takes the
    // stops from now on; a stop other than the interrupt is taken as come
    // again, so that it abandons the writes.
    void HandOver(int nStop, bool fInterrupt);

  private:
    struct Parts;
    std::unique_ptr<Parts> m_p;
};

struct Station {
    explicit Station(const StationOptions& o) : options(o) {}
    const StationOptions& options;
    WriteOptions writeOptions;  // what WriteDisk reads of write's options
    WriteImage image;
    std::unique_ptr<ws::ImageOpen> imageOpen;  // neither file is ever taken for a disk
    std::unique_ptr<ws::ImageOpen> logOpen;
    std::string strLoopDir;  // --loop-dir's real path with a '/' after it; "" for any folder
    ws::File log;
    bool fLogFailed = false;
    StationWait wait;
    ArrivalTracker tracker;
    std::unique_ptr<ProgressBoard> pBoard;
    std::vector<std::unique_ptr<StationDisk>> slots;  // a free slot is null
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
// The loop devices the station takes (the system's): --loop-dir's folder
// as a prefix of real paths; why a loop device is left alone ("" when it
// is taken); and whether a loop device taken reads the file of its name in
// --loop-dir. Windows has no loop devices.
bool ResolveLoopDir(Station& st);
std::string WhyLoopLeftAlone(const Station& st, const ws::WholeDisk& whole);
bool BackingIsTheFile(const StationDisk& sd);
// Judges a disk just arrived, with a free slot for it: write's own checks
// and plan (refused: logged and said), then its writer thread in the slot.
void TakeDisk(Station& st, const ws::WholeDisk& whole, size_t nSlot);
// A slot's disk is done: its thread joined, its outcome said and logged,
// the slot freed.
void FinishDisk(Station& st, size_t nSlot);
