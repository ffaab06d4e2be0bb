/*
 * Starts a throwaway X server and inspects windows on it by running command-line X tools and
 * parsing their text or pixel output. The constructor and Kill manage the server process; the free
 * functions share no state with it and take the display string on every call. Nearly all of them
 * build a shell command, pass it through XCommand and parse its standard output. A tool's failure
 * therefore usually shows up as an empty list, a default struct or an empty string, not as an
 * error.
 */
#include "tests/support/xserver.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <thread>

#include "tests/support/process.h"

namespace testsupport {

PrivateXServer::PrivateXServer(int cx, int cy) {
    int fds[2];
    if (pipe(fds) != 0) {
        ADD_FAILURE() << "pipe";
        return;
    }
    // Both strings are built before the fork, because a child forked from a threaded process may
    // only make async-signal-safe calls until exec, and allocating memory is not one.
    const std::string strScreen = std::to_string(cx) + "x" + std::to_string(cy) + "x24";
    const std::string strFd = std::to_string(fds[1]);
    pid_t pid = fork();
    if (pid == 0) {
        // Its own process group keeps terminal signals such as Ctrl-C, sent to the test's group,
        // from reaching the server.
        setpgid(0, 0);
        close(fds[0]);
        const int fdNull = open("/dev/null", O_RDWR);
        if (fdNull >= 0) {
            dup2(fdNull, 0);
            dup2(fdNull, 1);
            dup2(fdNull, 2);
        }
        execlp("Xvfb", "Xvfb", "-displayfd", strFd.c_str(), "-screen", "0", strScreen.c_str(), "-nolisten", "tcp",
               "-noreset", static_cast<char*>(nullptr));
        // _exit skips the atexit handlers and stdio buffers inherited from the test process. It
        // also closes the child's write end, so a missing Xvfb is noticed at once.
        _exit(127);
    }
    // The parent must drop its own write end, or read would never report end of file when the
    // child dies early and the loop would run to its deadline.
    close(fds[1]);
    if (pid < 0) {
        close(fds[0]);
        ADD_FAILURE() << "fork";
        return;
    }
    m_pid = pid;
    std::string strNumber;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        struct pollfd p = {fds[0], POLLIN, 0};
        // Waiting in 100 ms slices lets the loop recheck the deadline while the server is silent;
        // a timeout or an interrupted poll just goes round again.
        if (poll(&p, 1, 100) <= 0) continue;
        char c;
        const ssize_t n = read(fds[0], &c, 1);
        // The server writes its number as digits and a newline, so "99\n" gives the display ":99".
        // End of file before any digit leaves strNumber empty, which is reported as a failed start
        // below.
        if (n <= 0 || c == '\n') break;
        strNumber.push_back(c);
    }
    close(fds[0]);
    if (strNumber.empty()) {
        ADD_FAILURE() << "Xvfb did not start (is it installed? tools/setup installs it)";
        Kill();
        return;
    }
    m_strDisplay = ":" + strNumber;
}

PrivateXServer::~PrivateXServer() { Kill(); }

