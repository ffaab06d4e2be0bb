// Stopping a run: SIGINT, SIGTERM and SIGHUP end the operation at its next
// device or file request instead of killing the process in the middle of
// it. The handler only records the signal and makes standard input read as
// ended (a prompt that waits, or is still to come, gets no answer); the
// requests then fail with ERROR_OPERATION_ABORTED (RefuseIfStopped), so the
// operation reports its own failure, cleans up and returns its code.

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>

#include "port_linux/port_internal.h"
#include "port_linux/test_controls.h"

namespace {

const int g_rgStopSignals[] = {SIGINT, SIGTERM, SIGHUP};

static_assert(std::atomic<int>::is_always_lock_free, "the signal handler writes an atomic int");
std::atomic<int> g_nStopSignal{0};    // the first stop signal received, 0 for none
std::atomic<bool> g_fRefused{false};  // a request has been refused since
std::atomic<int> g_fdEndOfInput{-1};  // /dev/null, put over standard input by the handler
struct sigaction g_rgPrevious[3];
bool g_fInstalled = false;

extern "C" void OnStopSignal(int nSignal) {
    int nNone = 0;
    g_nStopSignal.compare_exchange_strong(nNone, nSignal);
    // dup2 is async-signal-safe: from now on standard input is at its end.
    const int fdEnd = g_fdEndOfInput.load();
    if (fdEnd >= 0) dup2(fdEnd, STDIN_FILENO);
}

// The disks written to in this process, by device number (the backing
// path of the last write), for the lines a stopped run leaves.
struct WrittenDisks {
    std::mutex mutex;
    std::map<int, std::string> paths;
};
WrittenDisks& TheWrittenDisks() {
    static WrittenDisks* pDisks = new WrittenDisks;  // used until the process ends
    return *pDisks;
}

// One line on standard error for every disk written to in this process: a
// stop signal (nSignal) cut the run short, so it is incomplete.
void WarnIncompleteDisks(int nSignal) {
    WrittenDisks& disks = TheWrittenDisks();
    std::lock_guard<std::mutex> lock(disks.mutex);
    for (const auto& [nDevice, strPath] : disks.paths) {
        fprintf(stderr, "plxce: DSK%d: %s was not written completely (stopped by %s) and must not be used\n", nDevice,
                strPath.c_str(), port_linux::StopSignalName(nSignal));
    }
    fflush(stderr);
}

}  // namespace

namespace port_linux {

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

void NoteDiskWritten(int nDevice, const std::string& strPath) {
    WrittenDisks& disks = TheWrittenDisks();
    std::lock_guard<std::mutex> lock(disks.mutex);
    disks.paths[nDevice] = strPath;
}

void ForgetWrittenDisks() {
    WrittenDisks& disks = TheWrittenDisks();
    std::lock_guard<std::mutex> lock(disks.mutex);
    disks.paths.clear();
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
    for (size_t i = 0; i < sizeof(g_rgStopSignals) / sizeof(g_rgStopSignals[0]); ++i) {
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

bool RefuseIfStopped() {
    const int nSignal = g_nStopSignal.load();
    if (nSignal == 0) return false;
    SetLastError(ERROR_OPERATION_ABORTED);
    // The first refusal is where the operation stops: a disk it has written
    // to is now incomplete.
    if (!g_fRefused.exchange(true)) WarnIncompleteDisks(nSignal);
    return true;
}

void ResetStopRequest() {
    if (g_fInstalled) {
        for (size_t i = 0; i < sizeof(g_rgStopSignals) / sizeof(g_rgStopSignals[0]); ++i) {
            sigaction(g_rgStopSignals[i], &g_rgPrevious[i], nullptr);
        }
        g_fInstalled = false;
    }
    g_nStopSignal = 0;
    g_fRefused = false;
}

}  // namespace port_linux
