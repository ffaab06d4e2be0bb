// For the port's own sources that call the real Win32 and C runtime
// functions the product's calls are routed away from: included after
// platform/ce.h, it lifts the routing macros of sdk/unit_os_sdk.h (every one
// of them, in the same order).
#pragma once

#include "platform/ce.h"

#undef CreateFileW
#undef ReadFile
#undef WriteFile
#undef SetFilePointer
#undef GetFileSize
#undef CloseHandle
#undef FlushFileBuffers
#undef DeviceIoControl
#undef GetFileAttributesW
#undef SetFileAttributesW
#undef DeleteFileW
#undef MoveFileExW
#undef _wfopen
#undef fread
#undef fwrite
#undef fseek
#undef ftell
#undef fflush
#undef fclose
#undef wprintf
#undef OutputDebugStringW
#undef GetLocalTime
#undef Sleep
