// Which disks are new to a duplication station (station_arrivals.cpp).
// Every whole disk the kernel lists is known by its name and the medium it
// holds: the kernel's sequence number of the medium where it gives one
// (a new one for each disk plugged in, card inserted or file attached),
// else its size and what a loop device reads (on Windows, which numbers
// no medium: its disk number, device instance and size). A medium is new when its
// name was not listed before or held another medium (or none), and it is
// offered once it has been seen unchanged in two looks in a row, so that a
// disk still being set up (a loop device given its offset after its file,
// a card reader still reading the card's size) is not taken half-way. The
// disks there at the start are never offered, nor anything they hold
// until it changes. Only the names listed now are kept: memory follows
// the disks attached, not the disks seen over time.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <vector>

#include "workstation/whole_disks.h"

class ArrivalTracker {
  public:
    // The disks at the start: none of what they hold now is ever offered.
    void Start(const std::vector<ws::WholeDisk>& disks);
    // The disks listed now; the new media that have settled, each offered
    // once (unless given back with Defer).
    std::vector<ws::WholeDisk> Look(const std::vector<ws::WholeDisk>& disks);
    // The medium of the disk strName just offered waits for a later look
    // (no slot is free for it, or its name is still being written).
    void Defer(const std::string& strName);
    // New media not offered yet (settling or deferred).
    size_t Pending() const;

  private:
    struct Seen {
        std::string strMedium;  // which medium it holds ("" for none)
        std::string strState;   // all that is known of it, to tell when it settled
        bool fPending = false;  // not offered yet
    };
    std::map<std::string, Seen> m_seen;  // by the kernel's name
};
