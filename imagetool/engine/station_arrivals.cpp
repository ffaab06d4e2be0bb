// New disks for the station; see station_arrivals.h.
#include "imagetool/engine/station_arrivals.h"

namespace {

// The medium a disk holds, as far as it can be told: "" when none.
std::string MediumOf(const ws::WholeDisk& d) {
    if (d.qwBytes == 0) return "";
    // Windows gives no medium number: the device instance tells a disk
    // given the number another had.
    const std::string strDevice =
        std::to_string(d.qwDevice) + (d.strInstance.empty() ? "" : " " + d.strInstance);
    // With a diskseq the size is left out, so going from one non-zero size to another keeps the
    // same medium; without one, a new size makes a new medium.
    if (d.fDiskseq) return strDevice + " diskseq " + std::to_string(d.qwDiskseq);
    return strDevice + " " + std::to_string(d.qwBytes) + " bytes" +
           (d.fLoop ? " over " + d.strBacking + " at " + std::to_string(d.qwLoopOffset) : "");
}

// Covers what may still move while the medium stays the same, such as a loop offset under an
// unchanged diskseq.
std::string StateOf(const ws::WholeDisk& d) {
    return MediumOf(d) + " " + std::to_string(d.qwBytes) + " " + d.strBacking + " " + std::to_string(d.qwLoopOffset) +
           (d.fReadOnly ? " ro" : " rw") + (d.fRemovable ? " removable" : " fixed");
}

}  // namespace

void ArrivalTracker::Start(const std::vector<ws::WholeDisk>& disks) {
    m_seen.clear();
    for (const ws::WholeDisk& d : disks) m_seen[d.strName] = Seen{MediumOf(d), StateOf(d), false};
}

std::vector<ws::WholeDisk> ArrivalTracker::Look(const std::vector<ws::WholeDisk>& disks) {
    std::vector<ws::WholeDisk> settled;
    // Built afresh, so a name missing from this look is forgotten and counts as new when it comes
    // back.
    std::map<std::string, Seen> now;
    for (const ws::WholeDisk& d : disks) {
        const std::string strMedium = MediumOf(d), strState = StateOf(d);
        const auto it = m_seen.find(d.strName);
        Seen seen;
        if (it == m_seen.end() || it->second.strMedium != strMedium) {
            // First sight only records: a medium first listed in one look is offered in the next
            // at the earliest, and a disk without a medium is not pending.
            seen = Seen{strMedium, strState, !strMedium.empty()};
        } else {
            seen = it->second;
            // Must run before the state is overwritten below; a change while pending costs one
            // more look.
            if (seen.fPending && seen.strState == strState) {
                settled.push_back(d);
                seen.fPending = false;
            }
            seen.strState = strState;
        }
        now[d.strName] = std::move(seen);
    }
    m_seen.swap(now);
    return settled;
}

void ArrivalTracker::Defer(const std::string& strName) {
    const auto it = m_seen.find(strName);
    // The recorded state stays, so an unchanged disk is offered again by the next Look.
    if (it != m_seen.end() && !it->second.strMedium.empty()) it->second.fPending = true;
}

size_t ArrivalTracker::Pending() const {
    size_t n = 0;
    for (const auto& [strName, seen] : m_seen) n += seen.fPending ? 1 : 0;
    return n;
}
