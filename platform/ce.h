// The slice of the unit's operating system that plxce uses: types, constants
// and functions. Product code reaches the OS only through this header (and
// suspend.h for the maker's suspend-control library). A build for the unit
// supplies these declarations over the real OS; platform/host/ implements
// them on Linux.
//
// Conventions of the unit that this layer keeps on every build:
//  - WCHAR is a 16-bit UTF-16 code unit; wide strings are NUL-terminated.
//  - BOOL results: nonzero is success; on failure GetLastError() tells why.
//  - In wide format strings %s takes a wide string, %S an 8-bit string, and
//    the size prefix l means 32 bits (long is 32 bits on the unit).
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
// The C library's wide functions are declared (and taken into std::) before
// this header adds its UTF-16 overloads of the same names below, so that
// std::wcstol and the like keep naming only the C library's.
#include <cwchar>
#include <cwctype>

// ---------------------------------------------------------------------------
// Basic types
// ---------------------------------------------------------------------------
typedef char16_t WCHAR;
typedef WCHAR* LPWSTR;
typedef const WCHAR* LPCWSTR;
typedef uint8_t BYTE;
typedef uint16_t WORD;
typedef uint32_t DWORD;
typedef int32_t LONG;
typedef int32_t BOOL;
typedef unsigned int UINT;
typedef uint64_t SECTORNUM;
typedef void* HANDLE;
typedef uintptr_t WPARAM;
typedef intptr_t LPARAM;
typedef intptr_t LRESULT;

// A window handle is a number: the tool's own windows come from the
// platform's window table, a controlling program's window is the number it
// passed on the command line.
typedef struct HWND__* HWND;
typedef struct HINSTANCE__* HINSTANCE;
typedef struct HRSRC__* HRSRC;
typedef void* HGLOBAL;
typedef struct HKEY__* HKEY;

#ifndef TRUE
#define TRUE 1
#define FALSE 0
#endif

#define INVALID_HANDLE_VALUE (reinterpret_cast<HANDLE>(static_cast<intptr_t>(-1)))
#define MAKEINTRESOURCE(id) (reinterpret_cast<LPCWSTR>(static_cast<uintptr_t>(static_cast<WORD>(id))))
#define IS_INTRESOURCE(p) ((reinterpret_cast<uintptr_t>(p) >> 16) == 0)

struct FILETIME {
    DWORD dwLowDateTime;
    DWORD dwHighDateTime;
};

struct SYSTEMTIME {
    WORD wYear;
    WORD wMonth;
    WORD wDayOfWeek;
    WORD wDay;
    WORD wHour;
    WORD wMinute;
    WORD wSecond;
    WORD wMilliseconds;
};

// ---------------------------------------------------------------------------
// Error codes (GetLastError)
// ---------------------------------------------------------------------------
constexpr DWORD ERROR_SUCCESS = 0;
constexpr DWORD ERROR_FILE_NOT_FOUND = 2;
constexpr DWORD ERROR_PATH_NOT_FOUND = 3;
constexpr DWORD ERROR_ACCESS_DENIED = 5;
constexpr DWORD ERROR_INVALID_HANDLE = 6;
constexpr DWORD ERROR_NOT_ENOUGH_MEMORY = 8;
constexpr DWORD ERROR_WRITE_PROTECT = 19;
constexpr DWORD ERROR_NOT_READY = 21;
constexpr DWORD ERROR_SECTOR_NOT_FOUND = 27;
constexpr DWORD ERROR_WRITE_FAULT = 29;
constexpr DWORD ERROR_READ_FAULT = 30;
constexpr DWORD ERROR_GEN_FAILURE = 31;
constexpr DWORD ERROR_SHARING_VIOLATION = 32;
constexpr DWORD ERROR_HANDLE_EOF = 38;
constexpr DWORD ERROR_NOT_SUPPORTED = 50;
constexpr DWORD ERROR_FILE_EXISTS = 80;
constexpr DWORD ERROR_INVALID_PARAMETER = 87;
constexpr DWORD ERROR_DISK_FULL = 112;
constexpr DWORD ERROR_INSUFFICIENT_BUFFER = 122;
constexpr DWORD ERROR_ALREADY_EXISTS = 183;
constexpr DWORD ERROR_NO_MORE_ITEMS = 259;
constexpr DWORD ERROR_FILE_CORRUPT = 1392;
constexpr DWORD ERROR_RESOURCE_NAME_NOT_FOUND = 1814;

