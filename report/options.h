// Program-wide values set by the command line and read by the operations.
#pragma once

#include "platform/ce.h"

// Option flags in dwOptions.
constexpr DWORD OPT_DEBUG = 0x01;                // -d: extra diagnostic lines
constexpr DWORD OPT_YES = 0x04;                  // -y: no confirmation, no reboot notice
constexpr DWORD OPT_SKIP_PLATFORM_CHECK = 0x40;  // -xb: restore skips the BIOS family check
constexpr DWORD OPT_WINDOWED = 0x400;            // -w: own progress dialog, prompts as message boxes

constexpr size_t IMAGE_PATH_CHARS = 260;

extern DWORD dwOptions;                      // option flags; cleared at entry
extern WCHAR szImageFile[IMAGE_PATH_CHARS];  // image file path, "FLASH.IMG" by default
extern HINSTANCE hInstance;                  // the program's module, for resources
