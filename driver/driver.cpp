#include "driver/driver.h"

#include <cstdlib>
#include <cstring>

#include "capture/compact_capture.h"
#include "capture/flat_capture.h"
#include "driver/device_list.h"
#include "driver/progress_dialog.h"
#include "driver/tokenizer.h"
#include "platform/suspend.h"
#include "report/options.h"
#include "report/report.h"
#include "restore/flat_write.h"
#include "restore/restore.h"
#include "settings/disk_settings.h"

std::atomic<HWND> hwndProgress{nullptr};

namespace {

constexpr int EXIT_DECLINED = 1;          // image missing, or the confirmation declined
constexpr int EXIT_BAD_COMMAND_LINE = 2;  // a token longer than 99 characters
constexpr int RESULT_FAILED = -1;         // the compact capture could not start; also a run mode no operation serves
constexpr DWORD RESET_OPTIONS = 1;

const WCHAR szUsage[] =
    TEXT("Usage:  plxce -devdump\r\n") TEXT("\t\tTo print disk device number and associated CHS parameters.\r\n") TEXT(
        "\r\n") TEXT("\tplxce -imgwrite [-targetdev:n] [<imgfile>]\r\n")
        TEXT("\t\tTo image a disk with an PLX style file.\r\n") TEXT("\r\n") TEXT(
            "\tplxce -imgcopy [-targetdev:n] [<imgfile>]\r\n") TEXT("\t\tTo copy a disk to an PLX style file.\r\n")
            TEXT("\r\n") TEXT("\tplxce -flatimg [-targetdev:n] [<imgfile>]\r\n")
                TEXT("\t\tTo copy a disk to a flat PLX style file.\r\n") TEXT("\r\n") TEXT(
                    "\tplxce -flatcopy [-targetdev:n] [<imgfile>]\r\n")
                    TEXT("\t\tTo image a disk with a flat PLX style file.\r\n") TEXT("\r\n") TEXT("or\r\n") TEXT(
                        "\tplxce [-targetdev:n] [-y] [-w] [<imgfile>]\r\n") TEXT("\r\n")
                        TEXT("[Optional] Parameter Definitions:\r\n") TEXT(
                            "-icmbr:<file>\t\tinserts MBR code from specified bin file.\r\n")
                            TEXT("-icpbr:<file>\t\tinserts PBR code from specified bin file.\r\n") TEXT(
                                "-targetdev:n\t\tWhere n=1 (default) thru 9, Sets the disk device number to image.\r\n")
                                TEXT("-y\t\t\t\t\tSuppresses confirmation prompts.\r\n")
                                    TEXT("-w\t\t\t\t\tWindowed mode.\r\n")
                                        TEXT("<imgfile>\t\t\tSpecifies the image file name [FLASH.IMG].\r\n")
                                            TEXT("\r\n");

const WCHAR szBanner[] = TEXT("QV Pavane Imaging Tool, Version 3.03.000\n")
    TEXT("Copyright (C) QV Pavane. All rights reserved.\n") TEXT("\n");

// Copies a value of at most 99 characters into a name buffer.
void CopyName(WCHAR* pszDest, size_t cchDest, LPCWSTR pszSource) {
    size_t i = 0;
    for (; pszSource[i] != 0 && i + 1 < cchDest; ++i) pszDest[i] = pszSource[i];
    pszDest[i] = 0;
}

bool StartsWithNoCase(LPCWSTR pszText, LPCWSTR pszKeyword) {
    return _wcsnicmp(pszText, pszKeyword, wcslen(pszKeyword)) == 0;
}

// The options that are one word: -h/-?, the flags, the run modes, -nh,
// -nor and -devdump. True when pszText is one of them (applied); *pfGoOn
// is then false when the option ends the parsing.
bool ApplyWordOption(LPCWSTR pszText, CommandLine* pCommand, bool* pfGoOn) {
    struct Flag {
        LPCWSTR pszName;
        DWORD dwFlag;
    };
    static const Flag rgFlags[] = {
        {TEXT("D"), OPT_DEBUG}, {TEXT("Y"), OPT_YES}, {TEXT("XB"), OPT_SKIP_PLATFORM_CHECK}, {TEXT("W"), OPT_WINDOWED}};
    struct Mode {
        LPCWSTR pszName;
        RunMode mode;
    };
    static const Mode rgModes[] = {
        {TEXT("flatcopy"), MODE_FLATCOPY}, {TEXT("writeflat"), MODE_WRITEFLAT}, {TEXT("imgcopy"), MODE_IMGCOPY}};

    *pfGoOn = true;
    auto is = [pszText](LPCWSTR pszLong, LPCWSTR pszShort) {
        return _wcsicmp(pszText, pszLong) == 0 || _wcsicmp(pszText, pszShort) == 0;
    };
    if (is(TEXT("H"), TEXT("?"))) {
        pCommand->action = ACTION_USAGE;
        *pfGoOn = false;
        return true;
    }
    for (const Flag& flag : rgFlags) {
        if (_wcsicmp(pszText, flag.pszName) == 0) {
            pCommand->dwOptions |= flag.dwFlag;
            return true;
        }
    }
    for (const Mode& mode : rgModes) {
        if (_wcsicmp(pszText, mode.pszName) == 0) {
            pCommand->mode = mode.mode;
            return true;
        }
    }
    if (is(TEXT("noheader"), TEXT("nh"))) return true;
    if (is(TEXT("norestart"), TEXT("nor"))) {
        pCommand->fReboot = false;
        return true;
    }
    if (is(TEXT("devdump"), TEXT("dd"))) {
        pCommand->action = ACTION_DEVDUMP;
        *pfGoOn = false;
        return true;
    }
    return false;
}

// The options that carry a value after their keyword: -targetdev:/-td:,
// -pm:, -icpbr: and -icmbr:. False when pszText is none of them: the option
// is ignored without a message.
bool ApplyValueOption(LPCWSTR pszText, CommandLine* pCommand) {
    static const LPCWSTR rgDeviceKeywords[] = {TEXT("targetdev:"), TEXT("td:")};
    for (LPCWSTR pszKeyword : rgDeviceKeywords) {
        if (StartsWithNoCase(pszText, pszKeyword)) {
            pCommand->nDevice = wcstol(pszText + wcslen(pszKeyword), nullptr, 10);
            return true;
        }
    }
    if (StartsWithNoCase(pszText, TEXT("pm:"))) {
        LONG lWindow = wcstol(pszText + 3, nullptr, 10);
        pCommand->hwndWindow = reinterpret_cast<HWND>(static_cast<intptr_t>(lWindow));
    } else if (StartsWithNoCase(pszText, TEXT("icpbr:"))) {
        CopyName(pCommand->szPbrCodeFile, CODE_PATH_CHARS, pszText + 6);
    } else if (StartsWithNoCase(pszText, TEXT("icmbr:"))) {
        CopyName(pCommand->szMbrCodeFile, CODE_PATH_CHARS, pszText + 6);
    } else {
        return false;
    }
    return true;
}

// Applies one option token (its '/' or '-' first). Returns false when the
// option ends the parsing (usage text or device listing).
bool ApplyOption(LPCWSTR pszToken, CommandLine* pCommand, const ParseObserver* pObserver) {
    LPCWSTR pszText = pszToken + 1;
    bool fGoOn = true;
    if (ApplyWordOption(pszText, pCommand, &fGoOn)) return fGoOn;
    if (!ApplyValueOption(pszText, pCommand) && pObserver && pObserver->pfnIgnoredOption) {
        pObserver->pfnIgnoredOption(pObserver->pContext, pszToken);
    }
    return true;
}

// Ends a run that did no operation: the window learns that the work is over.
int Finish(HWND hWnd, int nCode) {
    if (hWnd) SendMessageW(hWnd, WM_IMG_DONE, 0, 0);
    return nCode;
}

int RunOperation(const CommandLine& command, HWND hWnd) {
    LPCWSTR pszMbr = command.szMbrCodeFile[0] ? command.szMbrCodeFile : nullptr;
    LPCWSTR pszPbr = command.szPbrCodeFile[0] ? command.szPbrCodeFile : nullptr;
    switch (command.mode) {
        case MODE_RESTORE:
            return RestoreCompactImage(hWnd, szImageFile, command.nDevice, pszMbr, pszPbr);
        case MODE_WRITEFLAT:
            return WriteFlatImage(hWnd, szImageFile, command.nDevice);
        case MODE_FLATCOPY:
            return CaptureFlatImage(hWnd, command.nDevice, szImageFile);
        case MODE_IMGCOPY: {
            // The compact capture's BIOS list is read here, from the disk
            // as it is before the capture changes anything.
            int nStatus = SETTING_ABSENT;
            char* pszBiosList = ReadBiosListSetting(command.nDevice, &nStatus);
            // A disk whose records name no volume holds no setting: the
            // capture says that it cannot mount the volume itself.
            if (nStatus < 0 && nStatus != IO_DAMAGED) {
                // The image would carry the default family list instead of the unit's.
                ReportError(hWnd, TEXT("***ERROR*** Couldn't read IMAGE.INI from the disk!\n"));
                return RESULT_FAILED;
            }
            int nResult = CaptureCompactImage(hWnd, command.nDevice, pszBiosList, szImageFile);
            free(pszBiosList);
            return nResult;
        }
    }
    return RESULT_FAILED;
}

}  // namespace

