// The process entry on the host: argv becomes the tool's wide command line
// and the tool's GUI entry runs; its result is the exit status. Around it,
// the notes say on standard error what the tool passes over in silence.

#include <csignal>
#include <cstdio>
#include <string>

#include "platform/ce.h"
#include "port_notes/run_notes.h"
#include "unit_os_linux/host_controller.h"
#include "unit_os_linux/host_internal.h"
#include "unit_os_linux/host_notes.h"

namespace {

// The instance handle of the program's module; the host has one module.
const uintptr_t HOST_INSTANCE = 0x00400000;
constexpr int SHOW_NORMAL = 5;

}  // namespace

int main(int argc, char** argv) {
    // First of all: SIGINT, SIGTERM and SIGHUP stop the operation at its
    // next request. (The descriptor it opens, /dev/null, is no pipe or
    // socket, so it is never taken for a controller below.)
    host::InstallStopHandlers();
    // Before anything is opened: only a pipe or socket open now can be the
    // window of a controlling program (-pm:N).
    host::ResolveControllers();
    // A controlling program that goes away must not kill the tool: writes to
    // it fail with EPIPE instead.
    signal(SIGPIPE, SIG_IGN);
    std::u16string commandLine = host::BuildCommandLine(argc, argv);
    // The driver's own parse tells what the run will be.
    RunNotes notes;
    NoteBeforeRun(host::HostNoteServices(), commandLine.c_str(), &notes);
    // A device listing says for itself which devices are there.
    if (notes.command.action == ACTION_DEVDUMP) host::QuietDeviceOpenFailures();
    // -d also shows the platform's debug output (device traces, host lines).
    if (notes.command.dwOptions & OPT_DEBUG) host::ShowDebugOutput();
    const int nResult =
        WinMain(reinterpret_cast<HINSTANCE>(HOST_INSTANCE), nullptr, commandLine.data(), SHOW_NORMAL);
    fflush(stdout);
    NoteAfterRun(host::HostNoteServices(), notes, nResult);
    return nResult;
}
