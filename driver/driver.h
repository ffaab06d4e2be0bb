// The driver: turns the command line into one run and runs it.
#pragma once

#include <atomic>

#include "platform/ce.h"
#include "report/options.h"

enum RunMode {
    MODE_RESTORE = 0,
    MODE_FLATCOPY = 1,
    MODE_WRITEFLAT = 2,
    MODE_IMGCOPY = 3,
};

constexpr size_t CODE_PATH_CHARS = 256;

// What the command line asks for.
enum CommandAction {
    ACTION_RUN,       // run the operation of the run mode
    ACTION_USAGE,     // -h or -?: the usage text was asked for
    ACTION_DEVDUMP,   // -devdump or -dd: the device listing was asked for
    ACTION_TOO_LONG,  // a token longer than 99 characters: the command line is refused
};

// What the command line asks for, as the parse left it: everything the run
// takes from it. The driver copies dwOptions and szImageFile into the
// program-wide values of report/options.h; a port may parse the same line
// to learn what the tool will make of it.
struct CommandLine {
    CommandAction action;
    DWORD dwOptions;                      // the option flags it sets
    WCHAR szImageFile[IMAGE_PATH_CHARS];  // the last image file name it gives, else "FLASH.IMG"
    RunMode mode;
    int nDevice;      // n of DSKn:, passed unchanged to the operation
    HWND hwndWindow;  // window given with -pm:, or none
    bool fReboot;     // false after -norestart / -nor
    WCHAR szMbrCodeFile[CODE_PATH_CHARS];
    WCHAR szPbrCodeFile[CODE_PATH_CHARS];
};

// Window that receives reports, progress and WM_IMG_DONE; none means
// standard output. Written by the progress dialog's thread, read by the
// driver: one atomic value.
extern std::atomic<HWND> hwndProgress;

// Told of every option token the parse ignores (a '/' or '-' token that no
// option matches), with the whole token, its '/' or '-' included. The token
// is valid during the call only.
struct ParseObserver {
    void* pContext;
    void (*pfnIgnoredOption)(void* pContext, LPCWSTR pszToken);
};

// Parses the command line into *pCommand and nothing else: no program-wide
// value changes. Stops at the first token that decides the run at once (-h,
// -devdump, or one that is too long). pObserver may be null.
void ParseCommandLine(LPCWSTR pszCommandLine, CommandLine* pCommand, const ParseObserver* pObserver = nullptr);
// Prints the usage text on standard output in one piece.
void PrintUsage();
