// Threads on the host: CreateThread runs the routine on a detached POSIX
// thread (the process may end while it runs, as on the unit); the handle is
// a registry object that only remembers the thread's priority. Priorities
// are kept and reported, not applied: every thread of the tool runs at the
// host's normal priority.

#include <pthread.h>

#include <atomic>
#include <memory>

#include "port_linux/port_internal.h"
#include "workstation/stop_linux.h"

namespace {

// The handle of the calling thread, as on the unit: a constant that needs no
// closing.
HANDLE const CURRENT_THREAD = reinterpret_cast<HANDLE>(static_cast<intptr_t>(-2));

class ThreadObject : public port_linux::HandleObject {
  public:
    ThreadObject() : HandleObject(port_linux::HandleKind::Thread) {}
    std::atomic<int> nPriority{THREAD_PRIORITY_NORMAL};
};

struct ThreadStart {
    LPTHREAD_START_ROUTINE pfnStart;
    void* pParameter;
    std::shared_ptr<ThreadObject> pThread;
};

thread_local std::shared_ptr<ThreadObject> t_pSelf;
std::atomic<DWORD> g_dwNextThreadId{1};

// The object of the calling thread; the program's first thread gets one on
// first use.
const std::shared_ptr<ThreadObject>& Self() {
    if (!t_pSelf) t_pSelf = std::make_shared<ThreadObject>();
    return t_pSelf;
}

void* ThreadMain(void* pArg) {
    std::unique_ptr<ThreadStart> pStart(static_cast<ThreadStart*>(pArg));
    t_pSelf = pStart->pThread;
    pStart->pfnStart(pStart->pParameter);
    return nullptr;
}

std::shared_ptr<ThreadObject> ThreadOf(HANDLE hThread) {
    if (hThread == CURRENT_THREAD) return Self();
    return port_common::LookupHandleAs<ThreadObject>(hThread, port_linux::HandleKind::Thread);
}

}  // namespace

HANDLE CreateThread(void*, DWORD dwStackSize, LPTHREAD_START_ROUTINE pfnStart, void* pParameter, DWORD,
                    DWORD* pdwThreadId) {
    if (pfnStart == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    auto pThread = std::make_shared<ThreadObject>();
    auto* pStart = new ThreadStart{pfnStart, pParameter, pThread};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    if (dwStackSize != 0) pthread_attr_setstacksize(&attr, dwStackSize < 65536 ? 65536 : dwStackSize);
    pthread_t thread;
    // The new thread starts with the stop signals blocked: they go to the
    // main thread, whose waits (a prompt's read) they are meant to end.
    sigset_t oldMask;
    ws::BlockStopSignals(&oldMask);
    const int nErr = pthread_create(&thread, &attr, ThreadMain, pStart);
    pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
    pthread_attr_destroy(&attr);
    if (nErr != 0) {
        delete pStart;
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    if (pdwThreadId) *pdwThreadId = g_dwNextThreadId++;
    return port_common::RegisterHandle(pThread);
}

HANDLE GetCurrentThread() { return CURRENT_THREAD; }

BOOL SetThreadPriority(HANDLE hThread, int nPriority) {
    if (nPriority < THREAD_PRIORITY_TIME_CRITICAL || nPriority > THREAD_PRIORITY_IDLE) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::shared_ptr<ThreadObject> pThread = ThreadOf(hThread);
    if (pThread == nullptr) return FALSE;
    pThread->nPriority = nPriority;
    return TRUE;
}

int GetThreadPriority(HANDLE hThread) {
    std::shared_ptr<ThreadObject> pThread = ThreadOf(hThread);
    return pThread ? pThread->nPriority.load() : 0x7FFFFFFF;  // THREAD_PRIORITY_ERROR_RETURN
}
