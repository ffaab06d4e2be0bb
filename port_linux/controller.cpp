// The controlling program's window (controller.h). A request is
//   u32 message, u32 wParam, u32 n, n x u16 text (UTF-16LE, no terminator)
// all little-endian, n being 0 for messages without a text in lParam; the
// answer is an i32.

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "ondisk/le.h"
#include "port_common/device_options.h"
#include "port_linux/controller.h"
#include "port_linux/port_internal.h"
#include "port_linux/test_controls.h"
#include "workstation/text.h"

namespace port_linux {

namespace {

// Window messages that carry a wide string in lParam: the controller
// receives that text with the request.
constexpr UINT WM_TEXT_STATUS = WM_USER + 101;
constexpr UINT WM_TEXT_MESSAGE = WM_USER + 102;

struct Controller {
    bool fSocket = false;
    bool fWriteOnly = false;  // the write end of a pipe: requests only, no answers
    bool fGone = false;
};

// PLXCE_CONTROLLER_TIMEOUT_MS=N, a test control: a controller counts as gone
// after N ms instead of CONTROLLER_TIMEOUT_MS. It can only shorten the
// bound; any other value keeps it.
int TimeoutFromEnvironment() {
    uint64_t ullMs = 0;
    if (port_common::ParseDecimal(GetEnvString("PLXCE_CONTROLLER_TIMEOUT_MS"), CONTROLLER_TIMEOUT_MS, &ullMs) &&
        ullMs > 0) {
        return static_cast<int>(ullMs);
    }
    return CONTROLLER_TIMEOUT_MS;
}

struct ControllerTable {
    std::mutex mutex;  // guards the table and serialises each request/answer pair
    bool fResolved = false;
    int nTimeoutMs = TimeoutFromEnvironment();
    std::map<int, Controller> controllers;
};

ControllerTable& Table() {
    static ControllerTable* pTable = new ControllerTable;  // used until the process ends
    return *pTable;
}

void Trace(const std::string& strLine) {
    const std::u16string text = ws::Utf8ToUtf16("plxce host: " + strLine + "\n");
    OutputDebugStringW(text.c_str());
}

void Consider(int fd, ControllerTable& table) {
    if (fd <= STDERR_FILENO) return;  // the standard streams are the console
    struct stat st;
    if (fstat(fd, &st) != 0) return;
    if (!S_ISSOCK(st.st_mode) && !S_ISFIFO(st.st_mode)) return;
    const int nStatus = fcntl(fd, F_GETFL);
    if (nStatus < 0) return;
    Controller c;
    c.fSocket = S_ISSOCK(st.st_mode);
    c.fWriteOnly = (nStatus & O_ACCMODE) == O_WRONLY;
    fcntl(fd, F_SETFD, FD_CLOEXEC);
    table.controllers[fd] = c;
}

using Clock = std::chrono::steady_clock;

int MsLeft(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(left);
}

enum class IoResult { Done, Failed, TimedOut };

// Waits until fd is ready for events (POLLIN or POLLOUT) or the deadline.
IoResult WaitReady(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        struct pollfd p = {fd, events, 0};
        const int n = poll(&p, 1, MsLeft(deadline));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return IoResult::Failed;
        if (n == 0) return IoResult::TimedOut;
        if (p.revents & events) return IoResult::Done;
        return IoResult::Failed;  // POLLERR, POLLHUP or POLLNVAL without the readiness asked for
    }
}

IoResult WriteRequest(int fd, const Controller& c, const std::vector<uint8_t>& bytes, Clock::time_point deadline) {
    size_t cbDone = 0;
    while (cbDone < bytes.size()) {
        IoResult ready = WaitReady(fd, POLLOUT, deadline);
        if (ready != IoResult::Done) return ready;
        ssize_t n;
        if (c.fSocket) {
            n = send(fd, bytes.data() + cbDone, bytes.size() - cbDone, MSG_NOSIGNAL | MSG_DONTWAIT);
        } else {
            // At most PIPE_BUF bytes once the pipe has room: such a write
            // never blocks. SIGPIPE is ignored while it runs, so a reader that
            // went away gives EPIPE instead of ending the tool.
            const size_t cb = bytes.size() - cbDone < PIPE_BUF ? bytes.size() - cbDone : PIPE_BUF;
            struct sigaction ignore {};
            struct sigaction previous {};
            ignore.sa_handler = SIG_IGN;
            sigemptyset(&ignore.sa_mask);
            const bool fChanged = sigaction(SIGPIPE, &ignore, &previous) == 0;
            n = write(fd, bytes.data() + cbDone, cb);
            const int nErr = errno;
            if (fChanged) sigaction(SIGPIPE, &previous, nullptr);
            errno = nErr;
        }
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        if (n <= 0) return IoResult::Failed;
        cbDone += static_cast<size_t>(n);
    }
    return IoResult::Done;
}

IoResult ReadAnswer(int fd, const Controller& c, uint8_t* pb, size_t cb, Clock::time_point deadline) {
    size_t cbDone = 0;
    while (cbDone < cb) {
        IoResult ready = WaitReady(fd, POLLIN, deadline);
        if (ready != IoResult::Done) return ready;
        ssize_t n = c.fSocket ? recv(fd, pb + cbDone, cb - cbDone, MSG_DONTWAIT) : read(fd, pb + cbDone, cb - cbDone);
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        if (n <= 0) return IoResult::Failed;  // an error, or the controller closed its end
        cbDone += static_cast<size_t>(n);
    }
    return IoResult::Done;
}

void PutLe32(std::vector<uint8_t>& bytes, uint32_t v) {
    uint8_t rgb[4];
    LePut32(rgb, 0, v);
    bytes.insert(bytes.end(), rgb, rgb + sizeof(rgb));
}

void Scan(ControllerTable& table) {
    DIR* pDir = opendir("/proc/self/fd");
    if (pDir != nullptr) {
        const int fdDir = dirfd(pDir);
        std::vector<int> fds;
        while (struct dirent* pEntry = readdir(pDir)) {
            char* pEnd = nullptr;
            const long n = strtol(pEntry->d_name, &pEnd, 10);
            if (pEnd != pEntry->d_name && *pEnd == 0 && n != fdDir && n >= 0 && n <= INT_MAX) {
                fds.push_back(static_cast<int>(n));
            }
        }
        closedir(pDir);
        for (int fd : fds) Consider(fd, table);
        return;
    }
    for (int fd = STDERR_FILENO + 1; fd < 1024; ++fd) Consider(fd, table);
}

}  // namespace