void PrintUsage() { wprintf(TEXT("%s"), szUsage); }

void ParseCommandLine(LPCWSTR pszCommandLine, CommandLine* pCommand, const ParseObserver* pObserver) {
    pCommand->action = ACTION_RUN;
    pCommand->dwOptions = 0;
    CopyName(pCommand->szImageFile, IMAGE_PATH_CHARS, TEXT("FLASH.IMG"));
    pCommand->mode = MODE_RESTORE;
    pCommand->nDevice = 1;
    pCommand->hwndWindow = nullptr;
    pCommand->fReboot = true;
    pCommand->szMbrCodeFile[0] = 0;
    pCommand->szPbrCodeFile[0] = 0;

    const WCHAR* pCursor = pszCommandLine ? pszCommandLine : TEXT("");
    for (;;) {
        bool fTooLong = false;
        std::unique_ptr<WCHAR[]> pToken = NextToken(&pCursor, &fTooLong);
        if (!pToken) return;
        if (fTooLong) {
            // A cut value could name another file or another device: the
            // whole command line is refused instead.
            pCommand->action = ACTION_TOO_LONG;
            return;
        }
        if (pToken[0] == TEXT('/') || pToken[0] == TEXT('-')) {
            if (!ApplyOption(pToken.get(), pCommand, pObserver)) return;
        } else {
            CopyName(pCommand->szImageFile, IMAGE_PATH_CHARS, pToken.get());
        }
    }
}