DWORD GetLastError();
void SetLastError(DWORD dwError);

// ---------------------------------------------------------------------------
// Files and devices
// ---------------------------------------------------------------------------
constexpr DWORD GENERIC_READ = 0x80000000u;
constexpr DWORD GENERIC_WRITE = 0x40000000u;
constexpr DWORD FILE_SHARE_READ = 0x00000001u;
constexpr DWORD FILE_SHARE_WRITE = 0x00000002u;
constexpr DWORD CREATE_NEW = 1;
constexpr DWORD CREATE_ALWAYS = 2;
constexpr DWORD OPEN_EXISTING = 3;
constexpr DWORD OPEN_ALWAYS = 4;
constexpr DWORD TRUNCATE_EXISTING = 5;
constexpr DWORD FILE_BEGIN = 0;
constexpr DWORD FILE_CURRENT = 1;
constexpr DWORD FILE_END = 2;
constexpr DWORD INVALID_SET_FILE_POINTER = 0xFFFFFFFFu;
constexpr DWORD INVALID_FILE_SIZE = 0xFFFFFFFFu;
constexpr DWORD INVALID_FILE_ATTRIBUTES = 0xFFFFFFFFu;
constexpr DWORD FILE_ATTRIBUTE_READONLY = 0x01;
constexpr DWORD FILE_ATTRIBUTE_HIDDEN = 0x02;
constexpr DWORD FILE_ATTRIBUTE_SYSTEM = 0x04;
constexpr DWORD FILE_ATTRIBUTE_DIRECTORY = 0x10;
constexpr DWORD FILE_ATTRIBUTE_ARCHIVE = 0x20;
constexpr DWORD FILE_ATTRIBUTE_NORMAL = 0x80;

// Opens a file or a device ("DSKn:"). Returns INVALID_HANDLE_VALUE on
// failure; release with CloseHandle. Anything that is neither a regular file
// nor a block device fails with ERROR_FILE_NOT_FOUND.
HANDLE CreateFileW(LPCWSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode, void* lpSecurityAttributes,
                   DWORD dwCreationDisposition, DWORD dwFlagsAndAttributes, HANDLE hTemplateFile);
// Reads up to nBytes; *pdwRead gets the count (0 at the end of the file).
BOOL ReadFile(HANDLE hFile, void* pBuffer, DWORD nBytes, DWORD* pdwRead, void* lpOverlapped);
BOOL WriteFile(HANDLE hFile, const void* pBuffer, DWORD nBytes, DWORD* pdwWritten, void* lpOverlapped);
// Moves the file pointer; returns the new low 32 bits or INVALID_SET_FILE_POINTER.
DWORD SetFilePointer(HANDLE hFile, LONG lDistance, LONG* plDistanceHigh, DWORD dwMoveMethod);
// Returns the low 32 bits of the size (high part in *pdwHigh) or INVALID_FILE_SIZE.
DWORD GetFileSize(HANDLE hFile, DWORD* pdwHigh);
BOOL CloseHandle(HANDLE hObject);
// Returns the attribute bits, or INVALID_FILE_ATTRIBUTES when the path does not exist.
DWORD GetFileAttributesW(LPCWSTR lpFileName);
BOOL SetFileAttributesW(LPCWSTR lpFileName, DWORD dwAttributes);
BOOL DeleteFileW(LPCWSTR lpFileName);

// The C runtime's wide-name open. Returns a stream for the standard <cstdio>
// functions (fread, fwrite, fseek, ftell, fclose), or nullptr on failure.
// Directories and anything else that is not a regular file or a block device
// fail as a missing file does.
FILE* _wfopen(LPCWSTR pszPath, LPCWSTR pszMode);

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

