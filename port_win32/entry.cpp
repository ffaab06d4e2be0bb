// The process entry on Win32: the program's command line after its own
// name becomes the tool's wide command line, and the tool's GUI entry runs;
// its result is the exit status. The program is a console program, so that
// a command prompt waits for it and its console text and prompts reach the
// console it was started from (the unit's console does that for its GUI
// programs). Around the run, the notes say on standard error what the tool
// passes over in silence.

#include <string>

#include "port_notes/run_notes.h"
#include "port_win32/note_services.h"
#include "port_win32/port_internal.h"

namespace {

// The command line after the program's name and the blanks that follow it
// (the name is quoted, or ends at the first blank).
const wchar_t* ArgumentsOf(const wchar_t* pszLine) {
    const wchar_t* p = pszLine;
    if (*p == L'"') {
        ++p;
        while (*p && *p != L'"') ++p;
        if (*p == L'"') ++p;
    } else {
        while (*p && *p != L' ' && *p != L'\t') ++p;
    }
    while (*p == L' ' || *p == L'\t') ++p;
    return p;
}

}  // namespace

int main() {
    // First of all: Ctrl+C, Ctrl+Break and the console's closing stop the
    // operation at its next request.
    port_win32::InstallStopHandler();
    std::wstring commandLine = ArgumentsOf(GetCommandLineW());
    // The driver's own parse tells what the run will be.
    RunNotes notes;
    NoteBeforeRun(port_win32::PortNoteServices(), commandLine.c_str(), &notes);
    // A device listing says for itself which devices are there; -d shows
    // the debug output.
    if (notes.command.action == ACTION_DEVDUMP) port_win32::QuietDeviceOpenFailures();
    if (notes.command.dwOptions & OPT_DEBUG) port_win32::ShowDebugOutput();
    const int nResult = UnitWinMain(GetModuleHandleW(nullptr), nullptr, commandLine.data(), SW_SHOWNORMAL);
    fflush(stdout);
    NoteAfterRun(port_win32::PortNoteServices(), notes, nResult);
    port_win32::RunEnded();
    return nResult;
}
