// What the workstation library's Windows sources share (only *_win32.cpp
// include this header): <windows.h> with its wide calls, the text of paths
// as the system takes it, and the errno value of a system error.
#pragma once

#ifndef UNICODE
#define UNICODE
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

namespace ws {

// UTF-8 to the system's UTF-16 and back (invalid sequences become U+FFFD).
std::wstring WideOf(const std::string& strUtf8);
std::string Utf8Of(const std::wstring& strWide);
std::string Utf8Of(const wchar_t* pszWide, size_t cch);

// A handle the system gave, as the library keeps it: NO_FILE for
// INVALID_HANDLE_VALUE (and for none).
inline void* KeptHandle(HANDLE h) { return h == INVALID_HANDLE_VALUE ? nullptr : h; }

// Sets errno from the last error (ErrnoFromSystem) and returns false, for
// a call that failed.
bool FailFromLastError();

// True for a device path: "\\.\NAME" or "\\?\NAME" that is not a file
// system path ("\\?\C:\..." and "\\?\UNC\..." are files).
bool IsDevicePath(const std::wstring& strPath);

// The disk numbers a volume (open as hVolume) has extents on; none when
// the system does not say (holds_win32.cpp).
std::vector<uint32_t> DisksOfVolume(HANDLE hVolume);

// The value of an environment variable, "" when it is not set.
std::wstring EnvironmentValue(const wchar_t* pszName);

}  // namespace ws
