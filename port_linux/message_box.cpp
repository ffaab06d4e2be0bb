// Message boxes: MessageBoxW, and the box as an X11 window (own_windows.h:
// WindowSystemMessageBox):
// the caption as the window's title, the text wrapped to at most 420
// pixels, and a row of buttons (OK, or OK and Cancel). Return chooses the
// button that has the focus (OK at first), Escape chooses Cancel (OK when it
// is the only button), Tab and the arrow keys move the focus, Space chooses
// the focused button, and a click on a button chooses it. The window
// manager's close button counts as Escape. The box is transient for its
// owner, centred over it when the owner is shown (else on the screen), and
// takes the keyboard focus when it appears. Its loop runs in the calling
// thread and handles the messages sent to that thread's windows meanwhile.

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <poll.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "port_linux/dialogs.h"
#include "port_linux/own_windows.h"
#include "port_linux/port_internal.h"
#include "port_linux/text_layout.h"
#include "port_linux/x11_link.h"
#include "workstation/stop.h"

namespace port_linux {

namespace {

constexpr int CX_MAX_TEXT = 420;  // pixels

struct Button {
    int nAnswer;
    std::u16string strLabel;
    int x, y, cx, cy;
};

struct BoxState : XEventSink {
    XLink* pLink = nullptr;
    ::Window xWindow = 0;
    GC gc = nullptr;
    XftDraw* pDraw = nullptr;
    int cx = 0, cy = 0, nMargin = 0;
    std::vector<std::u16string> lines;
    std::vector<Button> buttons;
    size_t iFocus = 0;
    int iPressed = -1;  // the button under a mouse press
    int nEscapeAnswer = IDCANCEL;
    int nAnswer = 0;  // 0 while the box is up

    int ButtonAt(int x, int y) const {
        for (size_t i = 0; i < buttons.size(); ++i) {
            const Button& b = buttons[i];
            if (x >= b.x && x < b.x + b.cx && y >= b.y && y < b.y + b.cy) return static_cast<int>(i);
        }
        return -1;
    }

    void Paint() {
        std::lock_guard<std::recursive_mutex> xlock(XLock());
        if (pLink->fDead) return;
        Display* d = pLink->pDisplay;
        x11.XSetForeground(d, gc, LinkColour(pLink, RGB_FACE));
        x11.XFillRectangle(d, xWindow, gc, 0, 0, static_cast<unsigned>(cx), static_cast<unsigned>(cy));
        int y = nMargin;
        for (const std::u16string& line : lines) {
            DrawText(pLink, pDraw, nMargin, y + pLink->nAscent, line, RGB_DARK);
            y += pLink->nLineHeight;
        }
        for (size_t i = 0; i < buttons.size(); ++i) {
            const Button& b = buttons[i];
            const bool fFocus = i == iFocus;
            int x0 = b.x, y0 = b.y, cx0 = b.cx, cy0 = b.cy;
            if (fFocus) {  // the default button's dark outline
                x11.XSetForeground(d, gc, LinkColour(pLink, RGB_DARK));
                x11.XDrawRectangle(d, xWindow, gc, x0, y0, static_cast<unsigned>(cx0 - 1),
                                   static_cast<unsigned>(cy0 - 1));
                ++x0, ++y0, cx0 -= 2, cy0 -= 2;
            }
            DrawEdge(pLink, xWindow, gc, x0, y0, cx0, cy0, static_cast<int>(i) == iPressed);
            const int cxLabel = TextWidth(pLink, b.strLabel);
            DrawText(pLink, pDraw, b.x + (b.cx - cxLabel) / 2, b.y + (b.cy - pLink->nLineHeight) / 2 + pLink->nAscent,
                     b.strLabel, RGB_DARK);
            if (fFocus) {  // the focus rectangle, dotted, inside the button
                x11.XSetForeground(d, gc, LinkColour(pLink, RGB_DARK));
                x11.XSetLineAttributes(d, gc, 1, LineOnOffDash, CapButt, JoinMiter);
                x11.XDrawRectangle(d, xWindow, gc, b.x + 4, b.y + 4, static_cast<unsigned>(b.cx - 9),
                                   static_cast<unsigned>(b.cy - 9));
                x11.XSetLineAttributes(d, gc, 1, LineSolid, CapButt, JoinMiter);
            }
        }
        x11.XFlush(d);
    }

