// Modeless dialogs from templates, their static and progress bar controls,
// and window placement, drawn on the X11 display (x11_link.h).
//
// A dialog is a top-level X window; each control is a child X window whose
// WM_NAME holds the control's text (so that tools reading the window tree
// see what the control shows). Dialogs and controls are the host's own
// windows (own_windows.h): messages reach them through the thread queues,
// and they are drawn at once when their state changes, so that a sender's
// SendMessageW returns after the server has drawn the change.
//
// Dialog units are converted with the base units of the link's font
// (x11_link.h): x pixels = dlu * base X / 4, y pixels = dlu * base Y / 8,
// rounded. The dialog's edges (WS_EX_CLIENTEDGE: 2 pixels, WS_EX_STATICEDGE:
// 1 pixel) are drawn inside its X window around the client area; the caption
// and the frame are the window manager's.

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "port_linux/dialog_template.h"

#include "port_linux/dialogs.h"
#include "port_linux/port_internal.h"
#include "port_linux/resources.h"
#include "port_linux/own_windows.h"
#include "port_linux/text_layout.h"
#include "port_linux/x11_link.h"

namespace port_linux {

namespace {

// Creating a dialog parses the template, lays it out in pixels, makes the X windows and host
// handles, lists the state in Dialogs(), and only then runs the dialog procedure and shows the
// window. Later calls find that state again from the handle through DialogOf or ControlOf. Text
// and progress changes travel as messages to ControlWndProc, which stores them and repaints, while
// X events arrive at OnXEvent through the link's sinks. Painting and window creation hold XLock;
// the list has its own mutex. InitCommonControlsEx must set this flag before a template with a
// progress bar can be created.
std::atomic<bool> g_fProgressClass{false};

// The comparison ignores case, so a template may spell the class "MSCTLS_Progress32".
bool IsProgressClass(const std::u16string& strClass) { return _wcsicmp(strClass.c_str(), u"msctls_progress32") == 0; }
bool IsStaticClass(const std::u16string& strClass) { return _wcsicmp(strClass.c_str(), u"STATIC") == 0; }

struct DialogState;

// One control, owned by its dialog's controls vector. pDialog points back at the owner and so is
// valid for as long as the control exists.
struct ControlState : XEventSink {
    enum class Kind { Static, Progress } kind = Kind::Static;
    HWND hWnd = nullptr;
    DialogState* pDialog = nullptr;
    WORD wId = 0;
    DWORD dwStyle = 0, dwExStyle = 0;
    int x = 0, y = 0, cx = 0, cy = 0;  // pixels, in the dialog's X window
    std::u16string strText;            // used by the dialog's thread only
    // nPos stays within nMin..nMax: PBM_SETPOS clamps the new position, and PBM_SETRANGE clamps
    // the old one to the new range.
    int nPos = 0, nMin = 0, nMax = 100;
    ::Window xWindow = 0;
    XftDraw* pDraw = nullptr;
    GC gc = nullptr;

    void OnXEvent(XLink&, const XEvent& event) override {
        // The server may split one exposure into several events, and count says how many still
        // follow. Paint redraws the whole window, so once, at the last event, is enough.
        if (event.type == Expose && event.xexpose.count == 0) Paint();
    }
    // Defined after DialogState, because it needs that type complete to reach pDialog->pLink.
    void Paint();
};

struct DialogState : XEventSink {
    HWND hDlg = nullptr;
    DLGPROC pfnProc = nullptr;
    XLink* pLink = nullptr;
    ::Window xWindow = 0;
    GC gc = nullptr;
    DWORD dwStyle = 0, dwExStyle = 0;
    int nEdge = 0;                // pixels of edge around the client area
    std::atomic<int> x{0}, y{0};  // screen position
    int cx = 0, cy = 0;           // window size in pixels, edges included
    // What the program asked for, as against fMapped, which is what the X server was told. They
    // differ on a dead link, where ShowWindow still updates fVisible but maps nothing. Atomic
    // because IsWindowVisible and DialogPlacement read it without XLock.
    std::atomic<bool> fVisible{false};
    bool fMapped = false;  // the X window is mapped (the dialog's thread only)
    std::atomic<bool> fTopmost{false};
    // Set by EndDialog, possibly from inside WM_INITDIALOG; CreateDialogIndirectParamW reads it
    // afterwards so as not to show a dialog that has already ended.
    std::atomic<bool> fEnded{false};
    int nResult = 0;
    std::u16string strCaption;
    std::vector<std::unique_ptr<ControlState>> controls;  // fixed once the dialog is published

