// Windows and messages on the host. The tool's own windows live in a
// per-process table (own_windows.h); each thread that owns windows or
// waits in GetMessageW has a message queue. Any other window handle is the
// number of a descriptor a controlling program left open (-pm:N): a message
// sent to it is written there as a request and the answer is read back.

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "port_linux/controller.h"
#include "port_linux/port_internal.h"
#include "port_linux/own_windows.h"

namespace {

constexpr uintptr_t FIRST_WINDOW = 0x10000;  // above every descriptor number

// ---------------------------------------------------------------------------
// Queues and the window table
// ---------------------------------------------------------------------------

struct ThreadQueue;

// A message sent to a window of another thread; the sender waits until the
// owner has handled it (or the window has gone, giving 0).
struct SentMessage {
    HWND hWnd;
    UINT uMsg;
    WPARAM wParam;
    LPARAM lParam;
    std::shared_ptr<ThreadQueue> pSender;  // its mutex guards fDone and lResult
    LRESULT lResult = 0;
    bool fDone = false;
};

struct ThreadQueue {
    std::mutex mutex;
    std::condition_variable cv;  // signalled for new messages and for answers to this thread's sends
    std::deque<std::shared_ptr<SentMessage>> sent;
    std::deque<MSG> posted;
    bool fQuit = false;
    int nQuitCode = 0;
    bool fDead = false;  // the thread has ended
    // Readable whenever the queue was signalled: a thread whose windows also
    // get window-system events waits on it beside its display connection.
    int fdWake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    port_linux::ThreadEventSource source;  // the thread's window-system events, if any (used by its thread only)