// Sends a control request to a device. Returns nonzero on success.
BOOL DeviceIoControl(HANDLE hDevice, DWORD dwIoControlCode, void* pInBuf, DWORD nInBufSize, void* pOutBuf,
                     DWORD nOutBufSize, DWORD* pdwBytesReturned, void* lpOverlapped);

// ---------------------------------------------------------------------------
// Storage manager
// ---------------------------------------------------------------------------
constexpr size_t PARTITIONNAMESIZE = 32;
constexpr size_t FILESYSNAMESIZE = 32;
constexpr size_t VOLUMENAMESIZE = 64;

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
constexpr DWORD MEM_COMMIT = 0x1000;
constexpr DWORD MEM_RESERVE = 0x2000;
constexpr DWORD PAGE_NOACCESS = 0x01;
constexpr DWORD PAGE_READONLY = 0x02;
constexpr DWORD PAGE_READWRITE = 0x04;
constexpr DWORD PAGE_NOCACHE = 0x200;
constexpr DWORD PAGE_PHYSICAL = 0x400;

// Reserves (MEM_RESERVE) address space; nullptr on failure.
void* VirtualAlloc(void* pAddress, DWORD dwSize, DWORD flAllocationType, DWORD flProtect);
// Maps memory at pSource into reserved space at pDest. With PAGE_PHYSICAL,
// pSource is the physical address divided by 256. Returns nonzero on success.
BOOL VirtualCopy(void* pDest, void* pSource, DWORD dwSize, DWORD flProtect);

// ---------------------------------------------------------------------------
// Debug output, console, wide text
// ---------------------------------------------------------------------------
// Writes a wide text to the debug output.
void OutputDebugStringW(LPCWSTR pszText);

// Formats into buffer with the unit's wide conventions. Writes at most count
// characters; adds the terminator only when the output is shorter than count.
// Returns the characters written without the terminator, or -1 when the
// output was cut.
int _vsnwprintf(WCHAR* pBuffer, size_t count, LPCWSTR pszFormat, va_list args);
int _snwprintf(WCHAR* pBuffer, size_t count, LPCWSTR pszFormat, ...);

// Console output on standard output, in the unit's wide conventions. The
// 8-bit console output is the standard printf.
int wprintf(LPCWSTR pszFormat, ...);
// Console input is the standard 8-bit stdin (fgets, getchar).

// Wide string helpers of the C runtime.
size_t wcslen(LPCWSTR psz);
int wcscmp(LPCWSTR a, LPCWSTR b);
int _wcsicmp(LPCWSTR a, LPCWSTR b);
int _wcsnicmp(LPCWSTR a, LPCWSTR b, size_t n);
WCHAR towupper(WCHAR c);
// As the standard wide-string-to-long conversion: leading white space, an
// optional sign, digits of the base (10, or 0 for 0x/0 prefixes); stops at the
// first other character and sets *ppEnd there. No digits give 0. Out of range
// values are clamped to LONG_MIN/LONG_MAX of the unit (32 bits).
LONG wcstol(LPCWSTR psz, WCHAR** ppEnd, int base);

// 8-bit text helpers of the C runtime.
// Compares two 8-bit strings without regard to the case of ASCII letters:
// negative, 0 or positive as strcmp.
int _stricmp(const char* a, const char* b);
// Converts the 8-bit text at psz (the unit's ANSI code page, of which ASCII
// is the part this tool meets) to wide characters: at most cch characters
// are written to pwsz, with a terminator when the text ends before cch.
// Returns the characters converted, without the terminator.
size_t mbstowcs(WCHAR* pwsz, const char* psz, size_t cch);

// ---------------------------------------------------------------------------
// Time
// ---------------------------------------------------------------------------
// Milliseconds since start, wrapping at 2^32.
DWORD GetTickCount();
void Sleep(DWORD dwMilliseconds);
void GetLocalTime(SYSTEMTIME* pTime);

