// The stop signals on Linux (stop.h, stop_linux.h): SIGINT, SIGTERM and
// SIGHUP. The handler only records the first signal and makes standard
// input read as ended (a prompt that waits, or is still to come, gets no
// answer); the program's requests then see StopRequested().

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>

#include "workstation/stop.h"
#include "workstation/stop_linux.h"

namespace {

const int g_rgStopSignals[] = {SIGINT, SIGTERM, SIGHUP};
constexpr size_t STOP_SIGNAL_COUNT = sizeof(g_rgStopSignals) / sizeof(g_rgStopSignals[0]);

static_assert(std::atomic<int>::is_always_lock_free, "the signal handler writes an atomic int");
std::atomic<int> g_nStopSignal{0};    // the first stop signal received, 0 for none
std::atomic<int> g_fdEndOfInput{-1};  // /dev/null, put over standard input by the handler
struct sigaction g_rgPrevious[STOP_SIGNAL_COUNT];
bool g_fInstalled = false;

extern "C" void OnStopSignal(int nSignal) {
    int nNone = 0;
    g_nStopSignal.compare_exchange_strong(nNone, nSignal);
    // dup2 is async-signal-safe: from now on standard input is at its end.
    const int fdEnd = g_fdEndOfInput.load();
    if (fdEnd >= 0) dup2(fdEnd, STDIN_FILENO);
}

}  // namespace

namespace ws {

const char* StopSignalName(int nSignal) {
    switch (nSignal) {
        case SIGINT:
            return "SIGINT";
        case SIGTERM:
            return "SIGTERM";
        case SIGHUP:
            return "SIGHUP";
        default:
            return "a signal";
    }
}

void InstallStopHandlers() {
    if (g_fInstalled) return;
    if (g_fdEndOfInput.load() < 0) g_fdEndOfInput = open("/dev/null", O_RDONLY | O_CLOEXEC);
    struct sigaction action {};
    action.sa_handler = OnStopSignal;
    sigemptyset(&action.sa_mask);
    for (int nSignal : g_rgStopSignals) sigaddset(&action.sa_mask, nSignal);
    // No SA_RESTART: a read of standard input that waits for an answer is
    // interrupted, and the prompt sees the end of input.
    action.sa_flags = 0;
    for (size_t i = 0; i < STOP_SIGNAL_COUNT; ++i) {
        sigaction(g_rgStopSignals[i], nullptr, &g_rgPrevious[i]);
        // A signal ignored by whoever started the run (nohup, a background
        // job) stays ignored: the run is meant to survive it.
        if (g_rgPrevious[i].sa_handler == SIG_IGN) continue;
        sigaction(g_rgStopSignals[i], &action, nullptr);
    }
    g_fInstalled = true;
}

void BlockStopSignals(sigset_t* pOld) {
    sigset_t stops;
    sigemptyset(&stops);
    for (int nSignal : g_rgStopSignals) sigaddset(&stops, nSignal);
    pthread_sigmask(SIG_BLOCK, &stops, pOld);
}

bool StopRequested() { return g_nStopSignal.load() != 0; }

int StopSignal() { return g_nStopSignal.load(); }

void ResetStopHandlers() {
    if (g_fInstalled) {
        for (size_t i = 0; i < STOP_SIGNAL_COUNT; ++i) sigaction(g_rgStopSignals[i], &g_rgPrevious[i], nullptr);
        g_fInstalled = false;
    }
    g_nStopSignal = 0;
}

}  // namespace ws