    ThreadQueue() = default;
    ThreadQueue(const ThreadQueue&) = delete;
    ThreadQueue& operator=(const ThreadQueue&) = delete;
    ~ThreadQueue() {
        if (fdWake >= 0) close(fdWake);
    }
    // Wakes the queue's thread; call with mutex held.
    void Signal() {
        cv.notify_all();
        if (fdWake >= 0) {
            const uint64_t one = 1;
            ssize_t n = write(fdWake, &one, sizeof(one));
            (void)n;  // a full counter is still readable
        }
    }
    // Waits until signalled (or the thread's window-system events arrive,
    // which are then handled); lock holds mutex and holds it again after.
    void Wait(std::unique_lock<std::mutex>& lock) {
        if (source.pfnPump == nullptr || fdWake < 0) {
            cv.wait(lock);
            return;
        }
        lock.unlock();
        source.pfnPump(source.pContext);
        struct pollfd rgPoll[2] = {{fdWake, POLLIN, 0}, {source.fd, POLLIN, 0}};
        const int cPoll = source.fd >= 0 ? 2 : 1;
        // Window-system events may be read by the pump from the connection
        // before poll looks at it; a bounded wait catches those too.
        poll(rgPoll, cPoll, 50);
        uint64_t count;
        ssize_t n = read(fdWake, &count, sizeof(count));
        (void)n;
        source.pfnPump(source.pContext);
        lock.lock();
    }
};

struct Window {
    WNDPROC pfnWndProc;
    void* pUserData;
    std::shared_ptr<ThreadQueue> pOwner;
};

struct WindowTable {
    std::mutex mutex;
    uintptr_t uNext = FIRST_WINDOW;
    std::unordered_map<uintptr_t, std::shared_ptr<Window>> windows;
};

WindowTable& TheWindows() {
    static WindowTable* pTable = new WindowTable;  // used until the last thread ends
    return *pTable;
}

void Complete(const std::shared_ptr<SentMessage>& pSent, LRESULT lResult) {
    std::lock_guard<std::mutex> lock(pSent->pSender->mutex);
    pSent->lResult = lResult;
    pSent->fDone = true;
    pSent->pSender->Signal();
}

// Drops what is queued for hWnd in its owner's queue: posted messages go,
// senders get 0.
void DropQueuedFor(const std::shared_ptr<ThreadQueue>& pQueue, HWND hWnd) {
    std::vector<std::shared_ptr<SentMessage>> dropped;
    {
        std::lock_guard<std::mutex> lock(pQueue->mutex);
        for (auto it = pQueue->sent.begin(); it != pQueue->sent.end();) {
            if ((*it)->hWnd == hWnd) {
                dropped.push_back(*it);
                it = pQueue->sent.erase(it);
            } else {
                ++it;
            }
        }
        for (auto it = pQueue->posted.begin(); it != pQueue->posted.end();) {
            it = it->hwnd == hWnd ? pQueue->posted.erase(it) : it + 1;
        }
    }
    for (auto& pSent : dropped) Complete(pSent, 0);
}

// Ends a thread's queue: its windows are destroyed (their procedures are not
// called any more) and every sender still waiting on it gets 0.
void RetireQueue(const std::shared_ptr<ThreadQueue>& pQueue) {
    {
        WindowTable& table = TheWindows();
        std::lock_guard<std::mutex> lock(table.mutex);
        for (auto it = table.windows.begin(); it != table.windows.end();) {
            it = it->second->pOwner == pQueue ? table.windows.erase(it) : std::next(it);
        }
    }
    std::deque<std::shared_ptr<SentMessage>> pending;
    {
        std::lock_guard<std::mutex> lock(pQueue->mutex);
        pQueue->fDead = true;
        pending.swap(pQueue->sent);
        pQueue->posted.clear();
    }
    for (auto& pSent : pending) Complete(pSent, 0);
}

struct QueueHolder {
    std::shared_ptr<ThreadQueue> pQueue;
    ~QueueHolder() {
        if (pQueue) RetireQueue(pQueue);
    }
};

thread_local QueueHolder t_queue;

// The calling thread's queue, made on first use.
const std::shared_ptr<ThreadQueue>& CurrentQueue() {
    if (!t_queue.pQueue) t_queue.pQueue = std::make_shared<ThreadQueue>();
    return t_queue.pQueue;
}

uintptr_t WindowNumber(HWND hWnd) { return reinterpret_cast<uintptr_t>(hWnd); }

std::shared_ptr<Window> FindWindow(HWND hWnd) {
    WindowTable& table = TheWindows();
    std::lock_guard<std::mutex> lock(table.mutex);
    auto it = table.windows.find(WindowNumber(hWnd));
    return it == table.windows.end() ? nullptr : it->second;
}

// True for a number the table handed out to a window that is gone.
bool IsRetiredWindow(HWND hWnd) {
    WindowTable& table = TheWindows();
    std::lock_guard<std::mutex> lock(table.mutex);
    const uintptr_t u = WindowNumber(hWnd);
    return u >= FIRST_WINDOW && u < table.uNext;
}

// Handles a message sent from another thread, in the owner's thread.
void Deliver(const std::shared_ptr<SentMessage>& pSent) {
    std::shared_ptr<Window> pWindow = FindWindow(pSent->hWnd);
    LRESULT lResult = pWindow ? pWindow->pfnWndProc(pSent->hWnd, pSent->uMsg, pSent->wParam, pSent->lParam) : 0;
    Complete(pSent, lResult);
}

// Handles the first message sent to the queue's thread, if one is waiting,
// with the queue's lock (held by the caller) released while it runs. False
// when none was waiting.
bool DeliverFirstSent(ThreadQueue& queue, std::unique_lock<std::mutex>& lock) {
    if (queue.sent.empty()) return false;
    std::shared_ptr<SentMessage> pSent = queue.sent.front();
    queue.sent.pop_front();
    lock.unlock();
    Deliver(pSent);
    lock.lock();
    return true;
}

// Sends to a window of another thread and waits for the answer, handling
// the messages sent to the calling thread's own windows meanwhile (so two
// threads sending to each other do not wait for ever).
LRESULT SendAcrossThreads(const std::shared_ptr<Window>& pWindow, HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam) {
    const std::shared_ptr<ThreadQueue>& pSelf = CurrentQueue();
    auto pSent = std::make_shared<SentMessage>();
    pSent->hWnd = hWnd;
    pSent->uMsg = uMsg;
    pSent->wParam = wParam;
    pSent->lParam = lParam;
    pSent->pSender = pSelf;
    {
        std::lock_guard<std::mutex> lock(pWindow->pOwner->mutex);
        if (pWindow->pOwner->fDead) return 0;
        pWindow->pOwner->sent.push_back(pSent);
        pWindow->pOwner->Signal();
    }
    std::unique_lock<std::mutex> lock(pSelf->mutex);
    while (!pSent->fDone) {
        if (!DeliverFirstSent(*pSelf, lock)) pSelf->Wait(lock);
    }
    return pSent->lResult;
}

// ---------------------------------------------------------------------------
// Console message box
// ---------------------------------------------------------------------------

// Reads one line from standard input without its line end; false at the end
// of input when nothing was read.
bool ReadAnswerLine(std::string* pLine) {
    pLine->clear();
    char szPiece[256];
    bool fAny = false;
    while (fgets(szPiece, sizeof(szPiece), stdin) != nullptr) {
        fAny = true;
        *pLine += szPiece;
        if (!pLine->empty() && pLine->back() == '\n') break;
    }
    while (!pLine->empty() && (pLine->back() == '\n' || pLine->back() == '\r')) pLine->pop_back();
    return fAny;
}

std::string TrimmedLower(const std::string& s) {
    size_t iBegin = s.find_first_not_of(" \t");
    if (iBegin == std::string::npos) return std::string();
    size_t iEnd = s.find_last_not_of(" \t");
    std::string out = s.substr(iBegin, iEnd - iBegin + 1);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

}  // namespace

// ---------------------------------------------------------------------------
// Host windows
// ---------------------------------------------------------------------------
namespace port_linux {

HWND CreateHostWindow(WNDPROC pfnWndProc, void* pUserData) {
    if (pfnWndProc == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    auto pWindow = std::make_shared<Window>(Window{pfnWndProc, pUserData, CurrentQueue()});
    WindowTable& table = TheWindows();
    std::lock_guard<std::mutex> lock(table.mutex);
    const uintptr_t u = table.uNext++;
    table.windows.emplace(u, std::move(pWindow));
    return reinterpret_cast<HWND>(u);
}

BOOL DestroyHostWindow(HWND hWnd) {
    std::shared_ptr<Window> pWindow = FindWindow(hWnd);
    if (!pWindow) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (pWindow->pOwner != t_queue.pQueue) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    pWindow->pfnWndProc(hWnd, WM_DESTROY, 0, 0);
    {
        WindowTable& table = TheWindows();
        std::lock_guard<std::mutex> lock(table.mutex);
        table.windows.erase(WindowNumber(hWnd));
    }
    DropQueuedFor(pWindow->pOwner, hWnd);
    return TRUE;
}

bool IsHostWindow(HWND hWnd) { return FindWindow(hWnd) != nullptr; }

bool IsOwnWindowNumber(HWND hWnd) { return WindowNumber(hWnd) >= FIRST_WINDOW; }

void SetThreadEventSource(const ThreadEventSource& source) { CurrentQueue()->source = source; }

int ThreadWakeFd() { return CurrentQueue()->fdWake; }

void DeliverSentMessages() {
    const std::shared_ptr<ThreadQueue>& pQueue = CurrentQueue();
    std::unique_lock<std::mutex> lock(pQueue->mutex);
    while (DeliverFirstSent(*pQueue, lock)) {
    }
    uint64_t count;
    ssize_t n = read(pQueue->fdWake, &count, sizeof(count));
    (void)n;
}

void* GetHostWindowData(HWND hWnd) {
    WindowTable& table = TheWindows();
    std::lock_guard<std::mutex> lock(table.mutex);
    auto it = table.windows.find(WindowNumber(hWnd));
    return it == table.windows.end() ? nullptr : it->second->pUserData;
}

bool SetHostWindowData(HWND hWnd, void* pUserData) {
    WindowTable& table = TheWindows();
    std::lock_guard<std::mutex> lock(table.mutex);
    auto it = table.windows.find(WindowNumber(hWnd));
    if (it == table.windows.end()) return false;
    it->second->pUserData = pUserData;
    return true;
}

int ConsoleMessageBox(LPCWSTR pszText, LPCWSTR pszCaption, UINT uType) {
    const UINT uButtons = uType & 0x0F;
    if (uButtons != MB_OK && uButtons != MB_OKCANCEL) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return 0;
    }
    std::u16string box = u"\n[";
    box += pszCaption ? pszCaption : u"Error";
    box += u"]\n";
    if (pszText) box += pszText;
    if (box.back() != u'\n') box += u'\n';
    WriteConsoleText(box.data(), box.size());
    const std::u16string prompt = uButtons == MB_OK ? u"Press <enter> for OK: " : u"Type OK or CANCEL: ";
    for (;;) {
        WriteConsoleText(prompt.data(), prompt.size());
        std::string line;
        if (!ReadAnswerLine(&line)) {
            // No answer can come any more: the box closes as its safe choice.
            return uButtons == MB_OK ? IDOK : IDCANCEL;
        }
        const std::string answer = TrimmedLower(line);
        // A box with OK alone takes any line. Where Cancel is offered, only
        // the word OK confirms: a stray Enter must not format a disk.
        if (uButtons == MB_OK || answer == "ok") return IDOK;
        if (answer == "cancel" || answer == "c") return IDCANCEL;
    }
}

}  // namespace port_linux

// ---------------------------------------------------------------------------
// The window functions of ce.h
// ---------------------------------------------------------------------------

LRESULT SendMessageW(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam) {
    if (hWnd == nullptr) return 0;
    std::shared_ptr<Window> pWindow = FindWindow(hWnd);
    if (!pWindow) {
        if (IsRetiredWindow(hWnd) || port_linux::IsOwnWindowNumber(hWnd)) return 0;  // one of ours, destroyed
        return port_linux::SendToController(hWnd, uMsg, wParam, lParam);
    }
    if (pWindow->pOwner == t_queue.pQueue) return pWindow->pfnWndProc(hWnd, uMsg, wParam, lParam);
    return SendAcrossThreads(pWindow, hWnd, uMsg, wParam, lParam);
}

BOOL PostMessageW(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam) {
    std::shared_ptr<ThreadQueue> pQueue;
    if (hWnd == nullptr) {
        pQueue = CurrentQueue();  // a message for the calling thread itself
    } else if (std::shared_ptr<Window> pWindow = FindWindow(hWnd)) {
        pQueue = pWindow->pOwner;
    } else {
        // A controlling program's window takes requests with answers only.
        SetLastError(IsRetiredWindow(hWnd) ? ERROR_INVALID_HANDLE : ERROR_NOT_SUPPORTED);
        return FALSE;
    }
    MSG msg{};
    msg.hwnd = hWnd;
    msg.message = uMsg;
    msg.wParam = wParam;
    msg.lParam = lParam;
    msg.time = GetTickCount();
    std::lock_guard<std::mutex> lock(pQueue->mutex);
    if (pQueue->fDead) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    pQueue->posted.push_back(msg);
    pQueue->Signal();
    return TRUE;
}

void PostQuitMessage(int nExitCode) {
    const std::shared_ptr<ThreadQueue>& pQueue = CurrentQueue();
    std::lock_guard<std::mutex> lock(pQueue->mutex);
    pQueue->fQuit = true;
    pQueue->nQuitCode = nExitCode;
    pQueue->Signal();
}

BOOL GetMessageW(MSG* pMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax) {
    if (pMsg == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return -1;
    }
    if (hWnd != nullptr && !port_linux::IsHostWindow(hWnd)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return -1;
    }
    const bool fAnyMessage = wMsgFilterMin == 0 && wMsgFilterMax == 0;
    auto matches = [&](const MSG& msg) {
        if (hWnd != nullptr && msg.hwnd != hWnd) return false;
        return fAnyMessage || (msg.message >= wMsgFilterMin && msg.message <= wMsgFilterMax);
    };
    const std::shared_ptr<ThreadQueue>& pQueue = CurrentQueue();
    std::unique_lock<std::mutex> lock(pQueue->mutex);
    for (;;) {
        // Sent messages are handled first, inside this call.
        if (DeliverFirstSent(*pQueue, lock)) continue;
        for (auto it = pQueue->posted.begin(); it != pQueue->posted.end(); ++it) {
            if (it->message == WM_QUIT || matches(*it)) {
                *pMsg = *it;
                pQueue->posted.erase(it);
                return pMsg->message == WM_QUIT ? 0 : 1;
            }
        }
        if (pQueue->fQuit) {
            pQueue->fQuit = false;
            *pMsg = MSG{};
            pMsg->message = WM_QUIT;
            pMsg->wParam = static_cast<WPARAM>(pQueue->nQuitCode);
            pMsg->time = GetTickCount();
            return 0;
        }
        pQueue->Wait(lock);
    }
}

BOOL TranslateMessage(const MSG*) { return FALSE; }  // no keyboard messages to translate

LRESULT DispatchMessageW(const MSG* pMsg) {
    if (pMsg == nullptr || pMsg->hwnd == nullptr) return 0;
    std::shared_ptr<Window> pWindow = FindWindow(pMsg->hwnd);
    if (!pWindow || pWindow->pOwner != t_queue.pQueue) return 0;
    return pWindow->pfnWndProc(pMsg->hwnd, pMsg->message, pMsg->wParam, pMsg->lParam);
}

BOOL IsWindow(HWND hWnd) {
    if (hWnd == nullptr) return FALSE;
    if (port_linux::IsHostWindow(hWnd)) return TRUE;
    if (port_linux::IsOwnWindowNumber(hWnd)) return FALSE;
    return port_linux::IsControllerWindow(hWnd) ? TRUE : FALSE;
}
