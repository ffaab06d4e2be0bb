// The host's link to an X11 display: one connection per thread that owns
// windows (the progress dialog's thread, the thread showing a message box),
// to the display named by DISPLAY. Xlib is used directly, with Xft for text
// (both loaded at the first need: x11_functions.h), so that the platform
// layer's own message queues stay the only loop: a
// thread waiting in GetMessageW (or in a message box) waits on its
// connection's descriptor and its queue's wake-up descriptor together.
// Only port_linux/ and its tests include this header.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <unordered_map>

#include "platform/ce.h"
#include "port_linux/x11_functions.h"

namespace port_linux {

struct XLink;

// Receives the X events of one window of a link, in the link's thread.
class XEventSink {
  public:
    virtual ~XEventSink() = default;
    virtual void OnXEvent(XLink& link, const XEvent& event) = 0;
};

struct XLink {
    Display* pDisplay = nullptr;
    int nScreen = 0;
    ::Window xRoot = 0;
    int cxScreen = 0, cyScreen = 0;
    // The font that stands for the unit's "System" 8 point: DejaVu Sans at
    // 11 pixels (8 points at 96 dots per inch), through fontconfig.
    XftFont* pFont = nullptr;
    int nAscent = 0, nLineHeight = 0;
    // Dialog base units of that font: the average width of the 52 Latin
    // letters, rounded, and the line height. A dialog unit is a quarter of
    // the first horizontally and an eighth of the second vertically.
    int nBaseUnitX = 0, nBaseUnitY = 0;
    Atom atomProtocols = 0, atomDeleteWindow = 0, atomNetWmName = 0, atomUtf8 = 0, atomNetWmState = 0,
         atomNetWmStateAbove = 0, atomNetWmStateModal = 0, atomWindowType = 0, atomWindowTypeDialog = 0,
         atomMotifHints = 0, atomNetWmPid = 0;
    std::unordered_map<::Window, XEventSink*> sinks;      // used only by the link's thread
    std::unordered_map<unsigned, unsigned long> colours;  // pixel values by RGB, under XLock
    std::atomic<bool> fDead{false};                       // the connection broke: nothing is drawn any more
};

// Every Xlib and Xft call of the process is made with this lock held (Xft
// and fontconfig keep process-wide caches); blocking waits are made without it.
std::recursive_mutex& XLock();

// The calling thread's link, opened on first use. nullptr with *pdwError
// set when there is no usable display: ERROR_NOT_SUPPORTED when DISPLAY is
// unset or empty, ERROR_NOT_READY when it names no reachable server (or the
// font cannot be had, or the X11 libraries or one of their functions cannot
// be loaded: one line on the debug output, else on standard error, names
// which and why), ERROR_TIMEOUT when another thread's attempt to open
// the display has not ended within a few seconds. After the first failed
// attempt in the process, every later call fails the same way at once.
XLink* ThreadXLink(DWORD* pdwError);
// True when the process's display is known to be unusable (a failed open),
// without trying to open it.
bool DisplayKnownUnusable();

// Handles every event queued or readable now on the link, handing each to
// the sink of its window. Call it without holding XLock.
void PumpXEvents(XLink* pLink);
// Flushes and waits until the server has handled every request so far.
void SyncLink(XLink* pLink);

// Text in the link's font.
int TextWidth(XLink* pLink, const std::u16string& strText);
void DrawText(XLink* pLink, XftDraw* pDraw, int x, int y, const std::u16string& strText, unsigned rgb);

// Pixel values of the colours the windows are drawn with.
unsigned long LinkColour(XLink* pLink, unsigned rgb);
constexpr unsigned RGB_FACE = 0xC0C0C0;       // dialog and button face
constexpr unsigned RGB_SHADOW = 0x808080;     // 3-D shadow
constexpr unsigned RGB_DARK = 0x000000;       // dark shadow, borders, text
constexpr unsigned RGB_LIGHT = 0xFFFFFF;      // 3-D highlight
constexpr unsigned RGB_HIGHLIGHT = 0x000080;  // progress bar fill

// Sets WM_NAME and _NET_WM_NAME of a window to a text (UTF-8).
void SetWindowName(XLink* pLink, ::Window xWindow, const std::u16string& strText);
// What every top-level window of the tool (a dialog, a message box) tells
// the window manager: its caption as the name, the class "plxce"/"Plxce",
// that it takes the close request (WM_DELETE_WINDOW), and the dialog window
// type. XLock is held.
void SetDialogWindowProperties(XLink* pLink, ::Window xWindow, const std::u16string& strCaption);
// Size hints of a window of fixed size cx x cy at the position (x, y) the
// program chose. XLock is held.
void SetFixedSizeHints(XLink* pLink, ::Window xWindow, int x, int y, int cx, int cy);
// WM hints: whether the window takes keyboard input; it starts in the
// normal state. XLock is held.
void SetInputHints(XLink* pLink, ::Window xWindow, bool fInput);
// n * nNum / nDen rounded to the nearest integer, halves away from zero:
// dialog units to pixels.
int MulDivRound(int n, int nNum, int nDen);
// Draws a 3-D edge of two pixels inside (x, y, cx, cy): sunken or raised.
void DrawEdge(XLink* pLink, ::Window xWindow, GC gc, int x, int y, int cx, int cy, bool fSunken);

// The tool's own top-level windows that stay above others without a window
// manager: a topmost window that is covered by a window of another client
// is raised again; message boxes are raised above the tool's other windows.
void RegisterTopLevel(::Window xWindow, bool fMessageBox);
void UnregisterTopLevel(::Window xWindow);
// Called on VisibilityNotify for a topmost top-level window of the link.
void KeepOnTop(XLink* pLink, ::Window xWindow, bool fMessageBox);

}  // namespace port_linux