namespace {

// Where the run reports: a window given with -pm: takes every report, when
// it is a controlling program's window (any other number counts as none);
// -w without one gets the tool's own progress dialog, or, when it cannot be
// made, the console without the banner; else the console with the banner.
HWND ChooseReportWindow() {
    if (hwndProgress && !IsWindow(hwndProgress)) {
        DebugTrace(1, TEXT("plxce: -pm:%ld names no controlling program's window; reporting without a window\r\n"),
                   static_cast<LONG>(reinterpret_cast<intptr_t>(hwndProgress.load())));
        hwndProgress = nullptr;
    }
    if (!hwndProgress) {
        if (dwOptions & OPT_WINDOWED) {
            StartProgressDialog(&hwndProgress);
        } else {
            wprintf(TEXT("%s"), szBanner);
        }
    }
    return hwndProgress;
}

// Runs the operation of a command line that asks for one: the image must
// exist and the user agree before a disk is written; after a success the
// unit is reset, unless -norestart or the user said no.
int RunCommand(const CommandLine& command) {
    HWND hWnd = ChooseReportWindow();
    if (command.mode == MODE_RESTORE || command.mode == MODE_WRITEFLAT) {
        if (GetFileAttributesW(szImageFile) == INVALID_FILE_ATTRIBUTES) {
            ReportError(hWnd, TEXT("ERROR: The image file does not exist."));
            return Finish(hWnd, EXIT_DECLINED);
        }
        if (!(dwOptions & OPT_YES) && !ConfirmPrompt(hWnd)) return Finish(hWnd, EXIT_DECLINED);
    }

    QVPreventSuspend();
    int nResult = RunOperation(command, hWnd);
    QVAllowSuspend();
    if (hWnd) SendMessageW(hWnd, WM_IMG_DONE, 0, 0);

    if (nResult == 0 && command.fReboot) {
        if ((dwOptions & OPT_YES) || RebootPrompt(hWnd)) {
            FlushFileSystems();
            SetSystemPowerState(nullptr, POWER_STATE_RESET, RESET_OPTIONS);
        }
    }
    return nResult;
}

}  // namespace

int WINAPI WinMain(HINSTANCE hInst, HINSTANCE, LPWSTR lpCmdLine, int) {
    dwOptions = 0;
    hInstance = hInst;
    CommandLine command;
    ParseCommandLine(lpCmdLine, &command);
    dwOptions = command.dwOptions;
    CopyName(szImageFile, IMAGE_PATH_CHARS, command.szImageFile);
    hwndProgress = command.hwndWindow;
    switch (command.action) {
        case ACTION_USAGE:
            PrintUsage();
            return 0;
        case ACTION_DEVDUMP:
            DumpDevices();
            return 0;
        case ACTION_TOO_LONG:
            ReportError(hwndProgress, TEXT("ERROR: A command-line argument is longer than 99 characters.\r\n"));
            return Finish(hwndProgress, EXIT_BAD_COMMAND_LINE);
        case ACTION_RUN:
            break;
    }
    return RunCommand(command);
}
