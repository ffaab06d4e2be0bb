// What an open disk reports (geometry.h), one step after the other over
// the system's side (geometry_linux.cpp, geometry_win32.cpp) and the
// geometry rule (geometry.cpp): the same on every system.

#include "workstation/file_io.h"
#include "workstation/geometry.h"

namespace ws {

namespace {

constexpr uint32_t MAX_REPORTED_SECTORS = 0xFFFFFFFFu;

}  // namespace

bool DiskSectors(FileHandle fd, uint32_t dwSectorBytes, uint32_t* pdwSectors) {
    uint64_t cbSize = 0;
    if (!FileBytes(fd, &cbSize)) return false;
    const uint64_t ullSectors = cbSize / dwSectorBytes;
    *pdwSectors = ullSectors > MAX_REPORTED_SECTORS ? MAX_REPORTED_SECTORS : static_cast<uint32_t>(ullSectors);
    return true;
}

bool ReportedDiskOf(FileHandle fd, uint32_t dwFileSectorBytes, const GeometryOptions& options, ReportedDisk* pDisk) {
    ReportedDisk disk;
    if (!DiskSectorBytes(fd, dwFileSectorBytes, &disk.dwSectorBytes) ||
        !DiskSectors(fd, disk.dwSectorBytes, &disk.dwSectors)) {
        return false;
    }
    disk.geometry = DiskGeometry(fd, options, disk.dwSectors);
    *pDisk = disk;
    return true;
}

}  // namespace ws
