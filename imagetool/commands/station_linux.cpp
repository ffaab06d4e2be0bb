// The duplication station's Linux side (station.h): SIGINT, SIGTERM and
// SIGHUP read by the main thread through a signalfd while the station
// takes disks, the kernel's uevents through libudev (or none: /sys/block
// read every POLL_INTERVAL_MS), an eventfd that a slot's writer thread
// signals when its disk is done, and the loop devices of --loop and
// --loop-dir.
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "imagetool/commands/station.h"
#include "workstation/disk_events.h"
#include "workstation/identity_linux.h"
#include "workstation/stop.h"

struct StationWait::Parts {
    ~Parts() {
        if (fdSignals >= 0) close(fdSignals);
        if (fdWake >= 0) close(fdWake);
    }
    sigset_t set{};       // the stop signals not ignored when the station started
    int fdSignals = -1;   // their signalfd, until the workstation's handler takes them
    int fdWake = -1;      // an eventfd: a slot's disk is done
    ws::DiskEvents events;
};

StationWait::StationWait() : m_p(std::make_unique<Parts>()) {}
StationWait::~StationWait() = default;

// The stop signals are blocked in every thread and read by the main
// thread; those ignored when the station started (nohup, a background
// job) stay ignored.
bool StationWait::CatchStop(std::string* pstrError) {
    sigemptyset(&m_p->set);
    for (int nSignal : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction current {};
        if (sigaction(nSignal, nullptr, &current) == 0 && current.sa_handler != SIG_IGN) sigaddset(&m_p->set, nSignal);
    }
    if (pthread_sigmask(SIG_BLOCK, &m_p->set, nullptr) != 0 ||
        (m_p->fdSignals = signalfd(-1, &m_p->set, SFD_NONBLOCK | SFD_CLOEXEC)) < 0) {
        *pstrError = std::string("the stop signals cannot be caught: ") + strerror(errno);
        return false;
    }
    return true;
}

bool StationWait::OpenArrivals(const std::string& strEvents) {
    ws::EventSource source = ws::EVENTS_POLL;
    if (strEvents == "auto") {
        source = ws::DefaultEventSource();
    } else {
        (void)ws::ParseEventSource(strEvents, &source);
    }
    if (source == ws::EVENTS_UDEV && ws::DefaultEventSource() != ws::EVENTS_UDEV) {
        PrintError(
            "--events udev: udevd does not run here, so no disk is seen until it does (--events poll reads "
            "/sys/block)");
    }
    std::string strError;
    if (!m_p->events.Open(source, &strError)) {
        PrintError(strError + " (--events poll reads /sys/block instead)");
        return false;
    }
    m_p->fdWake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (m_p->fdWake < 0) {
        PrintError(std::string("no eventfd: ") + strerror(errno));
        return false;
    }
    return true;
}

std::string StationWait::SourceText() const {
    switch (m_p->events.Source()) {
        case ws::EVENTS_UDEV:
            return "udev's uevents";
        case ws::EVENTS_KERNEL:
            return "the kernel's uevents";
        default:
            return "/sys/block read every " + std::to_string(ws::POLL_INTERVAL_MS) + " ms";
    }
}

void StationWait::Wait(bool fLookSoon) {
    struct pollfd fds[3] = {
        {m_p->fdWake, POLLIN, 0}, {m_p->fdSignals, POLLIN, 0}, {m_p->events.Fd(), POLLIN, 0}};
    const bool fLook = m_p->events.Source() == ws::EVENTS_POLL || fLookSoon;
    if (poll(fds, 3, fLook ? ws::POLL_INTERVAL_MS : -1) <= 0) return;  // the time, or a signal (EINTR)
    uint64_t qwCount = 0;
    if (fds[0].revents & POLLIN) (void)!read(m_p->fdWake, &qwCount, sizeof(qwCount));
    if (fds[2].revents & POLLIN) (void)m_p->events.Drain();
}

void StationWait::Wake() {
    const uint64_t qwOne = 1;
    while (write(m_p->fdWake, &qwOne, sizeof(qwOne)) < 0 && errno == EINTR) {
    }
}

int StationWait::TakeStop(bool* pfInterrupt) {
    struct signalfd_siginfo info {};
    if (m_p->fdSignals < 0 || read(m_p->fdSignals, &info, sizeof(info)) != static_cast<ssize_t>(sizeof(info))) {
        return 0;
    }
    *pfInterrupt = info.ssi_signo == SIGINT;
    return static_cast<int>(info.ssi_signo);
}

// From now on the port's handler takes the stop signals (in the main
// thread, the only one that no longer blocks them); a first SIGTERM or
// SIGHUP is raised again for it, so that it abandons the writes at once.
void StationWait::HandOver(int nStop, bool fInterrupt) {
    close(m_p->fdSignals);
    m_p->fdSignals = -1;
    ws::InstallStopHandlers();
    pthread_sigmask(SIG_UNBLOCK, &m_p->set, nullptr);
    if (!fInterrupt) raise(nStop);
}

bool ResolveLoopDir(Station& st) {
    if (!st.options.loopDir) return true;
    char szReal[PATH_MAX];
    struct stat sb;
    if (!realpath(st.options.loopDir->c_str(), szReal) || stat(szReal, &sb) != 0 || !S_ISDIR(sb.st_mode)) {
        return ReportFailure(*st.options.loopDir, "--loop-dir must name a folder", false);
    }
    st.strLoopDir = std::string(szReal) + (std::string(szReal) == "/" ? "" : "/");
    return true;
}

std::string WhyLoopLeftAlone(const Station& st, const ws::WholeDisk& whole) {
    if (!st.options.fLoop) return "a loop device (--loop takes loop devices)";
    char szReal[PATH_MAX];
    if (!st.strLoopDir.empty() &&
        (!realpath(whole.strBacking.c_str(), szReal) || std::string(szReal).rfind(st.strLoopDir, 0) != 0)) {
        return "a loop device of " + whole.strBacking + ", not in --loop-dir " + *st.options.loopDir;
    }
    return "";
}

// The file it reads is the one in the folder (not another that took its
// name since).
bool BackingIsTheFile(const StationDisk& sd) {
    struct stat st;
    if (sd.whole.strBacking.empty() || stat(sd.whole.strBacking.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return false;
    }
    const auto& keys = sd.job.disk.Keys();
    return std::find(keys.begin(), keys.end(), ws::KeyOf(st)) != keys.end();
}