    void OnXEvent(XLink& link, const XEvent& event) override {
        switch (event.type) {
            case Expose:
                if (event.xexpose.count == 0) PaintFrame();
                break;
            case VisibilityNotify:
                // Partly covered counts as well as fully covered: every state but
                // VisibilityUnobscured leads to KeepOnTop. A dialog that is not topmost may be
                // covered freely.
                if (fTopmost && event.xvisibility.state != VisibilityUnobscured) KeepOnTop(&link, xWindow, false);
                break;
            case ClientMessage:
                // The window manager's close button: a dialog without a
                // system menu has no close command, so it stays.
                if (static_cast<Atom>(event.xclient.data.l[0]) == link.atomDeleteWindow && (dwStyle & WS_SYSMENU)) {
                    // Posted, not sent, so the dialog procedure does not run in the middle of X
                    // event handling. DialogWndProc has no default action for WM_CLOSE, so the
                    // dialog closes only if its procedure acts on the message.
                    PostMessageW(hDlg, WM_CLOSE, 0, 0);
                }
                break;
            default:
                break;
        }
    }
    void PaintFrame();
    void SetAboveState();
};

// Every dialog made stays reachable from here: a dialog lives until the
// process ends (there is no DestroyWindow in this program's slice).
struct DialogList {
    std::mutex mutex;
    std::vector<DialogState*> dialogs;
};
DialogList& Dialogs() {
    // Made on first use and deliberately not destroyed at exit, so a thread still running during
    // shutdown can go on locking the mutex and walking the list.
    static DialogList* pList = new DialogList;
    return *pList;
}

// The dialog (fDialog) or the control that the window hWnd stands for, or
// nullptr: a window's data counts only when a dialog of the list owns it
// under that handle.
void* DialogWindowOf(HWND hWnd, bool fDialog) {
    void* pData = GetHostWindowData(hWnd);
    if (pData == nullptr) return nullptr;
    DialogList& list = Dialogs();
    // The lock covers only the search. The pointer returned is used after it is released, which
    // works because a listed dialog is not deleted: PublishDialog deletes a state only before
    // listing it.
    std::lock_guard<std::mutex> lock(list.mutex);
    for (DialogState* p : list.dialogs) {
        // pData is only compared, not dereferenced, so a host window whose data is of some other
        // type simply finds no match. The handle must agree too, so a dialog whose hDlg is not yet
        // stored is not found.
        if (fDialog && p == pData && p->hDlg == hWnd) return p;
        for (auto& pControl : p->controls) {
            if (!fDialog && pControl.get() == pData && pControl->hWnd == hWnd) return pControl.get();
        }
    }
    return nullptr;
}

DialogState* DialogOf(HWND hWnd) { return static_cast<DialogState*>(DialogWindowOf(hWnd, true)); }
ControlState* ControlOf(HWND hWnd) { return static_cast<ControlState*>(DialogWindowOf(hWnd, false)); }

// Redraws the whole control from its stored state, so it can be called at any time after a change,
// on Expose or from UpdateWindow, without knowing what was on the screen before.
void ControlState::Paint() {
    XLink* pLink = pDialog->pLink;
    std::lock_guard<std::recursive_mutex> xlock(XLock());
    if (pLink->fDead || xWindow == 0) return;
    Display* d = pLink->pDisplay;
    x11.XSetForeground(d, gc, LinkColour(pLink, RGB_FACE));
    x11.XFillRectangle(d, xWindow, gc, 0, 0, static_cast<unsigned>(cx), static_cast<unsigned>(cy));
    if (kind == Kind::Progress) {
        int nInset = 0;
        if (dwStyle & WS_BORDER) {
            x11.XSetForeground(d, gc, LinkColour(pLink, RGB_DARK));
            // XDrawRectangle covers one pixel more than the width and height it is given. For a
            // 100 by 20 control it gets 99 and 19, which puts the right and bottom lines on the
            // last pixels inside.
            x11.XDrawRectangle(d, xWindow, gc, 0, 0, static_cast<unsigned>(cx - 1), static_cast<unsigned>(cy - 1));
            nInset = 1;
        }
        const int cxInner = cx - 2 * nInset, cyInner = cy - 2 * nInset;
        const int nRange = nMax - nMin;
        // The product is formed in long long so that a wide bar with a large range cannot overflow
        // before the division. A bordered bar 202 pixels wide has 200 inside; position 25 of
        // 0..100 fills 200 * 25 / 100 = 50. An empty range draws no fill and avoids dividing by
        // zero.
        const int cxFill = nRange > 0 ? static_cast<int>(static_cast<long long>(cxInner) * (nPos - nMin) / nRange) : 0;
        if (cxFill > 0 && cyInner > 0) {
            x11.XSetForeground(d, gc, LinkColour(pLink, RGB_HIGHLIGHT));
            x11.XFillRectangle(d, xWindow, gc, nInset, nInset, static_cast<unsigned>(cxFill),
                               static_cast<unsigned>(cyInner));
        }
    } else {
        int nInset = 0;
        if (dwExStyle & WS_EX_CLIENTEDGE) {
            DrawEdge(pLink, xWindow, gc, 0, 0, cx, cy, true);
            nInset = 2;
        }
        const int cxText = cx - 2 * nInset;
        std::vector<std::u16string> lines;
        if (dwStyle & SS_CENTERIMAGE) {
            // With SS_CENTERIMAGE the text is kept to one line and never wrapped, since the
            // vertical centring below allows for the height of a single line.
            lines.push_back(SingleLine(strText));
        } else {
            lines = WrapText(strText, cxText, [pLink](const std::u16string& s) { return TextWidth(pLink, s); });
        }
        int yLine = nInset;
        // A 20 pixel control with 14 pixel lines starts its text at 3. A line taller than the
        // control gives a negative start, so it is cut at both top and bottom.
        if (dwStyle & SS_CENTERIMAGE) yLine = (cy - pLink->nLineHeight) / 2;
        for (const std::u16string& line : lines) {
            const int cxLine = TextWidth(pLink, line);
            int xLine = nInset;
            // Only the two low style bits choose the alignment; a value that is neither SS_CENTER
            // nor SS_RIGHT stays at the left. With an inset of 2, 96 pixels for text and a 40
            // pixel line, centred text starts at 2 + 28 = 30 and right-aligned text at 2 + 96 - 40
            // = 58.
            if ((dwStyle & 0x3) == SS_CENTER) xLine = nInset + (cxText - cxLine) / 2;
            if ((dwStyle & 0x3) == SS_RIGHT) xLine = nInset + cxText - cxLine;
            // The position handed over is the baseline, hence the ascent added to the top of the
            // line.
            DrawText(pLink, pDraw, xLine, yLine + pLink->nAscent, line, RGB_DARK);
            yLine += pLink->nLineHeight;
        }
    }
    x11.XSync(d, False);
}

// Fills the dialog's whole X window and then draws the edges. The controls survive this, because a
// graphics context by default clips drawing to exclude child windows.
void DialogState::PaintFrame() {
    std::lock_guard<std::recursive_mutex> xlock(XLock());
    if (pLink->fDead) return;
    Display* d = pLink->pDisplay;
    x11.XSetForeground(d, gc, LinkColour(pLink, RGB_FACE));
    x11.XFillRectangle(d, xWindow, gc, 0, 0, static_cast<unsigned>(cx), static_cast<unsigned>(cy));
    int nAt = 0;
    // The static edge is the outermost ring, dark at the top and left and light at the bottom and
    // right, so the dialog looks sunken. It sets nAt to 1, which moves the client edge inside it:
    // with both edges in a 200 pixel wide window, the client edge starts at 1 and is 198 wide.
    // Together they fill the 3 pixels LayOutDialog reserves in nEdge.
    if (dwExStyle & WS_EX_STATICEDGE) {
        x11.XSetForeground(d, gc, LinkColour(pLink, RGB_SHADOW));
        x11.XDrawLine(d, xWindow, gc, 0, 0, cx - 1, 0);
        x11.XDrawLine(d, xWindow, gc, 0, 0, 0, cy - 1);
        x11.XSetForeground(d, gc, LinkColour(pLink, RGB_LIGHT));
        x11.XDrawLine(d, xWindow, gc, 0, cy - 1, cx - 1, cy - 1);
        x11.XDrawLine(d, xWindow, gc, cx - 1, 0, cx - 1, cy - 1);
        nAt = 1;
    }
    if (dwExStyle & WS_EX_CLIENTEDGE) DrawEdge(pLink, xWindow, gc, nAt, nAt, cx - 2 * nAt, cy - 2 * nAt, true);
    x11.XSync(d, False);
}

// The _NET_WM_STATE "above" state: a property before the window is mapped,
// a request to the window manager afterwards.
void DialogState::SetAboveState() {
    // XLock is recursive, and this relies on it: ShowWindow calls here while already holding the
    // lock, whereas SetWindowPos has released it by then.
    std::lock_guard<std::recursive_mutex> xlock(XLock());
    if (pLink->fDead) return;
    Display* d = pLink->pDisplay;
    if (!fMapped) {
        if (fTopmost) {
            Atom atom = pLink->atomNetWmStateAbove;
            x11.XChangeProperty(d, xWindow, pLink->atomNetWmState, XA_ATOM, 32, PropModeReplace,
                                reinterpret_cast<unsigned char*>(&atom), 1);
        } else {
            x11.XDeleteProperty(d, xWindow, pLink->atomNetWmState);
        }
        return;
    }
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = xWindow;
    event.xclient.message_type = pLink->atomNetWmState;
    event.xclient.format = 32;
    event.xclient.data.l[0] = fTopmost ? 1 : 0;  // add or remove
    event.xclient.data.l[1] = static_cast<long>(pLink->atomNetWmStateAbove);
    event.xclient.data.l[3] = 1;  // from an application
    // Sent to the root window with the substructure masks, as the window manager convention
    // requires. The window manager listens there, and a message sent to the dialog's own window
    // would come back to this program.
    x11.XSendEvent(d, pLink->xRoot, False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
    if (fTopmost) x11.XRaiseWindow(d, xWindow);
    x11.XFlush(d);
}

// Text messages are answered for both kinds of control, the PBM_ messages only for a progress bar.
// Anything else returns 0, as does a handle that no listed dialog owns.
LRESULT ControlWndProc(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam) {
    ControlState* p = ControlOf(hWnd);
    if (p == nullptr) return 0;
    switch (uMsg) {
        case WM_SETTEXT: {
            LPCWSTR psz = reinterpret_cast<LPCWSTR>(lParam);
            // A null pointer is taken as empty text, so the sender can clear a control either way.
            p->strText = psz ? std::u16string(psz) : std::u16string();
            SetWindowName(p->pDialog->pLink, p->xWindow, p->strText);
            p->Paint();
            return TRUE;
        }
        case WM_GETTEXT: {
            WCHAR* pszOut = reinterpret_cast<WCHAR*>(lParam);
            // A buffer size of 0 has to be refused here: wParam is unsigned, so wParam - 1 below
            // would wrap to a huge count.
            if (pszOut == nullptr || wParam == 0) return 0;
            // wParam counts the terminator. With a buffer of 5 and the text "Loading", 4
            // characters are copied, "Load", then the zero, and 4 is returned.
            const size_t cch = p->strText.size() < wParam - 1 ? p->strText.size() : wParam - 1;
            for (size_t i = 0; i < cch; ++i) pszOut[i] = p->strText[i];
            pszOut[cch] = 0;
            return static_cast<LRESULT>(cch);
        }
        case WM_GETTEXTLENGTH:
            return static_cast<LRESULT>(p->strText.size());
        default:
            break;
    }
    if (p->kind != ControlState::Kind::Progress) return 0;
    switch (uMsg) {
        case PBM_SETPOS: {
            const int nPrevious = p->nPos;
            // Read as signed so that a position of -1 is clamped to nMin; as an unsigned value it
            // would be huge and end up at nMax.
            const intptr_t nWanted = static_cast<intptr_t>(wParam);
            p->nPos = nWanted < p->nMin ? p->nMin : nWanted > p->nMax ? p->nMax : static_cast<int>(nWanted);
            // Skipping an unchanged position saves a repaint and its round trip to the X server
            // when a sender repeats the same value.
            if (p->nPos != nPrevious) p->Paint();
            return nPrevious;
        }
        case PBM_GETPOS:
            return p->nPos;
        case PBM_SETRANGE: {
            const LRESULT lPrevious = (p->nMin & 0xFFFF) | ((p->nMax & 0xFFFF) << 16);
            // The low 16 bits are the minimum and the next 16 the maximum, so an lParam of
            // 0x00640000 means 0..100. The previous range is returned in the same packing.
            p->nMin = static_cast<int>(lParam & 0xFFFF);
            p->nMax = static_cast<int>((lParam >> 16) & 0xFFFF);
            // An inverted range collapses to an empty one at nMin, which keeps the clamp below
            // consistent and makes Paint draw no fill.
            if (p->nMax < p->nMin) p->nMax = p->nMin;
            p->nPos = p->nPos < p->nMin ? p->nMin : p->nPos > p->nMax ? p->nMax : p->nPos;
            p->Paint();
            return lPrevious;
        }
        default:
            return 0;
    }
}

// The program's dialog procedure sees each message first, and a nonzero result from it is final.
// If it claims WM_SETTEXT, the stored caption and the window name therefore stay unchanged.
LRESULT DialogWndProc(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam) {
    DialogState* p = DialogOf(hWnd);
    if (p == nullptr) return 0;
    const BOOL fHandled = p->pfnProc(hWnd, uMsg, wParam, lParam);
    if (fHandled) return fHandled;
    if (uMsg == WM_SETTEXT) {
        LPCWSTR psz = reinterpret_cast<LPCWSTR>(lParam);
        p->strCaption = psz ? std::u16string(psz) : std::u16string();
        SetWindowName(p->pLink, p->xWindow, p->strCaption);
        return TRUE;
    }
    return 0;
}

// Adapts PumpXEvents to the untyped context pointer that SetThreadEventSource is given along with
// it.
void PumpLink(void* pContext) { PumpXEvents(static_cast<XLink*>(pContext)); }

// Sets the size hints: a fixed size and, when known, the position the
// program chose.
void SetSizeHints(DialogState* p) { SetFixedSizeHints(p->pLink, p->xWindow, p->x, p->y, p->cx, p->cy); }

// Creates the X windows of a dialog and its controls. XLock is held.
void CreateXWindows(DialogState* p) {
    XLink* pLink = p->pLink;
    Display* d = pLink->pDisplay;
    XSetWindowAttributes attributes{};
    attributes.background_pixel = LinkColour(pLink, RGB_FACE);
    // ExposureMask feeds PaintFrame and VisibilityChangeMask feeds the topmost check in OnXEvent;
    // without them the server would not send those events.
    attributes.event_mask = ExposureMask | VisibilityChangeMask | StructureNotifyMask;
    p->xWindow =
        x11.XCreateWindow(d, pLink->xRoot, p->x, p->y, static_cast<unsigned>(p->cx), static_cast<unsigned>(p->cy), 0,
                          CopyFromParent, InputOutput, CopyFromParent, CWBackPixel | CWEventMask, &attributes);
    p->gc = x11.XCreateGC(d, p->xWindow, 0, nullptr);
    SetDialogWindowProperties(pLink, p->xWindow, p->strCaption);
    // Motif hints: a title and a border; the only window-manager function
    // is moving it (no close, resize, minimise or maximise) unless the
    // dialog has a system menu.
    long rgMotif[5] = {1 | 2, (p->dwStyle & WS_SYSMENU) ? 0x24L : 0x04L, 0x02 | 0x08, 0, 0};
    // Xlib takes format 32 property data as an array of long, even where long has 64 bits. An
    // array of 32-bit integers would be misread there, which is why the hints and the process id
    // are both held in long.
    x11.XChangeProperty(d, p->xWindow, pLink->atomMotifHints, pLink->atomMotifHints, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(rgMotif), 5);
    long lPid = static_cast<long>(getpid());
    x11.XChangeProperty(d, p->xWindow, pLink->atomNetWmPid, XA_CARDINAL, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(&lPid), 1);
    SetInputHints(pLink, p->xWindow, false);  // nothing in the dialog takes keyboard input
    SetSizeHints(p);
    // From here on, events for this X window can be passed to the dialog. The map holds a bare
    // pointer, so the state must outlive its entry.
    pLink->sinks[p->xWindow] = p;

    XSetWindowAttributes childAttributes{};
    childAttributes.background_pixel = LinkColour(pLink, RGB_FACE);
    childAttributes.event_mask = ExposureMask;
    for (auto& pControl : p->controls) {
        ControlState& c = *pControl;
        // X refuses a window with a zero width or height, so an empty control gets a 1 pixel
        // window. Its own cx and cy keep the laid-out values.
        c.xWindow = x11.XCreateWindow(d, p->xWindow, c.x, c.y, static_cast<unsigned>(c.cx > 0 ? c.cx : 1),
                                      static_cast<unsigned>(c.cy > 0 ? c.cy : 1), 0, CopyFromParent, InputOutput,
                                      CopyFromParent, CWBackPixel | CWEventMask, &childAttributes);
        c.gc = x11.XCreateGC(d, c.xWindow, 0, nullptr);
        c.pDraw = x11.XftDrawCreate(d, c.xWindow, DefaultVisual(d, pLink->nScreen), DefaultColormap(d, pLink->nScreen));
        SetWindowName(pLink, c.xWindow, c.strText);
        // Mapping a child now does not show it yet: it becomes viewable only when ShowWindow maps
        // the dialog around it.
        if (c.dwStyle & WS_VISIBLE) x11.XMapWindow(d, c.xWindow);
        pLink->sinks[c.xWindow] = &c;
    }
    RegisterTopLevel(p->xWindow, false);
}

}  // namespace

// Each output pointer may be null when the caller does not want that value. Only dialogs are
// found, so a control's handle returns false.
bool DialogPlacement(HWND hWnd, unsigned long* pulXWindow, RECT* pRect, bool* pfVisible) {
    DialogState* p = DialogOf(hWnd);
    if (p == nullptr) return false;
    if (pulXWindow) *pulXWindow = p->xWindow;
    // Right and bottom lie one past the last pixel: a 200 by 80 dialog at (100, 50) gives {100,
    // 50, 300, 130}.
    if (pRect) *pRect = RECT{p->x, p->y, p->x + p->cx, p->y + p->cy};
    if (pfVisible) *pfVisible = p->fVisible;
    return true;
}

bool ProgressClassRegistered() { return g_fProgressClass; }

}  // namespace port_linux

// ---------------------------------------------------------------------------
// The dialog and placement functions of ce.h
// ---------------------------------------------------------------------------

BOOL InitCommonControlsEx(const INITCOMMONCONTROLSEX* pInit) {
    if (pInit == nullptr || pInit->dwSize != sizeof(INITCOMMONCONTROLSEX)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // Only the progress class has an effect; other class bits are accepted and ignored. Nothing
    // clears the flag again, so one call serves the whole process.
    if (pInit->dwICC & ICC_PROGRESS_CLASS) port_linux::g_fProgressClass = true;
    return TRUE;
}

namespace port_linux {

namespace {

// The template's bytes parsed, every control of a class the dialog can
// make. FALSE with the last error set otherwise.
bool ReadDialogTemplate(const DLGTEMPLATE* pTemplate, DialogTemplate* pParsed) {
    size_t cbTemplate = 0;
    // The caller passes a bare pointer without a length. ResourceBytesFrom supplies the byte count
    // that bounds the parser, so it has to succeed first.
    if (!ResourceBytesFrom(pTemplate, &cbTemplate) ||
        !ParseDialogTemplate(reinterpret_cast<const BYTE*>(pTemplate), cbTemplate, pParsed)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    for (const DialogItem& item : pParsed->items) {
        // One unknown class rejects the whole template, before any window exists. The parser
        // understands BUTTON and EDIT, but they are refused here, and so is a progress bar before
        // InitCommonControlsEx has registered its class.
        const bool fKnown = IsStaticClass(item.strClass) || (IsProgressClass(item.strClass) && g_fProgressClass);
        if (!fKnown) {
            SetLastError(ERROR_CANNOT_MAKE);
            return false;
        }
    }
    return true;
}

// The dialog and its controls laid out in pixels from the template's
// dialog units (centred on the screen with DS_CENTER); no window yet.
DialogState* LayOutDialog(const DialogTemplate& t, XLink* pLink, DLGPROC pfnDialogProc) {
    // Owned by the caller until PublishDialog, which either lists it for good or deletes it.
    auto* p = new DialogState;
    p->pfnProc = pfnDialogProc;
    p->pLink = pLink;
    p->dwStyle = t.dwStyle;
    p->dwExStyle = t.dwExStyle;
    p->strCaption = t.strCaption;
    p->nEdge = ((t.dwExStyle & WS_EX_CLIENTEDGE) ? 2 : 0) + ((t.dwExStyle & WS_EX_STATICEDGE) ? 1 : 0);
    const int nBaseX = pLink->nBaseUnitX, nBaseY = pLink->nBaseUnitY;
    // The template gives the client size, and the edges are added on both sides. With a base X of
    // 6 and both edge styles, 100 units become 150 pixels plus 2 * 3, so 156.
    p->cx = MulDivRound(t.cx, nBaseX, 4) + 2 * p->nEdge;
    p->cy = MulDivRound(t.cy, nBaseY, 8) + 2 * p->nEdge;
    // X does not accept a window without width or height, so an empty template still gets one
    // pixel each way.
    if (p->cx < 1) p->cx = 1;
    if (p->cy < 1) p->cy = 1;
    if (t.dwStyle & DS_CENTER) {
        p->x = (pLink->cxScreen - p->cx) / 2;
        p->y = (pLink->cyScreen - p->cy) / 2;
    } else {
        p->x = MulDivRound(t.x, nBaseX, 4);
        p->y = MulDivRound(t.y, nBaseY, 8);
    }
    for (const DialogItem& item : t.items) {
        auto pControl = std::make_unique<ControlState>();
        // Every class but the progress bar becomes Static, which is right only because
        // ReadDialogTemplate has already turned away all others.
        pControl->kind = IsProgressClass(item.strClass) ? ControlState::Kind::Progress : ControlState::Kind::Static;
        pControl->pDialog = p;
        pControl->wId = item.wId;
        pControl->dwStyle = item.dwStyle;
        pControl->dwExStyle = item.dwExStyle;
        // Template positions count from the client area, but the X window includes the edges, so
        // nEdge is added. With a base X of 6 and an edge of 3, 8 units give 3 + 12 = 15.
        pControl->x = p->nEdge + MulDivRound(item.x, nBaseX, 4);
        pControl->y = p->nEdge + MulDivRound(item.y, nBaseY, 8);
        pControl->cx = MulDivRound(item.cx, nBaseX, 4);
        pControl->cy = MulDivRound(item.cy, nBaseY, 8);
        pControl->strText = item.strText;
        p->controls.push_back(std::move(pControl));
    }
    return p;
}

// Creates the dialog's X windows and its window handles, and publishes it.
// False (the state deleted, ERROR_NOT_READY) when the link is dead.
bool PublishDialog(DialogState* p) {
    {
        std::lock_guard<std::recursive_mutex> xlock(XLock());
        // Checked under the same lock that covers the window creation. Nothing refers to the state
        // yet, neither a sink nor a host window, so this is the one point where it can be deleted.
        if (p->pLink->fDead) {
            delete p;
            SetLastError(ERROR_NOT_READY);
            return false;
        }
        CreateXWindows(p);
        x11.XFlush(p->pLink->pDisplay);
    }
    // The control handles are filled in before the dialog is listed, so whoever finds it in the
    // list sees a finished controls vector.
    for (auto& pControl : p->controls) pControl->hWnd = CreateHostWindow(ControlWndProc, pControl.get());
    {
        DialogList& list = Dialogs();
        std::lock_guard<std::mutex> lock(list.mutex);
        list.dialogs.push_back(p);
    }
    p->hDlg = CreateHostWindow(DialogWndProc, p);
    return true;
}

}  // namespace

}  // namespace port_linux

HWND CreateDialogIndirectParamW(HINSTANCE, const DLGTEMPLATE* pTemplate, HWND, DLGPROC pfnDialogProc,
                                LPARAM lInitParam) {
    port_linux::DialogTemplate t;
    if (pfnDialogProc == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    if (!port_linux::ReadDialogTemplate(pTemplate, &t)) return nullptr;
    DWORD dwError = ERROR_SUCCESS;
    port_linux::XLink* pLink = port_linux::ThreadXLink(&dwError);
    if (pLink == nullptr) {
        SetLastError(dwError);
        return nullptr;
    }
    // Hands over the X connection's descriptor with its pump, so that the thread can serve X
    // events as well as messages. Done before the windows exist, and thus before they can cause
    // events.
    port_linux::SetThreadEventSource({ConnectionNumber(pLink->pDisplay), port_linux::PumpLink, pLink});

    port_linux::DialogState* p = port_linux::LayOutDialog(t, pLink, pfnDialogProc);
    if (!port_linux::PublishDialog(p)) return nullptr;
    // Called directly, with the result ignored. The dialog is already listed and has its handle,
    // so the procedure can use GetDlgItem or SetDlgItemTextW at once, and what it sets is in place
    // before the first showing.
    pfnDialogProc(p->hDlg, WM_INITDIALOG, 0, lInitParam);
    if ((t.dwStyle & WS_VISIBLE) && !p->fEnded) ShowWindow(p->hDlg, SW_SHOW);
    return p->hDlg;
}

BOOL EndDialog(HWND hDlg, int nResult) {
    port_linux::DialogState* p = port_linux::DialogOf(hDlg);
    if (p == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // Ending a dialog only records the result and hides the window. The state stays listed, so the
    // handle and its controls can still be used afterwards.
    p->nResult = nResult;
    p->fEnded = true;
    ShowWindow(hDlg, SW_HIDE);
    return TRUE;
}

HWND GetDlgItem(HWND hDlg, int nId) {
    port_linux::DialogState* p = port_linux::DialogOf(hDlg);
    if (p == nullptr) return nullptr;
    for (auto& pControl : p->controls) {
        // Ids are compared as 16 bits, so an nId of -1 finds a control stored as 0xFFFF. If
        // several controls share an id, the first in template order wins.
        if (pControl->wId == static_cast<WORD>(nId)) return pControl->hWnd;
    }
    return nullptr;
}

BOOL SetDlgItemTextW(HWND hDlg, int nId, LPCWSTR pszText) {
    HWND hControl = GetDlgItem(hDlg, nId);
    if (hControl == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // Goes through a message and does not touch strText here, because only the dialog's thread may
    // use that string.
    return SendMessageW(hControl, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(pszText ? pszText : u"")) ? TRUE : FALSE;
}

UINT GetDlgItemTextW(HWND hDlg, int nId, LPWSTR pszText, int cchMax) {
    HWND hControl = GetDlgItem(hDlg, nId);
    // A negative cchMax must not get through: cast to WPARAM it would pass for an enormous buffer.
    // The caller's buffer is left untouched when 0 is returned here.
    if (hControl == nullptr || pszText == nullptr || cchMax <= 0) return 0;
    return static_cast<UINT>(
        SendMessageW(hControl, WM_GETTEXT, static_cast<WPARAM>(cchMax), reinterpret_cast<LPARAM>(pszText)));
}

LRESULT SendDlgItemMessageW(HWND hDlg, int nId, UINT uMsg, WPARAM wParam, LPARAM lParam) {
    HWND hControl = GetDlgItem(hDlg, nId);
    return hControl ? SendMessageW(hControl, uMsg, wParam, lParam) : 0;
}

// 0 stands both for an index other than the two screen sizes and for a thread without a display
// link.
int GetSystemMetrics(int nIndex) {
    port_linux::XLink* pLink = port_linux::ThreadXLink(nullptr);
    if (pLink == nullptr) return 0;
    if (nIndex == SM_CXSCREEN) return pLink->cxScreen;
    if (nIndex == SM_CYSCREEN) return pLink->cyScreen;
    return 0;
}

BOOL GetWindowRect(HWND hWnd, RECT* pRect) {
    if (pRect == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (port_linux::DialogPlacement(hWnd, nullptr, pRect, nullptr)) return TRUE;
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
}

// Applies position and size first, then the topmost state, then visibility, so a dialog shown by
// the same call appears in its new place. On a dead link the geometry is skipped, yet the call
// still returns TRUE.
BOOL SetWindowPos(HWND hWnd, HWND hWndInsertAfter, int x, int y, int cx, int cy, UINT uFlags) {
    port_linux::DialogState* p = port_linux::DialogOf(hWnd);
    if (p == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    {
        std::lock_guard<std::recursive_mutex> xlock(port_linux::XLock());
        if (!p->pLink->fDead) {
            Display* d = p->pLink->pDisplay;
            if (!(uFlags & SWP_NOMOVE)) {
                p->x = x;
                p->y = y;
            }
            // A size that is not positive is ignored and the old one kept, since X would refuse
            // it. The calls below therefore use p->cx and p->cy, not the arguments.
            if (!(uFlags & SWP_NOSIZE) && cx > 0 && cy > 0) {
                p->cx = cx;
                p->cy = cy;
            }
            if (!(uFlags & (SWP_NOMOVE | SWP_NOSIZE))) {
                port_linux::x11.XMoveResizeWindow(d, p->xWindow, p->x, p->y, static_cast<unsigned>(p->cx),
                                            static_cast<unsigned>(p->cy));
            } else if (!(uFlags & SWP_NOMOVE)) {
                port_linux::x11.XMoveWindow(d, p->xWindow, p->x, p->y);
            } else if (!(uFlags & SWP_NOSIZE)) {
                port_linux::x11.XResizeWindow(d, p->xWindow, static_cast<unsigned>(p->cx), static_cast<unsigned>(p->cy));
            }
            // The hints state one fixed size and the position, so they have to be renewed after a
            // change or the window manager would go on holding the dialog to the old values.
            port_linux::SetSizeHints(p);
        }
    }
    if (!(uFlags & SWP_NOZORDER)) {
        // Only these two special values are acted on; placing the dialog behind some other window
        // is ignored without an error.
        if (hWndInsertAfter == HWND_TOPMOST || hWndInsertAfter == HWND_NOTOPMOST) {
            p->fTopmost = hWndInsertAfter == HWND_TOPMOST;
            p->SetAboveState();
        }
    }
    if (uFlags & SWP_SHOWWINDOW) ShowWindow(hWnd, SW_SHOW);
    if (uFlags & SWP_HIDEWINDOW) ShowWindow(hWnd, SW_HIDE);
    return TRUE;
}

// Returns whether the dialog was visible before the call, not whether the call worked. Every
// command but SW_HIDE simply shows the window, and showing one that is already mapped does not
// raise it.
BOOL ShowWindow(HWND hWnd, int nCmdShow) {
    port_linux::DialogState* p = port_linux::DialogOf(hWnd);
    if (p == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    const bool fWasVisible = p->fVisible;
    std::lock_guard<std::recursive_mutex> xlock(port_linux::XLock());
    if (p->pLink->fDead) {
        p->fVisible = nCmdShow != SW_HIDE;
        return fWasVisible;
    }
    Display* d = p->pLink->pDisplay;
    if (nCmdShow == SW_HIDE) {
        // Withdrawing, unlike a plain unmap, also notifies the window manager through the root
        // window, so it stops managing the dialog and a later map counts as a new one.
        if (p->fMapped) port_linux::x11.XWithdrawWindow(d, p->xWindow, p->pLink->nScreen);
        p->fMapped = false;
        p->fVisible = false;
    } else {
        if (!p->fMapped) {
            p->SetAboveState();  // the property, read by a window manager when it maps the window
            port_linux::x11.XMapRaised(d, p->xWindow);
        }
        p->fMapped = true;
        p->fVisible = true;
    }
    port_linux::x11.XSync(d, False);
    return fWasVisible;
}

BOOL IsWindowVisible(HWND hWnd) {
    if (port_linux::DialogState* p = port_linux::DialogOf(hWnd)) return p->fVisible ? TRUE : FALSE;
    if (port_linux::ControlState* c = port_linux::ControlOf(hWnd)) {
        // A control is visible only if its own style says so and its dialog is shown, whatever the
        // style of a control in a hidden dialog.
        return (c->dwStyle & WS_VISIBLE) && c->pDialog->fVisible ? TRUE : FALSE;
    }
    return FALSE;
}

BOOL UpdateWindow(HWND hWnd) {
    port_linux::DialogState* p = port_linux::DialogOf(hWnd);
    if (p == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // A hidden dialog has nothing to draw and that counts as success; the Expose events after
    // mapping will paint it.
    if (!p->fVisible) return TRUE;
    // Draws straight from the stored state without sending WM_PAINT, so the dialog procedure is
    // not involved.
    p->PaintFrame();
    for (auto& pControl : p->controls) pControl->Paint();
    return TRUE;
}
