// What an open disk file or whole disk reports on Windows (geometry.h): a
// disk's sector size, size and geometry from IOCTL_DISK_GET_DRIVE_GEOMETRY_EX
// (which a file does not answer), a file's size from the file.

// <windows.h> first: the system headers below stand on it.
#include "workstation/system_win32.h"

#include <winioctl.h>

#include <cerrno>

#include "workstation/file_io.h"
#include "workstation/geometry.h"

namespace ws {

namespace {

// The disk's own geometry; false for anything that is no disk.
bool DriveGeometry(FileHandle fd, DISK_GEOMETRY_EX* pGeometry) {
    DWORD cbReturned = 0;
    return DeviceIoControl(static_cast<HANDLE>(fd), IOCTL_DISK_GET_DRIVE_GEOMETRY_EX, nullptr, 0, pGeometry,
                           sizeof(*pGeometry), &cbReturned, nullptr) != 0;
}

}  // namespace

bool DiskSectorBytes(FileHandle fd, uint32_t dwFileSectorBytes, uint32_t* pdwSectorBytes) {
    DISK_GEOMETRY_EX geometry{};
    *pdwSectorBytes = dwFileSectorBytes;
    if (!DriveGeometry(fd, &geometry)) return true;
    if (geometry.Geometry.BytesPerSector == 0) {
        errno = EINVAL;
        return false;
    }
    *pdwSectorBytes = geometry.Geometry.BytesPerSector;
    return true;
}

ReportedGeometry DiskGeometry(FileHandle fd, const GeometryOptions& options, uint32_t dwSectors) {
    ReportedGeometry own;
    DISK_GEOMETRY_EX geometry{};
    const bool fOwn = !options.fHeadsGiven && !options.fSectorsPerTrackGiven && DriveGeometry(fd, &geometry) &&
                      geometry.Geometry.TracksPerCylinder != 0 && geometry.Geometry.SectorsPerTrack != 0;
    if (fOwn) {
        own.dwHeads = geometry.Geometry.TracksPerCylinder;
        own.dwSectorsPerTrack = geometry.Geometry.SectorsPerTrack;
        own.pszSource = "the block device's own";
    }
    return ChooseGeometry(options, dwSectors, fOwn ? &own : nullptr);
}

}  // namespace ws
