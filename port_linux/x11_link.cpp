// The X11 link (x11_link.h): the loading of the X11 libraries
// (x11_functions.h), per-thread connections, the font, colours, error
// handling that never ends the process, and the stacking of the tool's
// topmost windows.

#include "port_linux/x11_link.h"

#include <X11/Xatom.h>
#include <dlfcn.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <set>
#include <vector>

#include "port_linux/port_internal.h"
#include "workstation/text.h"

namespace port_linux {

namespace {

XFunctions g_functions;  // set once by LoadXFunctions

}  // namespace

const XFunctions& x11 = g_functions;

namespace {

// Looks up one function of a loaded library; false with the reason when it
// has no such symbol.
template <typename Function>
bool Resolve(void* pLibrary, int nLibrary, const char* pszName, Function* pfn, std::string* pReason) {
    dlerror();
    void* pSymbol = dlsym(pLibrary, pszName);
    if (pSymbol == nullptr) {
        const char* pszError = dlerror();
        *pReason = std::string(X_LIBRARY_SONAMES[nLibrary]) + " has no " + pszName + ": " +
                   (pszError ? pszError : "its address is null");
        return false;
    }
    *pfn = reinterpret_cast<Function>(pSymbol);
    return true;
}

// Loads each library by its soname and looks up its functions, in order;
// false with the reason at the first library or function that cannot be
// had. The table is set only when all of them are there. The libraries
// stay loaded until the process ends (also after a failure: nothing of
// theirs has run but their initialisers).
bool LoadXFunctions(std::string* pReason) {
    XFunctions loaded;
    for (int nLibrary = 0; nLibrary < X_LIBRARY_COUNT; ++nLibrary) {
        // Every reference of the library is bound now: one that cannot be
        // is a failure here, not the end of the process at its first call.
        void* pLibrary = dlopen(X_LIBRARY_SONAMES[nLibrary], RTLD_NOW | RTLD_LOCAL);
        if (pLibrary == nullptr) {
            const char* pszError = dlerror();
            *pReason = std::string("cannot load ") + X_LIBRARY_SONAMES[nLibrary] + ": " +
                       (pszError ? pszError : "unknown error");
            return false;
        }
#define HOST_X11_RESOLVE(library, name) \
    if (nLibrary == (library) && !Resolve(pLibrary, nLibrary, #name, &loaded.name, pReason)) return false;
        HOST_X11_FUNCTIONS(HOST_X11_RESOLVE)
#undef HOST_X11_RESOLVE
    }
    g_functions = loaded;
    return true;
}

// Whether the table is filled: loaded at the first call, which says on the
// debug output (else once on standard error) why it cannot be. XLock is
// held.
bool XFunctionsLoaded() {
    static const bool s_fLoaded = [] {
        std::string reason;
        if (LoadXFunctions(&reason)) return true;
        const std::u16string line = ws::Utf8ToUtf16("host: no windows: " + reason + "\n");
        OutputDebugStringW(line.c_str());
        if (!DebugOutputShown()) {
            fprintf(stderr, "plxce: no windows: %s\n", reason.c_str());
            fflush(stderr);
        }
        return false;
    }();
    return s_fLoaded;
}

constexpr int OPEN_WAIT_MS = 3000;  // how long a thread waits for another thread's open
const char szFontPattern[] = "DejaVu Sans:pixelsize=11";

enum class DisplayState { Untried, Opening, Usable, Failed };

// The process-wide outcome of opening the display, decided by the first
// attempt; everything here lives until the process ends.
struct DisplayGate {
    std::mutex mutex;
    std::condition_variable cv;
    DisplayState state = DisplayState::Untried;
    DWORD dwError = ERROR_SUCCESS;
    std::vector<XLink*> links;  // every link made, for the I/O error handler
    std::set<::Window> topLevels, boxes;
};

DisplayGate& Gate() {
    static DisplayGate* pGate = new DisplayGate;
    return *pGate;
}

struct LinkHolder {
    XLink* pLink = nullptr;  // never freed: the connection stays until the process ends
};
thread_local LinkHolder t_link;

// An X protocol error (a window of another client that went away, a
// property that cannot be set) is ignored: Xlib's default would end the
// process.
int IgnoreXError(Display*, XErrorEvent*) { return 0; }

XLink* LinkOf(Display* pDisplay) {
    DisplayGate& gate = Gate();
    std::lock_guard<std::mutex> lock(gate.mutex);
    for (XLink* pLink : gate.links) {
        if (pLink->pDisplay == pDisplay) return pLink;
    }
    return nullptr;
}

// The connection broke (the server went away): the link is marked dead and
// Xlib returns to its caller instead of ending the process.
int OnXIoError(Display* pDisplay) {
    if (XLink* pLink = LinkOf(pDisplay)) pLink->fDead = true;
    return 0;
}
void OnXIoErrorExit(Display* pDisplay, void*) {
    if (XLink* pLink = LinkOf(pDisplay)) pLink->fDead = true;
}

Atom Intern(Display* pDisplay, const char* pszName) { return x11.XInternAtom(pDisplay, pszName, False); }

// Opens a connection and everything a link needs. XLock is held.
XLink* OpenLink(DWORD* pdwError) {
    static std::once_flag s_once;
    // No XInitThreads: every Xlib call of the process is made under XLock,
    // and each connection is used by its own thread only.
    std::call_once(s_once, [] {
        x11.XSetErrorHandler(IgnoreXError);
        x11.XSetIOErrorHandler(OnXIoError);
    });
    Display* pDisplay = x11.XOpenDisplay(nullptr);
    if (pDisplay == nullptr) {
        *pdwError = ERROR_NOT_READY;
        return nullptr;
    }
    x11.XSetIOErrorExitHandler(pDisplay, OnXIoErrorExit, nullptr);
    auto pLink = std::make_unique<XLink>();
    pLink->pDisplay = pDisplay;
    pLink->nScreen = DefaultScreen(pDisplay);
    pLink->xRoot = RootWindow(pDisplay, pLink->nScreen);
    pLink->cxScreen = DisplayWidth(pDisplay, pLink->nScreen);
    pLink->cyScreen = DisplayHeight(pDisplay, pLink->nScreen);
    pLink->pFont = x11.XftFontOpenName(pDisplay, pLink->nScreen, szFontPattern);
    if (pLink->pFont == nullptr) {
        x11.XCloseDisplay(pDisplay);
        *pdwError = ERROR_NOT_READY;
        return nullptr;
    }
    pLink->nAscent = pLink->pFont->ascent;
    pLink->nLineHeight = pLink->pFont->ascent + pLink->pFont->descent;
    XGlyphInfo extents;
    static const char szLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    x11.XftTextExtentsUtf8(pDisplay, pLink->pFont, reinterpret_cast<const FcChar8*>(szLetters), 52, &extents);
    pLink->nBaseUnitX = (extents.xOff / 26 + 1) / 2;
    pLink->nBaseUnitY = pLink->nLineHeight;
    pLink->atomProtocols = Intern(pDisplay, "WM_PROTOCOLS");
    pLink->atomDeleteWindow = Intern(pDisplay, "WM_DELETE_WINDOW");
    pLink->atomNetWmName = Intern(pDisplay, "_NET_WM_NAME");
    pLink->atomUtf8 = Intern(pDisplay, "UTF8_STRING");
    pLink->atomNetWmState = Intern(pDisplay, "_NET_WM_STATE");
    pLink->atomNetWmStateAbove = Intern(pDisplay, "_NET_WM_STATE_ABOVE");
    pLink->atomNetWmStateModal = Intern(pDisplay, "_NET_WM_STATE_MODAL");
    pLink->atomWindowType = Intern(pDisplay, "_NET_WM_WINDOW_TYPE");
    pLink->atomWindowTypeDialog = Intern(pDisplay, "_NET_WM_WINDOW_TYPE_DIALOG");
    pLink->atomMotifHints = Intern(pDisplay, "_MOTIF_WM_HINTS");
    pLink->atomNetWmPid = Intern(pDisplay, "_NET_WM_PID");
    return pLink.release();
}

}  // namespace

std::recursive_mutex& XLock() {
    static std::recursive_mutex* pMutex = new std::recursive_mutex;
    return *pMutex;
}

bool DisplayKnownUnusable() {
    DisplayGate& gate = Gate();
    std::lock_guard<std::mutex> lock(gate.mutex);
    return gate.state == DisplayState::Failed;
}

XLink* ThreadXLink(DWORD* pdwError) {
    DWORD dwIgnored;
    if (pdwError == nullptr) pdwError = &dwIgnored;
    if (t_link.pLink) {
        if (t_link.pLink->fDead) {
            *pdwError = ERROR_NOT_READY;
            return nullptr;
        }
        return t_link.pLink;
    }
    if (GetEnvString("DISPLAY").empty()) {
        *pdwError = ERROR_NOT_SUPPORTED;
        return nullptr;
    }
    DisplayGate& gate = Gate();
    {
        std::unique_lock<std::mutex> lock(gate.mutex);
        // Another thread is opening the display: its outcome decides, and a
        // connection that hangs is not waited for without end.
        if (!gate.cv.wait_for(lock, std::chrono::milliseconds(OPEN_WAIT_MS),
                              [&] { return gate.state != DisplayState::Opening; })) {
            *pdwError = ERROR_TIMEOUT;
            return nullptr;
        }
        if (gate.state == DisplayState::Failed) {
            *pdwError = gate.dwError;
            return nullptr;
        }
        if (gate.state == DisplayState::Untried) gate.state = DisplayState::Opening;
    }
    XLink* pLink;
    DWORD dwError = ERROR_SUCCESS;
    {
        std::lock_guard<std::recursive_mutex> xlock(XLock());
        if (XFunctionsLoaded()) {
            pLink = OpenLink(&dwError);
        } else {
            pLink = nullptr;
            dwError = ERROR_NOT_READY;
        }
    }
    {
        std::lock_guard<std::mutex> lock(gate.mutex);
        if (pLink) {
            gate.links.push_back(pLink);
            if (gate.state == DisplayState::Opening) gate.state = DisplayState::Usable;
        } else if (gate.state != DisplayState::Usable) {
            gate.state = DisplayState::Failed;
            gate.dwError = dwError;
        }
        gate.cv.notify_all();
    }
    if (!pLink) {
        *pdwError = dwError;
        return nullptr;
    }
    t_link.pLink = pLink;
    return pLink;
}

void PumpXEvents(XLink* pLink) {
    std::lock_guard<std::recursive_mutex> xlock(XLock());
    while (!pLink->fDead && x11.XPending(pLink->pDisplay) > 0) {
        XEvent event;
        x11.XNextEvent(pLink->pDisplay, &event);
        if (pLink->fDead) return;
        auto it = pLink->sinks.find(event.xany.window);
        if (it != pLink->sinks.end()) it->second->OnXEvent(*pLink, event);
    }
}

void SyncLink(XLink* pLink) {
    std::lock_guard<std::recursive_mutex> xlock(XLock());
    if (!pLink->fDead) x11.XSync(pLink->pDisplay, False);
}

int TextWidth(XLink* pLink, const std::u16string& strText) {
    if (strText.empty()) return 0;
    const std::string utf8 = ws::Utf16ToUtf8(strText);
    std::lock_guard<std::recursive_mutex> xlock(XLock());
    XGlyphInfo extents;
    x11.XftTextExtentsUtf8(pLink->pDisplay, pLink->pFont, reinterpret_cast<const FcChar8*>(utf8.data()),
                           static_cast<int>(utf8.size()), &extents);
    return extents.xOff;
}

void DrawText(XLink* pLink, XftDraw* pDraw, int x, int y, const std::u16string& strText, unsigned rgb) {
    if (strText.empty()) return;
    const std::string utf8 = ws::Utf16ToUtf8(strText);
    std::lock_guard<std::recursive_mutex> xlock(XLock());
    XftColor colour;
    XRenderColor render;
    render.red = static_cast<unsigned short>(((rgb >> 16) & 0xFF) * 0x101);
    render.green = static_cast<unsigned short>(((rgb >> 8) & 0xFF) * 0x101);
    render.blue = static_cast<unsigned short>((rgb & 0xFF) * 0x101);
    render.alpha = 0xFFFF;
    Visual* pVisual = DefaultVisual(pLink->pDisplay, pLink->nScreen);
    Colormap colormap = DefaultColormap(pLink->pDisplay, pLink->nScreen);
    if (!x11.XftColorAllocValue(pLink->pDisplay, pVisual, colormap, &render, &colour)) return;
    x11.XftDrawStringUtf8(pDraw, &colour, pLink->pFont, x, y, reinterpret_cast<const FcChar8*>(utf8.data()),
                          static_cast<int>(utf8.size()));
    x11.XftColorFree(pLink->pDisplay, pVisual, colormap, &colour);
}

unsigned long LinkColour(XLink* pLink, unsigned rgb) {
    std::lock_guard<std::recursive_mutex> xlock(XLock());
    auto it = pLink->colours.find(rgb);
    if (it != pLink->colours.end()) return it->second;
    XColor colour;
    colour.red = static_cast<unsigned short>(((rgb >> 16) & 0xFF) * 0x101);
    colour.green = static_cast<unsigned short>(((rgb >> 8) & 0xFF) * 0x101);
    colour.blue = static_cast<unsigned short>((rgb & 0xFF) * 0x101);
    colour.flags = DoRed | DoGreen | DoBlue;
    unsigned long ulPixel;
    if (!x11.XAllocColor(pLink->pDisplay, DefaultColormap(pLink->pDisplay, pLink->nScreen), &colour)) {
        ulPixel = rgb == RGB_LIGHT ? WhitePixel(pLink->pDisplay, pLink->nScreen)
                                   : BlackPixel(pLink->pDisplay, pLink->nScreen);
    } else {
        ulPixel = colour.pixel;
    }
    pLink->colours.emplace(rgb, ulPixel);
    return ulPixel;
}

void SetWindowName(XLink* pLink, ::Window xWindow, const std::u16string& strText) {
    const std::string utf8 = ws::Utf16ToUtf8(strText);
    std::lock_guard<std::recursive_mutex> xlock(XLock());
    x11.XChangeProperty(pLink->pDisplay, xWindow, pLink->atomNetWmName, pLink->atomUtf8, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(utf8.data()), static_cast<int>(utf8.size()));
    XTextProperty property;
    char* pszList[] = {const_cast<char*>(utf8.c_str())};
    if (x11.Xutf8TextListToTextProperty(pLink->pDisplay, pszList, 1, XStdICCTextStyle, &property) >= Success) {
        x11.XSetWMName(pLink->pDisplay, xWindow, &property);
        x11.XFree(property.value);
    }
}

void SetDialogWindowProperties(XLink* pLink, ::Window xWindow, const std::u16string& strCaption) {
    Display* d = pLink->pDisplay;
    SetWindowName(pLink, xWindow, strCaption);
    XClassHint classHint;
    char szName[] = "plxce";
    char szClass[] = "Plxce";
    classHint.res_name = szName;
    classHint.res_class = szClass;
    x11.XSetClassHint(d, xWindow, &classHint);
    Atom atomDelete = pLink->atomDeleteWindow;
    x11.XSetWMProtocols(d, xWindow, &atomDelete, 1);
    Atom atomType = pLink->atomWindowTypeDialog;
    x11.XChangeProperty(d, xWindow, pLink->atomWindowType, XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(&atomType), 1);
}

void SetFixedSizeHints(XLink* pLink, ::Window xWindow, int x, int y, int cx, int cy) {
    XSizeHints* pHints = x11.XAllocSizeHints();
    if (pHints == nullptr) return;
    pHints->flags = PPosition | USPosition | PSize | PMinSize | PMaxSize;
    pHints->x = x;
    pHints->y = y;
    pHints->width = pHints->min_width = pHints->max_width = cx;
    pHints->height = pHints->min_height = pHints->max_height = cy;
    x11.XSetWMNormalHints(pLink->pDisplay, xWindow, pHints);
    x11.XFree(pHints);
}

void SetInputHints(XLink* pLink, ::Window xWindow, bool fInput) {
    XWMHints* pWmHints = x11.XAllocWMHints();
    if (pWmHints == nullptr) return;
    pWmHints->flags = InputHint | StateHint;
    pWmHints->input = fInput ? True : False;
    pWmHints->initial_state = NormalState;
    x11.XSetWMHints(pLink->pDisplay, xWindow, pWmHints);
    x11.XFree(pWmHints);
}

int MulDivRound(int n, int nNum, int nDen) {
    const long long v = static_cast<long long>(n) * nNum;
    return static_cast<int>(v >= 0 ? (v + nDen / 2) / nDen : (v - nDen / 2) / nDen);
}

void DrawEdge(XLink* pLink, ::Window xWindow, GC gc, int x, int y, int cx, int cy, bool fSunken) {
    if (cx < 4 || cy < 4) return;
    std::lock_guard<std::recursive_mutex> xlock(XLock());
    Display* d = pLink->pDisplay;
    // Outer and inner rings: top-left colour, bottom-right colour.
    const unsigned rgOuter[2] = {fSunken ? RGB_SHADOW : RGB_LIGHT, fSunken ? RGB_LIGHT : RGB_DARK};
    const unsigned rgInner[2] = {fSunken ? RGB_DARK : RGB_FACE, fSunken ? RGB_FACE : RGB_SHADOW};
    const unsigned* rings[2] = {rgOuter, rgInner};
    for (int r = 0; r < 2; ++r) {
        const int x0 = x + r, y0 = y + r, x1 = x + cx - 1 - r, y1 = y + cy - 1 - r;
        x11.XSetForeground(d, gc, LinkColour(pLink, rings[r][0]));
        x11.XDrawLine(d, xWindow, gc, x0, y0, x1 - 1, y0);
        x11.XDrawLine(d, xWindow, gc, x0, y0, x0, y1 - 1);
        x11.XSetForeground(d, gc, LinkColour(pLink, rings[r][1]));
        x11.XDrawLine(d, xWindow, gc, x0, y1, x1, y1);
        x11.XDrawLine(d, xWindow, gc, x1, y0, x1, y1);
    }
}

void RegisterTopLevel(::Window xWindow, bool fMessageBox) {
    DisplayGate& gate = Gate();
    std::lock_guard<std::mutex> lock(gate.mutex);
    gate.topLevels.insert(xWindow);
    if (fMessageBox) gate.boxes.insert(xWindow);
}

void UnregisterTopLevel(::Window xWindow) {
    DisplayGate& gate = Gate();
    std::lock_guard<std::mutex> lock(gate.mutex);
    gate.topLevels.erase(xWindow);
    gate.boxes.erase(xWindow);
}

void KeepOnTop(XLink* pLink, ::Window xWindow, bool fMessageBox) {
    std::set<::Window> own;
    {
        DisplayGate& gate = Gate();
        std::lock_guard<std::mutex> lock(gate.mutex);
        own = gate.topLevels;
    }
    std::lock_guard<std::recursive_mutex> xlock(XLock());
    Display* d = pLink->pDisplay;
    ::Window xRoot = 0, xParent = 0;
    ::Window* pChildren = nullptr;
    unsigned cChildren = 0;
    if (!x11.XQueryTree(d, xWindow, &xRoot, &xParent, &pChildren, &cChildren)) return;
    if (pChildren) x11.XFree(pChildren);
    // Under a window manager the window is framed and the manager keeps the
    // stacking (the "above" state); the tool raises itself only without one.
    if (xParent != xRoot) return;
    if (!x11.XQueryTree(d, xRoot, &xRoot, &xParent, &pChildren, &cChildren)) return;
    XWindowAttributes self;
    bool fRaise = false;
    if (x11.XGetWindowAttributes(d, xWindow, &self)) {
        bool fAbove = false;
        for (unsigned i = 0; i < cChildren; ++i) {  // bottom to top
            if (pChildren[i] == xWindow) {
                fAbove = true;
                continue;
            }
            if (!fAbove) continue;
            // A message box stays above everything; another topmost window
            // only above windows that are not the tool's own.
            if (!fMessageBox && own.count(pChildren[i])) continue;
            XWindowAttributes other;
            if (!x11.XGetWindowAttributes(d, pChildren[i], &other) || other.map_state != IsViewable) continue;
            const bool fOverlap = other.x < self.x + self.width && self.x < other.x + other.width &&
                                  other.y < self.y + self.height && self.y < other.y + other.height;
            if (fOverlap) fRaise = true;
        }
    }
    if (pChildren) x11.XFree(pChildren);
    if (fRaise) {
        x11.XRaiseWindow(d, xWindow);
        x11.XFlush(d);
    }
}

}  // namespace port_linux
