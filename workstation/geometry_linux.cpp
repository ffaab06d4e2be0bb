// What an open disk file or block device reports on Linux (geometry.h):
// a block device's logical sector size (BLKSSZGET), its size, and the
// kernel's geometry of it (HDIO_GETGEO) as its own.

#include <linux/fs.h>
#include <linux/hdreg.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "workstation/file_io.h"
#include "workstation/geometry.h"

namespace ws {

namespace {

bool IsBlockDevice(FileHandle fd) {
    struct stat st;
    return fstat(fd, &st) == 0 && S_ISBLK(st.st_mode);
}

}  // namespace

bool DiskSectorBytes(FileHandle fd, uint32_t dwFileSectorBytes, uint32_t* pdwSectorBytes) {
    struct stat st;
    if (fstat(fd, &st) != 0) return false;
    *pdwSectorBytes = dwFileSectorBytes;
    if (!S_ISBLK(st.st_mode)) return true;
    int nLogical = 0;
    if (ioctl(fd, BLKSSZGET, &nLogical) != 0) return false;
    if (nLogical <= 0) {
        errno = EINVAL;
        return false;
    }
    *pdwSectorBytes = static_cast<uint32_t>(nLogical);
    return true;
}

ReportedGeometry DiskGeometry(FileHandle fd, const GeometryOptions& options, uint32_t dwSectors) {
    ReportedGeometry own;
    struct hd_geometry kernel;
    memset(&kernel, 0, sizeof(kernel));
    const bool fOwn = !options.fHeadsGiven && !options.fSectorsPerTrackGiven && IsBlockDevice(fd) &&
                      ioctl(fd, HDIO_GETGEO, &kernel) == 0 && kernel.heads != 0 && kernel.sectors != 0;
    if (fOwn) {
        own.dwHeads = kernel.heads;
        own.dwSectorsPerTrack = kernel.sectors;
        own.pszSource = "the block device's own";
    }
    return ChooseGeometry(options, dwSectors, fOwn ? &own : nullptr);
}

}  // namespace ws
