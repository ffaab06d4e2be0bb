// The unit's OS as the Linux port realises it: the part of the slice that
// the unit shares with Win32 (types, error codes, files, devices, memory,
// the debug output and the console, wide text, time, registry, resources,
// windows, dialogs and threads), declared with the names and values of the
// unit's SDK. platform/ce.h includes it and adds what the unit has beyond
// Win32; product code includes platform/ce.h, never this header. The
// declarations are implemented in port_linux/.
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
typedef void* HANDLE;
typedef uintptr_t WPARAM;
typedef intptr_t LPARAM;
typedef intptr_t LRESULT;
typedef intptr_t INT_PTR;

// Wide literals and calling conventions, in the style of the unit's SDK:
// TEXT("...") is a literal of WCHAR, and CALLBACK / WINAPI mark functions
// the OS calls or exports (they matter on 32-bit x86; on this port they are
// the compiler's default).
#define TEXT(quote) u##quote
#define WINAPI
#define CALLBACK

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
constexpr DWORD ERROR_CANNOT_MAKE = 82;
constexpr DWORD ERROR_INVALID_PARAMETER = 87;
constexpr DWORD ERROR_DISK_FULL = 112;
constexpr DWORD ERROR_INSUFFICIENT_BUFFER = 122;
constexpr DWORD ERROR_ALREADY_EXISTS = 183;
constexpr DWORD ERROR_NO_MORE_ITEMS = 259;
constexpr DWORD ERROR_FILE_CORRUPT = 1392;
constexpr DWORD ERROR_OPERATION_ABORTED = 995;
constexpr DWORD ERROR_TIMEOUT = 1460;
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
constexpr DWORD FILE_ATTRIBUTE_DEVICE = 0x40;  // a device, not a file
constexpr DWORD FILE_ATTRIBUTE_NORMAL = 0x80;
constexpr DWORD FILE_ATTRIBUTE_REPARSE_POINT = 0x400;  // a link: the name leads elsewhere

// Opens a file or a device ("DSKn:"). Returns INVALID_HANDLE_VALUE on
// failure; release with CloseHandle. Anything that is neither a regular file
// nor a block device fails with ERROR_FILE_NOT_FOUND; a file is written only
// when it is a regular file reached by its own name (not a symbolic link)
// with no other name (ERROR_ACCESS_DENIED).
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
// Writes what the handle's file or device holds in buffers to its storage.
// Nonzero when every byte written through the handle so far is on stable
// storage (for a file created through it, its folder entry too); a failure
// means some of it may be lost, as a failed write does.
BOOL FlushFileBuffers(HANDLE hFile);

constexpr DWORD MOVEFILE_REPLACE_EXISTING = 0x00000001u;
constexpr DWORD MOVEFILE_WRITE_THROUGH = 0x00000008u;
// Renames a file. With MOVEFILE_REPLACE_EXISTING a file already at the new
// name is replaced in one step (readers see the old file or the new one,
// never neither); anything but a regular file is never replaced. With
// MOVEFILE_WRITE_THROUGH it returns only when the rename is on stable
// storage.
BOOL MoveFileExW(LPCWSTR lpExistingFileName, LPCWSTR lpNewFileName, DWORD dwFlags);

// The C runtime's wide-name open. Returns a stream for the standard <cstdio>
// functions (fread, fwrite, fseek, ftell, fclose), or nullptr on failure.
// Directories and anything else that is not a regular file or a block device
// fail as a missing file does.
FILE* _wfopen(LPCWSTR pszPath, LPCWSTR pszMode);

// ---------------------------------------------------------------------------
// Device I/O control
// ---------------------------------------------------------------------------
// Sends a control request to a device. Returns nonzero on success.
BOOL DeviceIoControl(HANDLE hDevice, DWORD dwIoControlCode, void* pInBuf, DWORD nInBufSize, void* pOutBuf,
                     DWORD nOutBufSize, DWORD* pdwBytesReturned, void* lpOverlapped);

// ---------------------------------------------------------------------------
// Physical memory
// ---------------------------------------------------------------------------
constexpr DWORD MEM_COMMIT = 0x1000;
constexpr DWORD MEM_RESERVE = 0x2000;
constexpr DWORD PAGE_NOACCESS = 0x01;
constexpr DWORD PAGE_READONLY = 0x02;
constexpr DWORD PAGE_READWRITE = 0x04;
constexpr DWORD PAGE_NOCACHE = 0x200;

