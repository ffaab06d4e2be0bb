// Disk arrivals through libudev; see disk_events.h.

#include "workstation/disk_events.h"

#include <libudev.h>
#include <poll.h>

#include <cerrno>
#include <cstring>

namespace ws {

namespace {

// Room for a burst of uevents (a hub with many readers plugged in at once).
constexpr int RECEIVE_BUFFER_BYTES = 4 << 20;
// Uevents taken at one wake-up, at most: the rest wait for the next.
constexpr int DRAIN_LIMIT = 4096;

bool Readable(int fd) {
    struct pollfd p = {fd, POLLIN, 0};
    return poll(&p, 1, 0) > 0 && (p.revents & POLLIN) != 0;
}

}  // namespace

EventSource DefaultEventSource() {
    struct udev* pUdev = udev_new();
    if (!pUdev) return EVENTS_POLL;
    struct udev_queue* pQueue = udev_queue_new(pUdev);
    const bool fActive = pQueue && udev_queue_get_udev_is_active(pQueue) == 1;
    if (pQueue) udev_queue_unref(pQueue);
    udev_unref(pUdev);
    return fActive ? EVENTS_UDEV : EVENTS_POLL;
}

const char* EventSourceName(EventSource source) {
    switch (source) {
        case EVENTS_UDEV:
            return "udev";
        case EVENTS_KERNEL:
            return "kernel";
        default:
            return "poll";
    }
}

bool ParseEventSource(const std::string& strName, EventSource* pSource) {
    for (EventSource source : {EVENTS_UDEV, EVENTS_KERNEL, EVENTS_POLL}) {
        if (strName == EventSourceName(source)) {
            *pSource = source;
            return true;
        }
    }
    return false;
}

DiskEvents::~DiskEvents() {
    if (m_pMonitor) udev_monitor_unref(m_pMonitor);
    if (m_pUdev) udev_unref(m_pUdev);
}

bool DiskEvents::Open(EventSource source, std::string* pstrError) {
    m_source = source;
    if (source == EVENTS_POLL) return true;
    m_pUdev = udev_new();
    if (!m_pUdev) {
        *pstrError = std::string("libudev cannot be used: ") + strerror(errno);
        return false;
    }
    m_pMonitor = udev_monitor_new_from_netlink(m_pUdev, source == EVENTS_UDEV ? "udev" : "kernel");
    if (!m_pMonitor) {
        *pstrError = std::string("no uevent monitor: ") + strerror(errno);
        return false;
    }
    (void)udev_monitor_set_receive_buffer_size(m_pMonitor, RECEIVE_BUFFER_BYTES);
    int nResult = udev_monitor_filter_add_match_subsystem_devtype(m_pMonitor, "block", "disk");
    if (nResult >= 0) nResult = udev_monitor_enable_receiving(m_pMonitor);
    if (nResult < 0) {
        *pstrError = std::string("the uevent monitor cannot listen: ") + strerror(-nResult);
        return false;
    }
    return true;
}

int DiskEvents::Fd() const { return m_pMonitor ? udev_monitor_get_fd(m_pMonitor) : -1; }

bool DiskEvents::Drain() {
    if (!m_pMonitor) return false;
    bool fAny = false;
    // libudev's socket does not block: a receive gives nothing once it is
    // empty, or for a uevent its filter drops; the socket says which.
    for (int i = 0; i < DRAIN_LIMIT && Readable(Fd()); ++i) {
        errno = 0;
        struct udev_device* pDevice = udev_monitor_receive_device(m_pMonitor);
        if (pDevice) {
            fAny = true;
            udev_device_unref(pDevice);
        } else if (errno == ENOBUFS) {
            fAny = true;  // uevents were lost: a look at /sys/block finds what they said
        }
    }
    return fAny;
}

}  // namespace ws