void ResolveControllers() {
    ControllerTable& table = Table();
    std::lock_guard<std::mutex> lock(table.mutex);
    if (table.fResolved) return;
    table.fResolved = true;
    Scan(table);
}

void RescanControllers() {
    ControllerTable& table = Table();
    std::lock_guard<std::mutex> lock(table.mutex);
    table.fResolved = true;
    table.controllers.clear();
    Scan(table);
}

void SetControllerTimeoutMs(int nMs) {
    ControllerTable& table = Table();
    std::lock_guard<std::mutex> lock(table.mutex);
    table.nTimeoutMs = nMs;
}

bool IsControllerWindow(HWND hWnd) {
    const uintptr_t u = reinterpret_cast<uintptr_t>(hWnd);
    if (u > static_cast<uintptr_t>(INT_MAX)) return false;
    ControllerTable& table = Table();
    std::lock_guard<std::mutex> lock(table.mutex);
    auto it = table.controllers.find(static_cast<int>(u));
    return it != table.controllers.end() && !it->second.fGone;
}

LRESULT SendToController(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam) {
    const uintptr_t u = reinterpret_cast<uintptr_t>(hWnd);
    if (u > static_cast<uintptr_t>(INT_MAX)) return 0;
    const int fd = static_cast<int>(u);
    const bool fText = uMsg == WM_SETTEXT || uMsg == WM_TEXT_STATUS || uMsg == WM_TEXT_MESSAGE;
    LPCWSTR pszText = fText ? reinterpret_cast<LPCWSTR>(lParam) : nullptr;
    const size_t cchText = pszText ? wcslen(pszText) : 0;
    if (cchText > 0xFFFFFFFFu) return 0;

    std::vector<uint8_t> request;
    request.reserve(12 + 2 * cchText);
    PutLe32(request, uMsg);
    PutLe32(request, static_cast<uint32_t>(wParam));
    PutLe32(request, static_cast<uint32_t>(cchText));
    for (size_t i = 0; i < cchText; ++i) {
        uint8_t rgb[2];
        LePut16(rgb, 0, static_cast<uint16_t>(pszText[i]));
        request.insert(request.end(), rgb, rgb + sizeof(rgb));
    }

    ControllerTable& table = Table();
    std::lock_guard<std::mutex> lock(table.mutex);
    auto it = table.controllers.find(fd);
    if (it == table.controllers.end() || it->second.fGone) return 0;
    Controller& c = it->second;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(table.nTimeoutMs);
    IoResult result = WriteRequest(fd, c, request, deadline);
    uint8_t rgbAnswer[4] = {};
    if (result == IoResult::Done && !c.fWriteOnly) result = ReadAnswer(fd, c, rgbAnswer, sizeof(rgbAnswer), deadline);
    if (result != IoResult::Done) {
        c.fGone = true;
        const std::string strWhy = result == IoResult::TimedOut
                                       ? " did not answer within " + std::to_string(table.nTimeoutMs) + " ms"
                                       : " went away";
        Trace("controller on descriptor " + std::to_string(fd) + strWhy + "; it counts as gone");
        return 0;
    }
    if (c.fWriteOnly) return 0;
    return static_cast<LRESULT>(static_cast<int32_t>(LeGet32(rgbAnswer, 0)));
}

}  // namespace port_linux