// Reserves (MEM_RESERVE) address space; nullptr on failure.
void* VirtualAlloc(void* pAddress, DWORD dwSize, DWORD flAllocationType, DWORD flProtect);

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
// negative, 0 or positive as strcmp. A program built for Windows on these
// declarations (plxce-image.exe) has the system's C runtime's own.
#if defined(_WIN32)
#include <string.h>
#else
int _stricmp(const char* a, const char* b);
#endif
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

typedef LRESULT(CALLBACK* WNDPROC)(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam);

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

// True while hWnd names a window that can receive messages: one of the
// tool's own windows (hidden or not), or a controlling program's window that
// has not gone away.
BOOL IsWindow(HWND hWnd);

// ---------------------------------------------------------------------------
// Threads
// ---------------------------------------------------------------------------
typedef DWORD(WINAPI* LPTHREAD_START_ROUTINE)(void* pParameter);

// Thread priorities of the unit's scheduler (0 is the highest).
constexpr int THREAD_PRIORITY_TIME_CRITICAL = 0;
constexpr int THREAD_PRIORITY_HIGHEST = 1;
constexpr int THREAD_PRIORITY_ABOVE_NORMAL = 2;
constexpr int THREAD_PRIORITY_NORMAL = 3;
constexpr int THREAD_PRIORITY_BELOW_NORMAL = 4;
constexpr int THREAD_PRIORITY_LOWEST = 5;
constexpr int THREAD_PRIORITY_ABOVE_IDLE = 6;
constexpr int THREAD_PRIORITY_IDLE = 7;

// Starts pfnStart(pParameter) on a new thread. Returns its handle (release
// with CloseHandle; the thread goes on), or nullptr with the last error set.
// *pdwThreadId, when given, gets the thread's id.
HANDLE CreateThread(void* lpThreadAttributes, DWORD dwStackSize, LPTHREAD_START_ROUTINE pfnStart, void* pParameter,
                    DWORD dwCreationFlags, DWORD* pdwThreadId);
// A pseudo handle standing for the calling thread (no need to close it).
HANDLE GetCurrentThread();
// Sets a thread's priority (THREAD_PRIORITY_*). FALSE with
// ERROR_INVALID_PARAMETER for a value outside 0..7.
BOOL SetThreadPriority(HANDLE hThread, int nPriority);
int GetThreadPriority(HANDLE hThread);

// ---------------------------------------------------------------------------
// Dialogs, controls and window placement
// ---------------------------------------------------------------------------
constexpr UINT WM_GETTEXT = 0x000D;
constexpr UINT WM_GETTEXTLENGTH = 0x000E;

constexpr DWORD WS_POPUP = 0x80000000u;
constexpr DWORD WS_CHILD = 0x40000000u;
constexpr DWORD WS_VISIBLE = 0x10000000u;
constexpr DWORD WS_CAPTION = 0x00C00000u;
constexpr DWORD WS_BORDER = 0x00800000u;
constexpr DWORD WS_SYSMENU = 0x00080000u;
constexpr DWORD WS_GROUP = 0x00020000u;
constexpr DWORD WS_EX_CLIENTEDGE = 0x00000200u;
constexpr DWORD WS_EX_STATICEDGE = 0x00020000u;
constexpr DWORD DS_MODALFRAME = 0x0080u;
constexpr DWORD DS_SETFONT = 0x0040u;
constexpr DWORD DS_CENTER = 0x0800u;
constexpr DWORD SS_LEFT = 0x0000u;
constexpr DWORD SS_CENTER = 0x0001u;
constexpr DWORD SS_RIGHT = 0x0002u;
constexpr DWORD SS_CENTERIMAGE = 0x0200u;

// Progress bar messages (class "msctls_progress32").
constexpr UINT PBM_SETRANGE = WM_USER + 1;  // lParam: low word minimum, high word maximum
constexpr UINT PBM_SETPOS = WM_USER + 2;    // wParam: new position; returns the previous one
constexpr UINT PBM_GETPOS = WM_USER + 8;    // returns the position