// ---------------------------------------------------------------------------
// Registry, power
// ---------------------------------------------------------------------------
#define HKEY_CURRENT_USER (reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x80000001u)))
#define HKEY_LOCAL_MACHINE (reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x80000002u)))
// Writes the registry to persistent storage. Returns ERROR_SUCCESS.
LONG RegFlushKey(HKEY hKey);
// Flushes every file system's cached data to its storage; made just before a
// reset so that nothing written is lost.
void FlushFileSystems();

constexpr DWORD POWER_STATE_RESET = 0x00800000u;
constexpr DWORD POWER_FORCE = 0x00001000u;
// Requests a system power state; returns ERROR_SUCCESS when accepted.
DWORD SetSystemPowerState(LPCWSTR pwsSystemState, DWORD StateFlags, DWORD Options);

// ---------------------------------------------------------------------------
// Resources of the program's own module
// ---------------------------------------------------------------------------
#define RT_DIALOG MAKEINTRESOURCE(5)
#define RT_GROUP_ICON MAKEINTRESOURCE(14)

// Looks up a resource by id (MAKEINTRESOURCE) or name and by type; nullptr
// when there is none.
HRSRC FindResourceW(HINSTANCE hModule, LPCWSTR lpName, LPCWSTR lpType);
HGLOBAL LoadResource(HINSTANCE hModule, HRSRC hResInfo);
// The resource's bytes, valid for the life of the program.
void* LockResource(HGLOBAL hResData);
DWORD SizeofResource(HINSTANCE hModule, HRSRC hResInfo);

// ---------------------------------------------------------------------------
// Windows and messages
// ---------------------------------------------------------------------------
constexpr UINT WM_NULL = 0x0000;
constexpr UINT WM_DESTROY = 0x0002;
constexpr UINT WM_SETTEXT = 0x000C;
constexpr UINT WM_CLOSE = 0x0010;
constexpr UINT WM_QUIT = 0x0012;
constexpr UINT WM_INITDIALOG = 0x0110;
constexpr UINT WM_USER = 0x0400;

constexpr UINT MB_OK = 0x00000000u;
constexpr UINT MB_OKCANCEL = 0x00000001u;
constexpr UINT MB_ICONERROR = 0x00000010u;
constexpr UINT MB_ICONWARNING = 0x00000030u;
constexpr int IDOK = 1;
constexpr int IDCANCEL = 2;

typedef LRESULT (*WNDPROC)(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam);

struct POINT {
    LONG x;
    LONG y;
};

struct MSG {
    HWND hwnd;
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
    DWORD time;
    POINT pt;
};

// Sends a message and waits until the window has handled it. A window of
// another thread handles it in that thread's message loop. A message to a
// window that is gone, or that cannot be delivered, is lost and gives 0.
LRESULT SendMessageW(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam);
// Queues a message for the window's thread and returns at once.
BOOL PostMessageW(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam);
// Queues WM_QUIT for the calling thread's message loop.
void PostQuitMessage(int nExitCode);
// Waits for the calling thread's next posted message (handling messages
// sent to its windows meanwhile). Returns 0 for WM_QUIT, -1 on error, else
// nonzero.
BOOL GetMessageW(MSG* pMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax);
BOOL TranslateMessage(const MSG* pMsg);
// Calls the window procedure of pMsg->hwnd; returns its result.
LRESULT DispatchMessageW(const MSG* pMsg);
// Shows a message box owned by hWnd and returns the button chosen (IDOK,
// IDCANCEL), or 0 when it could not be shown.
int MessageBoxW(HWND hWnd, LPCWSTR pszText, LPCWSTR pszCaption, UINT uType);

// ---------------------------------------------------------------------------
// Entry
// ---------------------------------------------------------------------------
// The program's GUI entry, defined by the program: the command line is wide,
// without the program name. The result is the exit code.
int WinMain(HINSTANCE hInstance, HINSTANCE hPrevInstance, LPWSTR lpCmdLine, int nShowCmd);
