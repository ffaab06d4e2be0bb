// The driver: turns the command line into one run and runs it.
#pragma once

#include <atomic>

#include "platform/ce.h"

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

struct CommandLine {
    CommandAction action;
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

// Parses the command line: sets dwOptions and szImageFile and fills
// *pCommand. Stops at the first token that decides the run at once (-h,
// -devdump, or one that is too long).
void ParseCommandLine(LPCWSTR pszCommandLine, CommandLine* pCommand);
// Prints the usage text on standard output in one piece.
void PrintUsage();
