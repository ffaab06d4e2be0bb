// Utilities of the Linux port for Linux programs built beside the product
// (plxce-image, tests): text conversions and the geometry the port reports
// for a disk file. Product code never includes this header.
#pragma once

#include <cstdint>
#include <string>

namespace host {
// The heads and sectors per track the host reports for a regular disk file
// of dwSectors sectors opened with heads= and spt= as given (f...Given:
// the option is there at all): what a tool run on that file sees from
// IOCTL_DISK_GETINFO. For programs that predict such a run (plxce-image).
struct FileGeometry {
    uint32_t dwHeads;
    uint32_t dwSectorsPerTrack;
};
FileGeometry ReportedFileGeometry(uint32_t dwSectors, bool fHeadsGiven, uint32_t dwHeads, bool fSectorsPerTrackGiven,
                                  uint32_t dwSectorsPerTrack);

// UTF-8 <-> UTF-16 conversions used by the host layer and by tests.
std::u16string Utf8ToUtf16(const std::string& s);
std::string Utf16ToUtf8(const std::u16string& s);

}  // namespace host
