#include "disk/disk_device.h"

#include <cstring>

#include "ondisk/fat_layout.h"
#include "report/report.h"

namespace {

constexpr BYTE NO_DEVICE = 0xFF;
constexpr size_t DEVICE_NAME_CHARS = 16;

// The terminator is written by hand because _snwprintf adds none when the text fills the count it
// was given. The 1 in the format is a minimum width, so 1 gives "DSK1:" and 12 gives "DSK12:".
void FormDeviceName(WCHAR* pszName, BYTE bNumber) {
    _snwprintf(pszName, DEVICE_NAME_CHARS - 1, TEXT("DSK%1d:"), static_cast<int>(bNumber));
    pszName[DEVICE_NAME_CHARS - 1] = 0;
}

}  // namespace

DiskDevice::DiskDevice()
    : bDeviceNumber(NO_DEVICE),
      hDevice(INVALID_HANDLE_VALUE),
      fOpened(FALSE),
      dwLastError(0),
      dwTotalSectors(0),
      dwCylinders(0),
      dwHeads(0),
      dwSectorsPerTrack(0),
      dwBytesPerSector(0) {}

DiskDevice::~DiskDevice() { (void)Close(); }

int DiskDevice::Open(int nDevice) {
    // Opening over a handle that would not close would lose the only copy of it, so Open gives up
    // here.
    if (!Close()) return 0;

    BYTE bNumber = static_cast<BYTE>(nDevice);
    WCHAR szName[DEVICE_NAME_CHARS];
    FormDeviceName(szName, bNumber);
    HANDLE h = CreateFileW(szName, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        dwLastError = GetLastError();
        DebugTrace(1, TEXT("***ERROR*** Failed to open \"%s\" (%08X)!\n"), szName, dwLastError);
        return 0;
    }
    // These fields are set before the geometry request because Close, called when that request
    // fails, releases the handle only while fOpened is set.
    hDevice = h;
    bDeviceNumber = bNumber;
    fOpened = TRUE;

    // The geometry request: output-buffer arrangement first, then the
    // input-buffer arrangement that some block drivers expect.
    DISK_INFO info;
    memset(&info, 0, sizeof(info));
    DWORD dwReturned = 0;
    if (!DeviceIoControl(hDevice, IOCTL_DISK_GETINFO, nullptr, 0, &info, sizeof(info), &dwReturned, nullptr)) {
        dwLastError = GetLastError();
        DebugTrace(1, TEXT("***ERROR*** (Attempt 1) Failed to get device geometry (%08X)!\n"), dwLastError);
        if (!DeviceIoControl(hDevice, IOCTL_DISK_GETINFO, &info, sizeof(info), nullptr, 0, &dwReturned, nullptr)) {
            dwLastError = GetLastError();
            DebugTrace(1, TEXT("***ERROR*** (Attempt 2) Failed to get device geometry (%08X)!\n"), dwLastError);
            (void)Close();
            return 0;
        }
    }
    BYTE sector0[SECTOR_BYTES];
    memset(sector0, 0, sizeof(sector0));
    // Must come before the read below: Transfer computes the byte count from this field, which
    // still holds 0 or the previous device's value. With sectors larger than the 512-byte buffer,
    // the read is refused and the driver's track size is used.
    dwBytesPerSector = info.di_bytes_per_sect;
    const bool fRead = ReadSectors(0, 1, sector0, sizeof(sector0)) != 0;
    DiskGeometry geometry;
    DeriveDiskGeometry(info, fRead ? sector0 : nullptr, &geometry);
    dwSectorsPerTrack = geometry.dwSectorsPerTrack;
    dwHeads = geometry.dwHeads;
    dwCylinders = geometry.dwCylinders;
    dwTotalSectors = geometry.dwTotalSectors;
    return 1;
}

// Closing a closed device succeeds, so Open and the destructor can call this without checking. The
// geometry fields keep their last values.
int DiskDevice::Close() {
    dwLastError = 0;
    bDeviceNumber = NO_DEVICE;
    if (hDevice == INVALID_HANDLE_VALUE) return 1;
    if (fOpened) {
        if (!CloseHandle(hDevice)) {
            dwLastError = GetLastError();
            DebugTrace(1, TEXT("***ERROR*** Failed to close device (%08X)!\n"), dwLastError);
            return 0;
        }
    }
    hDevice = INVALID_HANDLE_VALUE;
    fOpened = FALSE;
    return 1;
}

// Changes the fields only, not the device. The cylinder count is taken from the old total before
// that total is replaced: 1,000 cylinders of 16 heads and 63 sectors (1,008,000) become 62
// cylinders and 996,030 sectors. The total can shrink but not grow, and a second call changes
// nothing.
int DiskDevice::FixupCHS() {
    dwCylinders = dwTotalSectors / (DEFAULT_HEADS * DEFAULT_SECTORS_PER_TRACK);
    dwSectorsPerTrack = DEFAULT_SECTORS_PER_TRACK;
    dwHeads = DEFAULT_HEADS;
    dwTotalSectors = dwCylinders * DEFAULT_HEADS * DEFAULT_SECTORS_PER_TRACK;
    return 1;
}