struct RECT {
    LONG left;
    LONG top;
    LONG right;
    LONG bottom;
};

constexpr int SM_CXSCREEN = 0;
constexpr int SM_CYSCREEN = 1;
// The screen width or height in pixels; 0 when there is no screen.
int GetSystemMetrics(int nIndex);

#define HWND_TOP (reinterpret_cast<HWND>(static_cast<intptr_t>(0)))
#define HWND_TOPMOST (reinterpret_cast<HWND>(static_cast<intptr_t>(-1)))
#define HWND_NOTOPMOST (reinterpret_cast<HWND>(static_cast<intptr_t>(-2)))
constexpr UINT SWP_NOSIZE = 0x0001;
constexpr UINT SWP_NOMOVE = 0x0002;
constexpr UINT SWP_NOZORDER = 0x0004;
constexpr UINT SWP_NOACTIVATE = 0x0010;
constexpr UINT SWP_SHOWWINDOW = 0x0040;
constexpr UINT SWP_HIDEWINDOW = 0x0080;
constexpr int SW_HIDE = 0;
constexpr int SW_SHOW = 5;

// A top-level window's rectangle in screen pixels. FALSE when hWnd is none.
BOOL GetWindowRect(HWND hWnd, RECT* pRect);
// Moves and/or sizes a top-level window and places it in the z-order
// (HWND_TOPMOST: above every window that is not topmost).
BOOL SetWindowPos(HWND hWnd, HWND hWndInsertAfter, int x, int y, int cx, int cy, UINT uFlags);
// Shows or hides a window; returns whether it was visible before.
BOOL ShowWindow(HWND hWnd, int nCmdShow);
BOOL IsWindowVisible(HWND hWnd);
// Paints what is out of date in the window now, before returning.
BOOL UpdateWindow(HWND hWnd);

// A dialog template in the layout of the unit's resources (DLGTEMPLATE and
// its items, read by byte offset); only passed on, never read through.
struct DLGTEMPLATE;
typedef INT_PTR(CALLBACK* DLGPROC)(HWND hDlg, UINT uMsg, WPARAM wParam, LPARAM lParam);

// Creates a modeless dialog from a template of the program's resources
// (LockResource of an RT_DIALOG resource), owned by the calling thread:
// the controls are created, pfnDialogProc gets WM_INITDIALOG with lInitParam,
// and a dialog with WS_VISIBLE is then shown. Returns the dialog, or nullptr
// with the last error set: ERROR_INVALID_PARAMETER (not a template of the
// program's resources, or a template that does not parse),
// ERROR_CANNOT_MAKE (a control class that is not registered), or the
// window system's reason (ERROR_NOT_SUPPORTED without a display,
// ERROR_NOT_READY when the display cannot be reached).
HWND CreateDialogIndirectParamW(HINSTANCE hInstance, const DLGTEMPLATE* pTemplate, HWND hWndParent,
                                DLGPROC pfnDialogProc, LPARAM lInitParam);
// Ends a modeless dialog: it is hidden, not destroyed, so that it can still
// own message boxes; nResult is kept. FALSE when hDlg is not a dialog.
BOOL EndDialog(HWND hDlg, int nResult);
// The control nId of a dialog; nullptr when there is none.
HWND GetDlgItem(HWND hDlg, int nId);
// WM_SETTEXT to the control; a null text counts as "".
BOOL SetDlgItemTextW(HWND hDlg, int nId, LPCWSTR pszText);
// The control's text, cut to cchMax - 1 characters and terminated; returns
// the characters copied.
UINT GetDlgItemTextW(HWND hDlg, int nId, LPWSTR pszText, int cchMax);
LRESULT SendDlgItemMessageW(HWND hDlg, int nId, UINT uMsg, WPARAM wParam, LPARAM lParam);

struct INITCOMMONCONTROLSEX {
    DWORD dwSize;  // 8
    DWORD dwICC;   // ICC_* classes to register
};
constexpr DWORD ICC_PROGRESS_CLASS = 0x00000020u;
// Registers the common control classes named in dwICC for this process.
// FALSE (ERROR_INVALID_PARAMETER) when dwSize is not 8.
BOOL InitCommonControlsEx(const INITCOMMONCONTROLSEX* pInit);
