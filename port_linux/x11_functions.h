// The Xlib and Xft functions the port calls, reached through a table that
// is filled when the first thread needs a display (ThreadXLink,
// x11_link.h): the program has no link-time dependency on the X11
// libraries, so a run that never opens a window neither maps nor relocates
// them. The headers give the types and macros as usual; every call is
// written x11.XName(...) (port_linux::x11 outside namespace port_linux). A function
// missing from this list is an undefined reference when the program links.
// Only port_linux/ includes this header.
#pragma once

#include <X11/Xft/Xft.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

// X(LIBRARY, NAME) for every function called: LIBRARY is the XLibrary the
// function is looked up in. None of them takes a variable argument list.
#define HOST_X11_FUNCTIONS(X)            \
    X(XLIB, XAllocColor)                 \
    X(XLIB, XAllocSizeHints)             \
    X(XLIB, XAllocWMHints)               \
    X(XLIB, XChangeProperty)             \
    X(XLIB, XCloseDisplay)               \
    X(XLIB, XCreateGC)                   \
    X(XLIB, XCreateWindow)               \
    X(XLIB, XDeleteProperty)             \
    X(XLIB, XDestroyWindow)              \
    X(XLIB, XDrawLine)                   \
    X(XLIB, XDrawRectangle)              \
    X(XLIB, XFillRectangle)              \
    X(XLIB, XFlush)                      \
    X(XLIB, XFree)                       \
    X(XLIB, XFreeGC)                     \
    X(XLIB, XGetWindowAttributes)        \
    X(XLIB, XInternAtom)                 \
    X(XLIB, XLookupKeysym)               \
    X(XLIB, XMapRaised)                  \
    X(XLIB, XMapWindow)                  \
    X(XLIB, XMoveResizeWindow)           \
    X(XLIB, XMoveWindow)                 \
    X(XLIB, XNextEvent)                  \
    X(XLIB, XOpenDisplay)                \
    X(XLIB, XPending)                    \
    X(XLIB, XQueryTree)                  \
    X(XLIB, XRaiseWindow)                \
    X(XLIB, XResizeWindow)               \
    X(XLIB, XSendEvent)                  \
    X(XLIB, XSetClassHint)               \
    X(XLIB, XSetErrorHandler)            \
    X(XLIB, XSetForeground)              \
    X(XLIB, XSetIOErrorExitHandler)      \
    X(XLIB, XSetIOErrorHandler)          \
    X(XLIB, XSetInputFocus)              \
    X(XLIB, XSetLineAttributes)          \
    X(XLIB, XSetTransientForHint)        \
    X(XLIB, XSetWMHints)                 \
    X(XLIB, XSetWMName)                  \
    X(XLIB, XSetWMNormalHints)           \
    X(XLIB, XSetWMProtocols)             \
    X(XLIB, XSync)                       \
    X(XLIB, XWithdrawWindow)             \
    X(XLIB, Xutf8TextListToTextProperty) \
    X(XFT, XftColorAllocValue)           \
    X(XFT, XftColorFree)                 \
    X(XFT, XftDrawCreate)                \
    X(XFT, XftDrawDestroy)               \
    X(XFT, XftDrawStringUtf8)            \
    X(XFT, XftFontOpenName)              \
    X(XFT, XftTextExtentsUtf8)

namespace port_linux {

// The libraries the functions come from, by their sonames, in the order
// they are loaded (Xft needs Xlib).
enum XLibrary { XLIB, XFT, X_LIBRARY_COUNT };
inline constexpr const char* X_LIBRARY_SONAMES[X_LIBRARY_COUNT] = {"libX11.so.6", "libXft.so.2"};

// One pointer per function, typed as the header declares the function.
struct XFunctions {
#define HOST_X11_POINTER(library, name) decltype(&::name) name = nullptr;
    HOST_X11_FUNCTIONS(HOST_X11_POINTER)
#undef HOST_X11_POINTER
};

// The table. Every pointer is set before ThreadXLink hands out the
// process's first link and never changes after; before that (and for good
// once loading failed) they are null, and nothing calls them: every call
// is made on a link.
extern const XFunctions& x11;

}  // namespace port_linux