int DiskDevice::Transfer(DWORD dwIoctl, DWORD dwFirst, DWORD dwCount, const void* pBuffer, DWORD cbBuffer) {
    DWORD dwBytes = dwCount * dwBytesPerSector;
    // This refusal leaves dwLastError as it was; DiskVolumeRead and DiskVolumeWrite clear it
    // beforehand, so they report IO_ERROR here.
    if (cbBuffer < dwBytes) {
        DebugTrace(1, TEXT("***ERROR*** Buffer is too small!\n"));
        return 0;
    }
    SG_REQ req;
    memset(&req, 0, sizeof(req));
    req.sr_start = dwFirst;
    req.sr_num_sec = dwCount;
    req.sr_num_sg = 1;
    req.sr_status = 0;
    req.sr_callback = nullptr;
    // The request describes the caller's buffer as one contiguous piece. The cast lets reads and
    // writes share this method; for a read, the pointer came from ReadSectors as writable memory.
    req.sr_sglist[0].sb_buf = static_cast<BYTE*>(const_cast<void*>(pBuffer));
    req.sr_sglist[0].sb_len = dwBytes;
    DWORD dwReturned = 0;
    if (!DeviceIoControl(hDevice, dwIoctl, &req, sizeof(req), nullptr, 0, &dwReturned, nullptr)) {
        // TransferFailure in disk_volume.cpp picks its result from this code, so later calls must
        // not overwrite it.
        dwLastError = GetLastError();
        if (dwIoctl == IOCTL_DISK_READ) {
            DebugTrace(1, TEXT("***ERROR*** Failed to read from device (%08X)!\n"), dwLastError);
        } else {
            DebugTrace(1, TEXT("***ERROR*** Failed to write to device (%08X)!\n"), dwLastError);
        }
        return 0;
    }
    return 1;
}

int DiskDevice::ReadSectors(DWORD dwFirst, DWORD dwCount, void* pBuffer, DWORD cbBuffer) {
    return Transfer(IOCTL_DISK_READ, dwFirst, dwCount, pBuffer, cbBuffer);
}

int DiskDevice::WriteSectors(DWORD dwFirst, DWORD dwCount, const void* pBuffer, DWORD cbBuffer) {
    return Transfer(IOCTL_DISK_WRITE, dwFirst, dwCount, pBuffer, cbBuffer);
}

int DiskDevice::Flush() {
    if (!FlushFileBuffers(hDevice)) {
        dwLastError = GetLastError();
        DebugTrace(1, TEXT("***ERROR*** Failed to flush device (%08X)!\n"), dwLastError);
        return 0;
    }
    return 1;
}

// A store that cannot be opened also gives 0, so 0 alone does not prove that a mounted volume was
// taken off line.
int DiskDevice::IsMounted() {
    WCHAR szName[DEVICE_NAME_CHARS];
    FormDeviceName(szName, bDeviceNumber);
    HANDLE hStore = OpenStore(szName);
    if (hStore == INVALID_HANDLE_VALUE) return 0;
    PARTINFO info;
    memset(&info, 0, sizeof(info));
    info.cbSize = sizeof(PARTINFO);
    HANDLE hSearch = FindFirstPartition(hStore, &info);
    // The attributes count only when the search succeeded; otherwise info holds just the zeros and
    // size set above.
    const bool fMounted = hSearch != INVALID_HANDLE_VALUE && (info.dwAttributes & PARTITION_ATTRIBUTE_MOUNTED) != 0;
    if (hSearch != INVALID_HANDLE_VALUE) FindClosePartition(hSearch);
    CloseHandle(hStore);
    return fMounted ? 1 : 0;
}

int DiskDevice::Dismount() {
    WCHAR szName[DEVICE_NAME_CHARS];
    FormDeviceName(szName, bDeviceNumber);
    HANDLE hStore = OpenStore(szName);
    if (hStore != INVALID_HANDLE_VALUE) {
        BOOL fDismounted = DismountStore(hStore);
        // The store handle is released whether or not the dismount worked; hDevice stays open for
        // further sector transfers.
        CloseHandle(hStore);
        if (fDismounted) return 1;
    }
    DebugTrace(1, TEXT("***ERROR*** Failed to dismount \"%s\"!\n"), szName);
    return 0;
}

int DiskDevice::Remount() {
    WCHAR szName[DEVICE_NAME_CHARS];
    FormDeviceName(szName, bDeviceNumber);
    HANDLE hStore = OpenStore(szName);
    if (hStore == INVALID_HANDLE_VALUE) {
        DebugTrace(1, TEXT("***ERROR*** Failed to mount \"%s\"!\n"), szName);
        return 0;
    }
    // Nothing else uses the store, partition or search handles: every one is
    // closed again on every path.
    PARTINFO info;
    memset(&info, 0, sizeof(info));
    info.cbSize = sizeof(PARTINFO);
    HANDLE hSearch = FindFirstPartition(hStore, &info);
    if (hSearch == INVALID_HANDLE_VALUE) {
        DebugTrace(1, TEXT("***ERROR*** Failed to FindFirstPartition \"%s\"!\n"), szName);
        CloseHandle(hStore);
        return 0;
    }
    // The name is a fixed-size array, so its last element is forced to 0 before it is used as a
    // string.
    info.szPartitionName[PARTITIONNAMESIZE - 1] = 0;
    HANDLE hPartition = OpenPartition(hStore, info.szPartitionName);
    // The outcome is kept in fMounted and judged only after the three handles are closed, so a
    // failed mount leaves none open.
    BOOL fMounted = hPartition != INVALID_HANDLE_VALUE && MountPartition(hPartition);
    if (hPartition != INVALID_HANDLE_VALUE) CloseHandle(hPartition);
    FindClosePartition(hSearch);
    CloseHandle(hStore);
    if (!fMounted) {
        DebugTrace(1, TEXT("***ERROR*** Failed to MountPartition \"%s\"!\n"), szName);
        return 0;
    }
    return 1;
}
