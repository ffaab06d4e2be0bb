// The duplication station's Windows side (station.h): the whole disks
// enumerated again every POLL_INTERVAL_MS (Windows numbers no medium, so a
// look is the only news of one), woken early by a slot's writer thread
// when its disk is done and by the console's events (ws::EventWait: the
// first Ctrl+C is the station's own, every later stop the workstation's).
#include "imagetool/commands/station.h"
#include "workstation/event_wait_win32.h"

struct StationWait::Parts {
    ws::EventWait wait;
    bool fTaken = false;  // the first stop was given to the station
};

StationWait::StationWait() : m_p(std::make_unique<Parts>()) {}
StationWait::~StationWait() = default;

bool StationWait::CatchStop(std::string* pstrError) { return m_p->wait.Start(pstrError); }

bool StationWait::OpenArrivals(const std::string&) { return true; }

std::string StationWait::SourceText() const {
    return "the disks Windows enumerates, read every " + std::to_string(ws::POLL_INTERVAL_MS) + " ms";
}

void StationWait::Wait(bool) { m_p->wait.Wait(ws::POLL_INTERVAL_MS); }

void StationWait::Wake() { m_p->wait.Wake(); }

int StationWait::TakeStop(bool* pfInterrupt) {
    const int nStop = m_p->wait.FirstEvent();
    if (nStop == 0 || m_p->fTaken) return 0;
    m_p->fTaken = true;
    *pfInterrupt = ws::EventWait::IsInterrupt(nStop);
    return nStop;
}

// The console handler passed every event after the first on already (and
// a first one that is no Ctrl+C): nothing is left to hand over.
void StationWait::HandOver(int, bool) {}

// Windows has no loop devices: --loop and --loop-dir are not offered, and
// no disk it enumerates is one.
bool ResolveLoopDir(Station&) { return true; }

std::string WhyLoopLeftAlone(const Station&, const ws::WholeDisk&) { return "a loop device"; }

bool BackingIsTheFile(const StationDisk&) { return false; }
