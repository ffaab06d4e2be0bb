// The slice of the unit's operating system that plxce uses. Product code
// reaches the OS only through this header (and suspend.h for the maker's
// suspend-control library).
//
// Most of the slice is the API family the unit shares with Win32: files,
// the debug output and the console, the C runtime's wide text, time,
// resources, windows and dialogs, threads. Each implementation of the
// unit's OS supplies that part as its own <unit_os_sdk.h>, found through the
// port's include folder: on Win32 it is <windows.h> and <commctrl.h> (with
// the few calls the port routes to its own implementation, so that they
// behave as the unit's); on Linux it is port_linux/sdk/unit_os_sdk.h,
// which declares the same names. What the unit's OS has beyond Win32 is
// declared below, once for every port.
//
// Conventions of the unit that every port keeps:
//  - WCHAR is a 16-bit UTF-16 code unit; wide strings are NUL-terminated;
//    wide literals are written TEXT("...").
//  - BOOL results: nonzero is success; on failure GetLastError() tells why.
//  - In wide format strings %s takes a wide string, %S an 8-bit string, and
//    the size prefix l means 32 bits (long is 32 bits on the unit).
//  - Callbacks the OS calls carry CALLBACK, the entry WINAPI.
#pragma once

#include <cstdint>

#include <unit_os_sdk.h>

// ---------------------------------------------------------------------------
// Block device I/O control
// ---------------------------------------------------------------------------
constexpr DWORD IOCTL_DISK_GETINFO = 0x00071C00u;
constexpr DWORD IOCTL_DISK_READ = 0x00075C08u;
constexpr DWORD IOCTL_DISK_WRITE = 0x00079C0Cu;

struct DISK_INFO {
    DWORD di_total_sectors;
    DWORD di_bytes_per_sect;
    DWORD di_cylinders;
    DWORD di_heads;
    DWORD di_sectors;
    DWORD di_flags;
};

struct SG_BUF {
    BYTE* sb_buf;  // buffer address
    DWORD sb_len;  // length in bytes
};

typedef DWORD (*PFN_REQDONE)(void* pRequest);

struct SG_REQ {
    DWORD sr_start;    // first sector
    DWORD sr_num_sec;  // sector count
    DWORD sr_num_sg;   // number of entries in sr_sglist
    DWORD sr_status;   // request status
    PFN_REQDONE sr_callback;
    SG_BUF sr_sglist[1];
};

// ---------------------------------------------------------------------------
// Storage manager
// ---------------------------------------------------------------------------
// A count of sectors of a store or partition.
typedef uint64_t SECTORNUM;

constexpr size_t PARTITIONNAMESIZE = 32;
constexpr size_t FILESYSNAMESIZE = 32;
constexpr size_t VOLUMENAMESIZE = 64;

// PARTINFO.dwAttributes: the partition's file system is on line.
constexpr DWORD PARTITION_ATTRIBUTE_MOUNTED = 0x00000020u;

struct PARTINFO {
    DWORD cbSize;  // must be sizeof(PARTINFO)
    WCHAR szPartitionName[PARTITIONNAMESIZE];
    WCHAR szFileSys[FILESYSNAMESIZE];
    WCHAR szVolumeName[VOLUMENAMESIZE];
    SECTORNUM snNumSectors;
    FILETIME ftCreated;
    FILETIME ftLastModified;
    DWORD dwAttributes;
    BYTE bPartType;
};
static_assert(sizeof(PARTINFO) == 296, "PARTINFO is passed with cbSize 296");

// Opens the store of a block device ("DSKn:"); INVALID_HANDLE_VALUE on failure.
// Store, partition and search handles are released with CloseHandle /
// FindClosePartition.
HANDLE OpenStore(LPCWSTR szDeviceName);
// Takes every partition of the store off line. Returns nonzero on success.
BOOL DismountStore(HANDLE hStore);
// Finds the store's first partition; INVALID_HANDLE_VALUE when it has none.
HANDLE FindFirstPartition(HANDLE hStore, PARTINFO* pPartInfo);
BOOL FindClosePartition(HANDLE hSearch);
// Opens a partition by name; INVALID_HANDLE_VALUE on failure.
HANDLE OpenPartition(HANDLE hStore, LPCWSTR szPartitionName);
// Brings the partition's file system on line. Returns nonzero on success.
BOOL MountPartition(HANDLE hPartition);

// ---------------------------------------------------------------------------
// Physical memory
// ---------------------------------------------------------------------------
constexpr DWORD PAGE_PHYSICAL = 0x400;

// Maps memory at pSource into reserved space at pDest. With PAGE_PHYSICAL,
// pSource is the physical address divided by 256. Returns nonzero on success.
BOOL VirtualCopy(void* pDest, void* pSource, DWORD dwSize, DWORD flProtect);

// ---------------------------------------------------------------------------
// Power
// ---------------------------------------------------------------------------
// Flushes every file system's cached data to its storage; made just before a
// reset so that nothing written is lost.
void FlushFileSystems();

constexpr DWORD POWER_STATE_RESET = 0x00800000u;
constexpr DWORD POWER_FORCE = 0x00001000u;
// Requests a system power state; returns ERROR_SUCCESS when accepted.
DWORD SetSystemPowerState(LPCWSTR pwsSystemState, DWORD StateFlags, DWORD Options);

// ---------------------------------------------------------------------------
// Entry
// ---------------------------------------------------------------------------
// The program's GUI entry, defined by the program: the command line is wide,
// without the program name. The result is the exit code.
int WINAPI WinMain(HINSTANCE hInstance, HINSTANCE hPrevInstance, LPWSTR lpCmdLine, int nShowCmd);