void PrivateXServer::Kill() {
    // This guard makes a second call, such as the destructor's after an explicit Kill, do nothing.
    // It also keeps -1 away from kill(), where it would mean every process the user may signal.
    if (m_pid <= 0) return;
    kill(m_pid, SIGTERM);
    int nStatus;
    // Allows about 2 s (100 tries of 20 ms) for a normal exit before SIGKILL. Each waitpid also
    // reaps the child, so no zombie is left.
    for (int i = 0; i < 100; ++i) {
        if (waitpid(m_pid, &nStatus, WNOHANG) == m_pid) {
            m_pid = -1;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    kill(m_pid, SIGKILL);
    waitpid(m_pid, &nStatus, 0);
    m_pid = -1;
}

// pnExit may be null. For a pipeline the exit code is that of the last command, as sh reports it.
std::string XCommand(const std::string& strDisplay, const std::string& strCommand, int* pnExit) {
    ProcessOptions options;
    options.env["DISPLAY"] = strDisplay;
    options.nTimeoutSeconds = 30;
    ProcessResult r = RunProcess({"/bin/sh", "-c", strCommand}, options);
    if (pnExit) *pnExit = r.nExitCode;
    return r.strStdout;
}

namespace {

std::string Hex(unsigned long ul) {
    char sz[32];
    snprintf(sz, sizeof(sz), "0x%lx", ul);
    return sz;
}

// Wraps s as one shell word. A single quote cannot be escaped inside single quotes, so it closes
// the string, adds an escaped quote and reopens: it's becomes 'it'\''s'.
std::string Quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

}  // namespace

// xdotool takes a regular expression, so special characters are escaped and the pattern is
// anchored at both ends: "a.b" becomes ^a\.b$. No match prints nothing, which gives an empty list.
std::vector<unsigned long> FindWindowsNamed(const std::string& strDisplay, const std::string& strName) {
    std::string strPattern = "^";
    for (char c : strName) {
        if (std::string("\\^$.|?*+()[]{}").find(c) != std::string::npos) strPattern += '\\';
        strPattern += c;
    }
    strPattern += "$";
    std::istringstream in(XCommand(strDisplay, "xdotool search --name " + Quote(strPattern) + " 2>/dev/null"));
    std::vector<unsigned long> ids;
    unsigned long ul;
    while (in >> ul) ids.push_back(ul);
    return ids;
}

unsigned long WaitForWindowNamed(const std::string& strDisplay, const std::string& strName, int nMs) {
    unsigned long ulFound = 0;
    WaitUntil(
        [&] {
            std::vector<unsigned long> ids = FindWindowsNamed(strDisplay, strName);
            for (unsigned long ul : ids) {
                // A window can be found by name before it is mapped, so the wait goes on until one
                // match is viewable.
                if (WindowInfo(strDisplay, ul).fViewable) {
                    ulFound = ul;
                    return true;
                }
            }
            return false;
        },
        nMs);
    return ulFound;
}

XWindowInfo WindowInfo(const std::string& strDisplay, unsigned long ulWindow) {
    XWindowInfo info;
    int nExit = 0;
    std::istringstream in(XCommand(strDisplay, "xwininfo -id " + Hex(ulWindow) + " 2>/dev/null", &nExit));
    std::string line;
    while (std::getline(in, line)) {
        // Leaves *pn untouched when the key is not on this line, so each line can be tried against
        // every key. The match is case-sensitive, which keeps "Border width:" from being taken for
        // "Width:".
        auto value = [&](const char* pszKey, int* pn) {
            const size_t i = line.find(pszKey);
            if (i != std::string::npos) *pn = atoi(line.c_str() + i + strlen(pszKey));
        };
        value("Absolute upper-left X:", &info.x);
        value("Absolute upper-left Y:", &info.y);
        value("Width:", &info.cx);
        value("Height:", &info.cy);
        if (line.find("Map State: IsViewable") != std::string::npos) info.fViewable = true;
        if (line.find("Window id:") != std::string::npos) info.fFound = true;
    }
    return info;
}

namespace {

// The root and parent ids come before the "3 children:" header and must not be collected, so ids
// count only after it. "0 children." has no colon and yields an empty list.
std::vector<unsigned long> ParseChildren(const std::string& strOut) {
    std::vector<unsigned long> ids;
    std::istringstream in(strOut);
    std::string line;
    bool fChildren = false;
    while (std::getline(in, line)) {
        if (line.find(" child") != std::string::npos && line.find(':') != std::string::npos) {
            fChildren = true;
            continue;
        }
        if (!fChildren) continue;
        const size_t i = line.find("0x");
        if (i != std::string::npos) ids.push_back(strtoul(line.c_str() + i, nullptr, 16));
    }
    return ids;
}

}  // namespace

std::vector<unsigned long> ChildWindows(const std::string& strDisplay, unsigned long ulWindow) {
    std::vector<unsigned long> ids =
        ParseChildren(XCommand(strDisplay, "xwininfo -children -id " + Hex(ulWindow) + " 2>/dev/null"));
    return std::vector<unsigned long>(ids.rbegin(), ids.rend());  // bottom (first made) first
}

std::vector<unsigned long> StackTopFirst(const std::string& strDisplay) {
    return ParseChildren(XCommand(strDisplay, "xwininfo -root -children 2>/dev/null"));
}

std::string WindowProperty(const std::string& strDisplay, unsigned long ulWindow, const std::string& strProperty) {
    return XCommand(strDisplay, "xprop -id " + Hex(ulWindow) + " " + strProperty + " 2>/dev/null");
}

std::string WindowTextProperty(const std::string& strDisplay, unsigned long ulWindow, const std::string& strProperty) {
    const std::string line = WindowProperty(strDisplay, ulWindow, strProperty);
    const size_t iOpen = line.find('"');
    const size_t iClose = line.rfind('"');
    // One test covers both a missing property and a lone quotation mark, where iOpen equals
    // iClose.
    if (iOpen == std::string::npos || iClose <= iOpen) return "";
    std::string out;
    for (size_t i = iOpen + 1; i < iClose; ++i) {
        if (line[i] != '\\' || i + 1 >= iClose) {
            out += line[i];
            continue;
        }
        const char c = line[++i];
        if (c >= '0' && c <= '7') {  // \ooo
            // Up to three octal digits make one byte: \303 is 3*64 + 0*8 + 3 = 195, the first byte
            // of a UTF-8 "é". The loop stops one past the last digit, so i steps back for the for
            // loop's own increment.
            int n = 0, k = 0;
            while (k < 3 && i < iClose && line[i] >= '0' && line[i] <= '7') n = n * 8 + (line[i++] - '0'), ++k;
            --i;
            out += static_cast<char>(n);
        } else if (c == 'n') {
            out += '\n';
        } else if (c == 'r') {
            out += '\r';
        } else if (c == 't') {
            out += '\t';
        } else {
            out += c;
        }
    }
    return out;
}

Pixels WindowPixels(const std::string& strDisplay, unsigned long ulWindow) {
    Pixels pixels;
    const XWindowInfo info = WindowInfo(strDisplay, ulWindow);
    if (!info.fFound || info.cx <= 0 || info.cy <= 0) return pixels;
    const std::string strRgb =
        XCommand(strDisplay, "xwd -silent -id " + Hex(ulWindow) + " | convert xwd:- -depth 8 rgb:- 2>/dev/null");
    // Three bytes per pixel, so a 100 x 20 window must give exactly 6000. Any other size means a
    // failed or partial capture, and the result stays empty with cx 0.
    if (strRgb.size() != static_cast<size_t>(info.cx) * info.cy * 3) return pixels;
    pixels.cx = info.cx;
    pixels.cy = info.cy;
    pixels.rgb.assign(strRgb.begin(), strRgb.end());
    return pixels;
}

bool SaveWindowPng(const std::string& strDisplay, unsigned long ulWindow, const std::string& strPath) {
    int nExit = 0;
    const std::string strSource = ulWindow ? "-id " + Hex(ulWindow) : std::string("-root");
    XCommand(strDisplay, "xwd -silent " + strSource + " | convert xwd:- png:" + Quote(strPath), &nExit);
    return nExit == 0;
}

// The condition is tested before the clock, so it runs at least once even with nMs 0, and a change
// during the last sleep still counts. A slow fnDone can overrun nMs.
bool WaitUntil(const std::function<bool()>& fnDone, int nMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(nMs);
    for (;;) {
        if (fnDone()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

double ProgressBarFill(const std::string& strDisplay, unsigned long ulBar) {
    constexpr uint32_t BAR_COLOUR = 0x000080;
    Pixels p = WindowPixels(strDisplay, ulBar);
    // The outermost column on each side is left out, so at least 3 columns are needed; this also
    // catches the empty result of a failed capture. With a width of 102 and 50 matching columns
    // the share is 50 / 100 = 0.5.
    if (p.cx < 3) return -1;
    int nFilled = 0;
    for (int x = 1; x < p.cx - 1; ++x) nFilled += p.At(x, p.cy / 2) == BAR_COLOUR;
    return static_cast<double>(nFilled) / (p.cx - 2);
}

}  // namespace testsupport
