// The unit's OS as the Win32 port realises it: the part of the slice that
// the unit shares with Win32 is <windows.h> and <commctrl.h> themselves
// (wide: UNICODE, so TEXT("...") is L"..." and WCHAR is wchar_t).
// platform/ce.h includes this header and adds what the unit has beyond
// Win32, which port_win32/ implements.
//
// A few Win32 calls must behave as the unit's: a device name "DSKn:" opens a
// block device whose I/O control requests are the unit's DSK requests, a
// path under "\Hard Disk" names a file of the flash volume, console output
// is written as the unit writes it (no line-end translation), the debug
// output can be shown on standard error, and the clock and sleep follow the
// port's test settings (PLXCE_LOCAL_TIME, PLXCE_NO_SLEEP). For these, the
// macros at the end of this header route the product's calls to the port's
// Unit... functions (files.cpp, devices.cpp, console.cpp and system.cpp of
// port_win32/), which serve what is the unit's and hand everything else to
// the real Win32 or C runtime call.
// The port's own sources that call the real functions include
// port_win32/unrouted.h after platform/ce.h.
#pragma once

#ifndef UNICODE
#define UNICODE
#endif
#ifndef _UNICODE
#define _UNICODE
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif

// The standard headers the product uses come before the routing macros, so
// that their own code never meets them.
#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <cwctype>
#include <initializer_list>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

// Win32 names that the product uses for its own records are declared by
// <windows.h> under other names: the thread-context call CopyContext is
// not part of the unit's API.
#define CopyContext Win32CopyContext
#include <windows.h>
#undef CopyContext

#include <commctrl.h>

// ---------------------------------------------------------------------------
// The routed calls: the Win32 signature, the unit's behaviour
// ---------------------------------------------------------------------------
// "DSKn:" opens device n (PLXCE_DSKn), "\Hard Disk\PATH" a file of the
// flash volume; anything else is the real CreateFileW.
HANDLE UnitCreateFileW(LPCWSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                       LPSECURITY_ATTRIBUTES lpSecurityAttributes, DWORD dwCreationDisposition,
                       DWORD dwFlagsAndAttributes, HANDLE hTemplateFile);
// On the port's handles (devices, stores, partitions, flash volume files)
// the port's own; on any other handle the real call.
BOOL UnitReadFile(HANDLE hFile, LPVOID pBuffer, DWORD nBytes, LPDWORD pdwRead, LPOVERLAPPED lpOverlapped);
BOOL UnitWriteFile(HANDLE hFile, LPCVOID pBuffer, DWORD nBytes, LPDWORD pdwWritten, LPOVERLAPPED lpOverlapped);
DWORD UnitSetFilePointer(HANDLE hFile, LONG lDistance, PLONG plDistanceHigh, DWORD dwMoveMethod);
DWORD UnitGetFileSize(HANDLE hFile, LPDWORD pdwHigh);
BOOL UnitCloseHandle(HANDLE hObject);
BOOL UnitFlushFileBuffers(HANDLE hFile);
// IOCTL_DISK_GETINFO, IOCTL_DISK_READ and IOCTL_DISK_WRITE on a device
// handle; the real call on any other handle.
BOOL UnitDeviceIoControl(HANDLE hDevice, DWORD dwIoControlCode, LPVOID pInBuf, DWORD nInBufSize, LPVOID pOutBuf,
                         DWORD nOutBufSize, LPDWORD pdwBytesReturned, LPOVERLAPPED lpOverlapped);
// Paths under "\Hard Disk" are the flash volume's; others the real call.
DWORD UnitGetFileAttributesW(LPCWSTR lpFileName);
BOOL UnitSetFileAttributesW(LPCWSTR lpFileName, DWORD dwAttributes);
BOOL UnitDeleteFileW(LPCWSTR lpFileName);
BOOL UnitMoveFileExW(LPCWSTR lpExistingFileName, LPCWSTR lpNewFileName, DWORD dwFlags);
// The C runtime's streams: "\Hard Disk\PATH" opens a stream of the flash
// volume, which the other five serve; any other stream is the C runtime's.
FILE* UnitWfopen(const wchar_t* pszPath, const wchar_t* pszMode);
size_t UnitFread(void* pBuffer, size_t cbItem, size_t cItems, FILE* pStream);
size_t UnitFwrite(const void* pBuffer, size_t cbItem, size_t cItems, FILE* pStream);
int UnitFseek(FILE* pStream, long lOffset, int nOrigin);
long UnitFtell(FILE* pStream);
int UnitFflush(FILE* pStream);
int UnitFclose(FILE* pStream);
// Console output: formatted by the C runtime's _vsnwprintf, written to
// standard output as it stands (a console gets the wide text, a file or a
// pipe UTF-8).
int UnitWprintf(const wchar_t* pszFormat, ...);
// The real debug output, and standard error too with -d or PLXCE_DEBUG=1.
void UnitOutputDebugStringW(LPCWSTR pszText);
// The fixed clock of PLXCE_LOCAL_TIME when it is set, else the real one.
void UnitGetLocalTime(LPSYSTEMTIME pTime);
// Returns at once with PLXCE_NO_SLEEP=1, else the real Sleep.
void UnitSleep(DWORD dwMilliseconds);

#define CreateFileW(...) UnitCreateFileW(__VA_ARGS__)
#define ReadFile(...) UnitReadFile(__VA_ARGS__)
#define WriteFile(...) UnitWriteFile(__VA_ARGS__)
#define SetFilePointer(...) UnitSetFilePointer(__VA_ARGS__)
#define GetFileSize(...) UnitGetFileSize(__VA_ARGS__)
#define CloseHandle(...) UnitCloseHandle(__VA_ARGS__)
#define FlushFileBuffers(...) UnitFlushFileBuffers(__VA_ARGS__)
#define DeviceIoControl(...) UnitDeviceIoControl(__VA_ARGS__)
#define GetFileAttributesW(...) UnitGetFileAttributesW(__VA_ARGS__)
#define SetFileAttributesW(...) UnitSetFileAttributesW(__VA_ARGS__)
#define DeleteFileW(...) UnitDeleteFileW(__VA_ARGS__)
#define MoveFileExW(...) UnitMoveFileExW(__VA_ARGS__)
#define _wfopen(...) UnitWfopen(__VA_ARGS__)
#define fread(...) UnitFread(__VA_ARGS__)
#define fwrite(...) UnitFwrite(__VA_ARGS__)
#define fseek(...) UnitFseek(__VA_ARGS__)
#define ftell(...) UnitFtell(__VA_ARGS__)
#define fflush(...) UnitFflush(__VA_ARGS__)
#define fclose(...) UnitFclose(__VA_ARGS__)
#define wprintf(...) UnitWprintf(__VA_ARGS__)
#define OutputDebugStringW(...) UnitOutputDebugStringW(__VA_ARGS__)
#define GetLocalTime(...) UnitGetLocalTime(__VA_ARGS__)
#define Sleep(...) UnitSleep(__VA_ARGS__)

// The unit's entry takes a wide command line under the name WinMain, which
// Win32 gives the 8-bit entry: the product's WinMain is UnitWinMain here,
// and the port's process entry calls it.
#define WinMain UnitWinMain