    void OnXEvent(XLink& link, const XEvent& event) override {
        switch (event.type) {
            case Expose:
                if (event.xexpose.count == 0) Paint();
                break;
            case MapNotify:
                x11.XSetInputFocus(link.pDisplay, xWindow, RevertToParent, CurrentTime);
                break;
            case VisibilityNotify:
                if (event.xvisibility.state != VisibilityUnobscured) KeepOnTop(&link, xWindow, true);
                break;
            case KeyPress: {
                XKeyEvent key = event.xkey;
                const KeySym sym = x11.XLookupKeysym(&key, 0);
                if (sym == XK_Return || sym == XK_KP_Enter || sym == XK_space) {
                    nAnswer = buttons[iFocus].nAnswer;
                } else if (sym == XK_Escape) {
                    nAnswer = nEscapeAnswer;
                } else if (sym == XK_Tab || sym == XK_Right || sym == XK_Left || sym == XK_ISO_Left_Tab) {
                    const bool fBack = sym == XK_Left || sym == XK_ISO_Left_Tab || (key.state & ShiftMask);
                    iFocus = (iFocus + (fBack ? buttons.size() - 1 : 1)) % buttons.size();
                    Paint();
                }
                break;
            }
            case ButtonPress:
                if (event.xbutton.button == Button1) {
                    iPressed = ButtonAt(event.xbutton.x, event.xbutton.y);
                    if (iPressed >= 0) iFocus = static_cast<size_t>(iPressed);
                    Paint();
                }
                break;
            case ButtonRelease:
                if (event.xbutton.button == Button1 && iPressed >= 0) {
                    const int iAt = ButtonAt(event.xbutton.x, event.xbutton.y);
                    if (iAt == iPressed) nAnswer = buttons[static_cast<size_t>(iAt)].nAnswer;
                    iPressed = -1;
                    Paint();
                }
                break;
            case ClientMessage:
                if (static_cast<Atom>(event.xclient.data.l[0]) == link.atomDeleteWindow) nAnswer = nEscapeAnswer;
                break;
            default:
                break;
        }
    }
};

// Lays the box out: the text wrapped into lines, the buttons (OK, or OK
// and Cancel) in a row below it, the box wide enough for the text, the
// buttons and the caption. XLock is held.
void LayOutBox(BoxState* p, const std::u16string& strText, const std::u16string& strCaption, UINT uButtons) {
    XLink* pLink = p->pLink;
    const int nBaseX = pLink->nBaseUnitX, nBaseY = pLink->nBaseUnitY;
    p->nMargin = MulDivRound(7, nBaseX, 4) + 2;
    const int cxButton = MulDivRound(50, nBaseX, 4), cyButton = MulDivRound(14, nBaseY, 8);
    const int cxGap = MulDivRound(4, nBaseX, 4);
    const int cxMaxText = pLink->cxScreen > 0 && pLink->cxScreen - 4 * p->nMargin < CX_MAX_TEXT
                              ? pLink->cxScreen - 4 * p->nMargin
                              : CX_MAX_TEXT;
    p->lines = WrapText(strText, cxMaxText, [pLink](const std::u16string& s) { return TextWidth(pLink, s); });
    int cxText = 0;
    for (const std::u16string& line : p->lines) {
        const int cx = TextWidth(pLink, line);
        if (cx > cxText) cxText = cx;
    }
    p->buttons.push_back({IDOK, u"OK", 0, 0, cxButton, cyButton});
    p->nEscapeAnswer = IDOK;
    if (uButtons == MB_OKCANCEL) {
        p->buttons.push_back({IDCANCEL, u"Cancel", 0, 0, cxButton, cyButton});
        p->nEscapeAnswer = IDCANCEL;
    }
    const int nButtons = static_cast<int>(p->buttons.size());
    const int cxButtons = nButtons * cxButton + (nButtons - 1) * cxGap;
    // Wide enough for the title too, so that a window manager need not cut it.
    const int cxCaption = TextWidth(pLink, strCaption) + 48;
    int cxContent = cxText > cxButtons ? cxText : cxButtons;
    if (cxCaption > cxContent + 2 * p->nMargin) cxContent = cxCaption - 2 * p->nMargin;
    p->cx = cxContent + 2 * p->nMargin;
    const int cyText = static_cast<int>(p->lines.size()) * pLink->nLineHeight;
    p->cy = p->nMargin + cyText + (cyText ? p->nMargin : 0) + cyButton + p->nMargin;
    int xButton = (p->cx - cxButtons) / 2;
    for (Button& b : p->buttons) {
        b.x = xButton;
        b.y = p->cy - p->nMargin - cyButton;
        xButton += cxButton + cxGap;
    }
}

// Where the box goes: centred over its owner when the owner is a dialog
// that is shown, else on the screen, and kept on the screen; and the
// owner's X window, when the owner is a dialog.
struct BoxPlace {
    int x, y;
    bool fOwned;
    unsigned long ulOwner;
};
BoxPlace PlaceBox(const BoxState* p, HWND hOwner) {
    const XLink* pLink = p->pLink;
    BoxPlace place{0, 0, false, 0};
    RECT rcOwner{};
    bool fOwnerVisible = false;
    place.fOwned = hOwner && DialogPlacement(hOwner, &place.ulOwner, &rcOwner, &fOwnerVisible);
    int x = (pLink->cxScreen - p->cx) / 2, y = (pLink->cyScreen - p->cy) / 2;
    if (place.fOwned && fOwnerVisible) {
        x = (rcOwner.left + rcOwner.right - p->cx) / 2;
        y = (rcOwner.top + rcOwner.bottom - p->cy) / 2;
    }
    if (x + p->cx > pLink->cxScreen) x = pLink->cxScreen - p->cx;
    if (y + p->cy > pLink->cyScreen) y = pLink->cyScreen - p->cy;
    place.x = x < 0 ? 0 : x;
    place.y = y < 0 ? 0 : y;
    return place;
}

// Lays the box out and creates its window. XLock is held.
void CreateBox(BoxState* p, HWND hOwner, const std::u16string& strText, const std::u16string& strCaption,
               UINT uButtons) {
    XLink* pLink = p->pLink;
    Display* d = pLink->pDisplay;
    LayOutBox(p, strText, strCaption, uButtons);
    const BoxPlace at = PlaceBox(p, hOwner);

    XSetWindowAttributes attributes{};
    attributes.background_pixel = LinkColour(pLink, RGB_FACE);
    attributes.event_mask =
        ExposureMask | KeyPressMask | ButtonPressMask | ButtonReleaseMask | VisibilityChangeMask | StructureNotifyMask;
    p->xWindow =
        x11.XCreateWindow(d, pLink->xRoot, at.x, at.y, static_cast<unsigned>(p->cx), static_cast<unsigned>(p->cy), 0,
                          CopyFromParent, InputOutput, CopyFromParent, CWBackPixel | CWEventMask, &attributes);
    p->gc = x11.XCreateGC(d, p->xWindow, 0, nullptr);
    p->pDraw = x11.XftDrawCreate(d, p->xWindow, DefaultVisual(d, pLink->nScreen), DefaultColormap(d, pLink->nScreen));
    SetDialogWindowProperties(pLink, p->xWindow, strCaption);
    if (at.fOwned) x11.XSetTransientForHint(d, p->xWindow, static_cast<::Window>(at.ulOwner));
    Atom rgState[2] = {pLink->atomNetWmStateModal, pLink->atomNetWmStateAbove};
    x11.XChangeProperty(d, p->xWindow, pLink->atomNetWmState, XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(rgState), 2);
    SetFixedSizeHints(pLink, p->xWindow, at.x, at.y, p->cx, p->cy);
    SetInputHints(pLink, p->xWindow, true);
    pLink->sinks[p->xWindow] = p;
    RegisterTopLevel(p->xWindow, true);
    x11.XMapRaised(d, p->xWindow);
    x11.XFlush(d);
}

void DestroyBox(BoxState* p) {
    std::lock_guard<std::recursive_mutex> xlock(XLock());
    UnregisterTopLevel(p->xWindow);
    p->pLink->sinks.erase(p->xWindow);
    if (p->pLink->fDead) return;
    Display* d = p->pLink->pDisplay;
    x11.XftDrawDestroy(p->pDraw);
    x11.XFreeGC(d, p->gc);
    x11.XDestroyWindow(d, p->xWindow);
    x11.XSync(d, False);
}

void PumpLink(void* pContext) { PumpXEvents(static_cast<XLink*>(pContext)); }

}  // namespace

bool WindowSystemMessageBox(HWND hOwner, LPCWSTR pszText, LPCWSTR pszCaption, UINT uType, int* pnAnswer) {
    const UINT uButtons = uType & 0x0F;
    if (uButtons != MB_OK && uButtons != MB_OKCANCEL) return false;
    if (DisplayKnownUnusable()) return false;
    XLink* pLink = ThreadXLink(nullptr);
    if (pLink == nullptr) return false;
    SetThreadEventSource({ConnectionNumber(pLink->pDisplay), PumpLink, pLink});
    BoxState box;
    box.pLink = pLink;
    {
        std::lock_guard<std::recursive_mutex> xlock(XLock());
        if (pLink->fDead) return false;
        CreateBox(&box, hOwner, pszText ? pszText : u"", pszCaption ? pszCaption : u"Error", uButtons);
    }
    const int fdWake = ThreadWakeFd();
    const int fdDisplay = ConnectionNumber(pLink->pDisplay);
    while (box.nAnswer == 0 && !pLink->fDead) {
        DeliverSentMessages();
        PumpXEvents(pLink);
        // A stop signal is no answer: the box goes as with Escape.
        if (box.nAnswer == 0 && ws::StopRequested()) box.nAnswer = box.nEscapeAnswer;
        if (box.nAnswer != 0 || pLink->fDead) break;
        struct pollfd rgPoll[2] = {{fdDisplay, POLLIN, 0}, {fdWake, POLLIN, 0}};
        poll(rgPoll, fdWake >= 0 ? 2 : 1, 100);
    }
    DestroyBox(&box);
    if (box.nAnswer == 0) return false;  // the display broke: the caller asks on the console
    *pnAnswer = box.nAnswer;
    return true;
}

}  // namespace port_linux

// ---------------------------------------------------------------------------
// The message box of ce.h
// ---------------------------------------------------------------------------

int MessageBoxW(HWND hWnd, LPCWSTR pszText, LPCWSTR pszCaption, UINT uType) {
    // A box owned by a controlling program's window is asked on the console:
    // the controller owns the screen, and the tool shows no window of its own
    // beside it. An owner that is gone counts as none.
    if (hWnd != nullptr && !port_linux::IsHostWindow(hWnd) && !port_linux::IsOwnWindowNumber(hWnd)) {
        return port_linux::ConsoleMessageBox(pszText, pszCaption, uType);
    }
    HWND hOwner = port_linux::IsHostWindow(hWnd) ? hWnd : nullptr;
    int nAnswer = 0;
    if (port_linux::WindowSystemMessageBox(hOwner, pszText, pszCaption, uType, &nAnswer)) return nAnswer;
    return port_linux::ConsoleMessageBox(pszText, pszCaption, uType);
}
