// A private X server for one test (Xvfb, display number chosen by the server
// through -displayfd) and the peer tools that judge the tool's windows:
// xdotool, xwininfo, xprop, xwd with ImageMagick's convert for pixels.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace testsupport {

class PrivateXServer {
  public:
    // Starts Xvfb with one screen of cx x cy pixels at 24 bits; fails the
    // test (ADD_FAILURE) when it does not come up within 10 s.
    explicit PrivateXServer(int cx = 1024, int cy = 768);
    ~PrivateXServer();  // ends the server (its process, by id)
    PrivateXServer(const PrivateXServer&) = delete;
    PrivateXServer& operator=(const PrivateXServer&) = delete;
    bool Ok() const { return !m_strDisplay.empty(); }
    const std::string& Display() const { return m_strDisplay; }  // ":N"
    // Ends the server now (a display that dies under the tool).
    void Kill();

  private:
    pid_t m_pid = -1;
    std::string m_strDisplay;
};

// Runs a shell command with DISPLAY set; returns its standard output.
std::string XCommand(const std::string& strDisplay, const std::string& strCommand, int* pnExit = nullptr);

// Top-level windows whose name is exactly strName (xdotool search).
std::vector<unsigned long> FindWindowsNamed(const std::string& strDisplay, const std::string& strName);
// Waits up to nMs for exactly one such window; 0 when none came.
unsigned long WaitForWindowNamed(const std::string& strDisplay, const std::string& strName, int nMs = 10000);

struct XWindowInfo {
    int x = 0, y = 0;    // absolute position of the window's upper-left corner
    int cx = 0, cy = 0;  // size
    bool fViewable = false;
    bool fFound = false;
};
XWindowInfo WindowInfo(const std::string& strDisplay, unsigned long ulWindow);  // xwininfo -id

// The children of a window in creation order (xwininfo -children lists them
// top first; controls do not overlap, so only their set matters).
std::vector<unsigned long> ChildWindows(const std::string& strDisplay, unsigned long ulWindow);
// The root's children from the top of the stack down (xwininfo -root -children).
std::vector<unsigned long> StackTopFirst(const std::string& strDisplay);
// A UTF-8 or STRING property of a window as xprop shows it: the value between
// the quotation marks, xprop's escapes undone ("" when absent).
std::string WindowTextProperty(const std::string& strDisplay, unsigned long ulWindow, const std::string& strProperty);
// The raw xprop line of a property (for atoms and windows).
std::string WindowProperty(const std::string& strDisplay, unsigned long ulWindow, const std::string& strProperty);

// The pixels of a mapped window (xwd, converted by ImageMagick), RGB rows.
struct Pixels {
    int cx = 0, cy = 0;
    std::vector<uint8_t> rgb;
    uint32_t At(int x, int y) const {
        const size_t i = (static_cast<size_t>(y) * cx + x) * 3;
        return (rgb[i] << 16) | (rgb[i + 1] << 8) | rgb[i + 2];
    }
};
Pixels WindowPixels(const std::string& strDisplay, unsigned long ulWindow);
// The filled share (0 to 1) of a progress bar window's inside, read from
// its middle row; -1 when the window cannot be read.
double ProgressBarFill(const std::string& strDisplay, unsigned long ulBar);
// Saves a window (or the root with ulWindow 0) as a PNG file.
bool SaveWindowPng(const std::string& strDisplay, unsigned long ulWindow, const std::string& strPath);

// Polls fnDone every 20 ms for up to nMs; true once it held.
bool WaitUntil(const std::function<bool()>& fnDone, int nMs);

}  // namespace testsupport
