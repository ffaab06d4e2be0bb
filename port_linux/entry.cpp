// The process entry on the host: argv becomes the tool's wide command line
// and the tool's GUI entry runs; its result is the exit status. Around it,
// the notes say on standard error what the tool passes over in silence.

#include <csignal>
#include <cstdio>
#include <string>

#include "platform/ce.h"
#include "port_linux/controller.h"
#include "port_linux/note_services.h"
#include "port_linux/port_internal.h"
#include "port_notes/run_notes.h"
#include "workstation/stop.h"

namespace {

// The instance handle of the program's module; the host has one module.
const uintptr_t HOST_INSTANCE = 0x00400000;
constexpr int SHOW_NORMAL = 5;

}  // namespace

int main(int argc, char** argv) {
    // First of all: SIGINT, SIGTERM and SIGHUP stop the operation at its
    // next request. (The descriptor it opens, /dev/null, is no pipe or
    // socket, so it is never taken for a controller below.)
    ws::InstallStopHandlers();
    // Before anything is opened: only a pipe or socket open now can be the
    // window of a controlling program (-pm:N).
    port_linux::ResolveControllers();
    // A controlling program that goes away must not kill the tool: writes to
    // it fail with EPIPE instead.
    signal(SIGPIPE, SIG_IGN);
    std::u16string commandLine = port_linux::BuildCommandLine(argc, argv);
    // The driver's own parse tells what the run will be.
    RunNotes notes;
    NoteBeforeRun(port_linux::HostNoteServices(), commandLine.c_str(), &notes);
    // A device listing says for itself which devices are there.
    if (notes.command.action == ACTION_DEVDUMP) port_linux::QuietDeviceOpenFailures();
    // -d also shows the platform's debug output (device traces, host lines).
    if (notes.command.dwOptions & OPT_DEBUG) port_linux::ShowDebugOutput();
    const int nResult = WinMain(reinterpret_cast<HINSTANCE>(HOST_INSTANCE), nullptr, commandLine.data(), SHOW_NORMAL);
    fflush(stdout);
    NoteAfterRun(port_linux::HostNoteServices(), notes, nResult);
    return nResult;
}
