// How a program waiting for disks learns that one came or went: the
// kernel's uevents through libudev's monitor, or a look at /sys/block at
// intervals where no uevents reach it (disk_events.cpp). Nothing here
// says which disks are new: a wake-up only tells the program to look at
// /sys/block again (whole_disks.h), so that every source leads to the
// same reading.
#pragma once

#include <string>

#include "workstation/whole_disks.h"

struct udev;
struct udev_monitor;

namespace ws {

enum EventSource {
    EVENTS_UDEV,    // the uevents udevd has handled (its device nodes and links are then in place)
    EVENTS_KERNEL,  // the kernel's own uevents, without udevd
    EVENTS_POLL,    // no uevents: /sys/block read again every POLL_INTERVAL_MS
};

// Where udevd runs (libudev says so), its uevents; else polling.
EventSource DefaultEventSource();
// "udev", "kernel" or "poll".
const char* EventSourceName(EventSource source);
// The source of that name; false for another name.
bool ParseEventSource(const std::string& strName, EventSource* pSource);

class DiskEvents {
  public:
    DiskEvents() = default;
    ~DiskEvents();
    DiskEvents(const DiskEvents&) = delete;
    DiskEvents& operator=(const DiskEvents&) = delete;

    // Starts listening (nothing to start for EVENTS_POLL): the uevents of
    // whole disks (subsystem block, type disk). False with the reason.
    bool Open(EventSource source, std::string* pstrError);
    EventSource Source() const { return m_source; }
    // The descriptor that becomes readable when uevents wait (for poll(2));
    // -1 when polling.
    int Fd() const;
    // Takes every uevent waiting, without blocking; true when any came (or
    // some were lost for want of room, which also calls for a look).
    bool Drain();

  private:
    EventSource m_source = EVENTS_POLL;
    struct udev* m_pUdev = nullptr;
    struct udev_monitor* m_pMonitor = nullptr;
};

}  // namespace ws
