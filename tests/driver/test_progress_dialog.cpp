// The progress dialog in-process: its resources as the build compiled them,
// the template reader and line layout, and the dialog itself on a private
// Xvfb, judged by xdotool, xwininfo, xprop and the pixels of xwd screenshots.
// Screenshots are kept in $PLXCE_SCREENSHOTS when that names a folder.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "driver/progress_dialog.h"
#include "port_linux/dialog_template.h"
#include "port_linux/text_layout.h"
#include "port_linux/x11_link.h"
#include "report/options.h"
#include "report/report.h"
#include "resources/resource_ids.h"
#include "tests/support/process.h"
#include "tests/support/xserver.h"
#include "workstation/text.h"

using namespace testsupport;

namespace {

// Checks the progress dialog at three levels: the compiled resource bytes parsed back and compared
// field by field, the line-wrapping functions with a made-up character width, and a live dialog
// read both through its window handle and through the X server. The live test is one long sequence
// on a single dialog, so each step starts from the state the step before left behind. The case
// without a display starts this same binary again, with a filter and an environment marker that
// let the child test do its work only there.
const char kCaption[] = "QV Pavane Imaging Utility V3.03.000";
const char kMessage[] =
    "One moment please, while your flash disk is formatted and the factory installation is restored....";

// Copies one resource of the running executable, which a null module handle stands for. A resource
// that is not found gives an empty vector, so the callers' parse or size assertion reports it.
std::vector<uint8_t> ResourceBytes(WORD wId, LPCWSTR pszType) {
    HRSRC hRes = FindResourceW(nullptr, MAKEINTRESOURCE(wId), pszType);
    if (hRes == nullptr) return {};
    const BYTE* pb = static_cast<const BYTE*>(LockResource(LoadResource(nullptr, hRes)));
    return std::vector<uint8_t>(pb, pb + SizeofResource(nullptr, hRes));
}

TEST(ProgressResources, DialogTemplateIsAsTheProgramDefinesIt) {
    std::vector<uint8_t> bytes = ResourceBytes(IDD_PROGRESS, RT_DIALOG);
    port_linux::DialogTemplate t;
    ASSERT_TRUE(port_linux::ParseDialogTemplate(bytes.data(), bytes.size(), &t));
    EXPECT_EQ(t.dwStyle, 0x90C008C0u);
    EXPECT_EQ(t.dwExStyle, 0x00020200u);
    EXPECT_EQ(t.x, 0);
    EXPECT_EQ(t.y, 0);
    EXPECT_EQ(t.cx, 225);
    EXPECT_EQ(t.cy, 87);
    EXPECT_FALSE(t.fMenu);
    EXPECT_FALSE(t.fCustomClass);
    EXPECT_EQ(ws::Utf16ToUtf8(t.strCaption), kCaption);
    EXPECT_TRUE(t.fFont);
    EXPECT_EQ(t.wPointSize, 8);
    EXPECT_EQ(t.strFont, u"System");
    struct Expected {
        WORD wId;
        const char16_t* pszClass;
        int16_t x, y, cx, cy;
        DWORD dwStyle, dwExStyle;
        const char* pszText;
    } expected[] = {
        {IDC_MESSAGE, u"STATIC", 5, 5, 210, 20, 0x50020000u, 0, kMessage},
        {IDC_PROGRESS, u"msctls_progress32", 5, 65, 215, 15, 0x50800000u, 0, "Progress1"},
        {IDC_STATUS, u"STATIC", 5, 35, 215, 25, 0x50020201u, WS_EX_CLIENTEDGE, "Static"},
    };
    ASSERT_EQ(t.items.size(), std::size(expected));
    for (size_t i = 0; i < t.items.size(); ++i) {
        SCOPED_TRACE(i);
        const port_linux::DialogItem& item = t.items[i];
        EXPECT_EQ(item.wId, expected[i].wId);
        EXPECT_EQ(_wcsicmp(item.strClass.c_str(), expected[i].pszClass), 0);
        EXPECT_EQ(item.x, expected[i].x);
        EXPECT_EQ(item.y, expected[i].y);
        EXPECT_EQ(item.cx, expected[i].cx);
        EXPECT_EQ(item.cy, expected[i].cy);
        EXPECT_EQ(item.dwStyle, expected[i].dwStyle);
        EXPECT_EQ(item.dwExStyle, expected[i].dwExStyle);
        EXPECT_EQ(ws::Utf16ToUtf8(item.strText), expected[i].pszText);
    }
    // Every shorter copy is refused, and nothing is read past its end (the
    // copies are exactly as long as stated, for AddressSanitizer to see).
    size_t cbNeeded = bytes.size();
    while (cbNeeded > 0) {
        std::vector<uint8_t> cut(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(cbNeeded - 1));
        port_linux::DialogTemplate ignored;
        if (!port_linux::ParseDialogTemplate(cut.data(), cut.size(), &ignored)) break;
        --cbNeeded;  // trailing padding
    }
    for (size_t cb = 0; cb < cbNeeded; ++cb) {
        std::unique_ptr<uint8_t[]> pCut(new uint8_t[cb ? cb : 1]);
        memcpy(pCut.get(), bytes.data(), cb);
        port_linux::DialogTemplate ignored;
        EXPECT_FALSE(port_linux::ParseDialogTemplate(pCut.get(), cb, &ignored)) << cb;
    }
}

TEST(ProgressResources, IconGroupHoldsFourImages) {
    std::vector<uint8_t> group = ResourceBytes(IDI_APPLICATION_ICON, RT_GROUP_ICON);
    // A group is a 6-byte header followed by 14 bytes for each image, here 62 bytes. The size is
    // asserted first because the offsets below are used without a further check.
    ASSERT_EQ(group.size(), 6u + 4 * 14);
    EXPECT_EQ(group[2] | (group[3] << 8), 1);  // icons
    ASSERT_EQ(group[4] | (group[5] << 8), 4);
    // Edge length in pixels and bits per pixel, in the group's own order; one number serves as
    // width and height because the icons are square.
    const int expected[4][2] = {{32, 8}, {16, 8}, {32, 24}, {16, 32}};
    for (int i = 0; i < 4; ++i) {
        // Entry 2, for example, starts at byte 34. Within an entry, bytes 0 and 1 are width and
        // height, 6 and 7 the bit depth, 8 to 11 the image size, and 12 and 13 the resource id
        // under which the image itself is found.
        const uint8_t* e = &group[6 + 14 * i];
        EXPECT_EQ(e[0], expected[i][0]);
        EXPECT_EQ(e[1], expected[i][0]);
        EXPECT_EQ(e[6] | (e[7] << 8), expected[i][1]);
        const WORD wImage = static_cast<WORD>(e[12] | (e[13] << 8));
        std::vector<uint8_t> image = ResourceBytes(wImage, MAKEINTRESOURCE(3));  // RT_ICON
        EXPECT_EQ(image.size(), static_cast<size_t>(e[8] | (e[9] << 8) | (e[10] << 16)));
        // An icon image starts with a 40-byte bitmap header; without this check the bit count
        // below could be read past the end of a short image.
        ASSERT_GE(image.size(), 40u);
        EXPECT_EQ(image[14] | (image[15] << 8), expected[i][1]);  // biBitCount
    }
}

TEST(TextLayout, LinesBreakAtLineEndsAndSpaces) {
    auto width = [](const std::u16string& s) { return static_cast<int>(s.size()) * 10; };  // 10 px a character
    struct Case {
        std::u16string text;
        int cx;
        std::vector<std::u16string> lines;
    } cases[] = {
        {u"", 100, {}},
        {u"short", 100, {u"short"}},
        {u"one two three", 70, {u"one two", u"three"}},
        {u"a\r\n\r\nb\r\n", 100, {u"a", u"", u"b"}},
        {u"\rleading", 100, {u"", u"leading"}},
        {u"abcdefghij", 40, {u"abcd", u"efgh", u"ij"}},  // no space: broken between characters
        {u"x   y", 20, {u"x", u"y"}},
        {u"wide", 0, {u"w", u"i", u"d", u"e"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(ws::Utf16ToUtf8(c.text));
        EXPECT_EQ(port_linux::WrapText(c.text, c.cx, width), c.lines);
    }
    EXPECT_EQ(port_linux::SingleLine(u"\rCopying...\r\n"), u"Copying...");
}

// A dialog run: the private display, the dialog thread started as the
// driver starts it, and helpers to read the dialog back.
class ProgressDialogOnX : public ::testing::Test {
  protected:
    // DISPLAY must be set before a test starts the dialog, and the final 1 replaces an inherited
    // value, so the dialog cannot open on the user's own screen. A failed assertion here keeps the
    // test body from running.
    void SetUp() override {
        ASSERT_TRUE(m_server.Ok());
        setenv("DISPLAY", m_server.Display().c_str(), 1);
        const char* pszShots = getenv("PLXCE_SCREENSHOTS");
        if (pszShots && *pszShots) m_strShots = pszShots;
    }
    void Shoot(unsigned long ulWindow, const std::string& strName) {
        if (!m_strShots.empty()) SaveWindowPng(m_server.Display(), ulWindow, m_strShots + "/" + strName + ".png");
    }
    // The filled share of the bar from 0.0 to 1.0, measured on the screen and not taken from the
    // control's own position.
    double BarFill(unsigned long ulBar) { return ProgressBarFill(m_server.Display(), ulBar); }
    PrivateXServer m_server;
    std::string m_strShots;
};

TEST_F(ProgressDialogOnX, ShowsCentredOnTopAndFollowsTheMessages) {
    std::atomic<HWND> hwndTarget{nullptr};
    HWND hDlg = StartProgressDialog(&hwndTarget);
    ASSERT_NE(hDlg, nullptr) << nProgressDialogFailedStep.load() << " " << dwProgressDialogError.load();
    EXPECT_EQ(hwndTarget.load(), hDlg);
    const std::string& d = m_server.Display();

    const unsigned long ulDialog = WaitForWindowNamed(d, kCaption);
    ASSERT_NE(ulDialog, 0u);
    XWindowInfo info = WindowInfo(d, ulDialog);
    EXPECT_TRUE(info.fViewable);
    EXPECT_EQ(info.x, 512 - (info.cx >> 1));
    EXPECT_EQ(info.y, 384 - (info.cy >> 1));
    EXPECT_EQ(WindowTextProperty(d, ulDialog, "_NET_WM_NAME"), kCaption);
    EXPECT_NE(WindowProperty(d, ulDialog, "_NET_WM_STATE").find("_NET_WM_STATE_ABOVE"), std::string::npos);

    std::vector<unsigned long> children = ChildWindows(d, ulDialog);
    ASSERT_EQ(children.size(), 3u);
    const unsigned long ulMessage = children[0], ulBar = children[1], ulStatus = children[2];
    EXPECT_EQ(WindowTextProperty(d, ulMessage, "_NET_WM_NAME"), kMessage);
    EXPECT_EQ(WindowTextProperty(d, ulStatus, "_NET_WM_NAME"), "Static");
    // The controls lie inside the dialog, none cut off by its edge.
    for (unsigned long ul : children) {
        XWindowInfo c = WindowInfo(d, ul);
        EXPECT_GE(c.x, info.x);
        EXPECT_LE(c.x + c.cx, info.x + info.cx);
        EXPECT_LE(c.y + c.cy, info.y + info.cy);
    }
    Shoot(ulDialog, "dialog-initial");
    EXPECT_EQ(BarFill(ulBar), 0.0);

    const struct {
        WPARAM wPercent;
        double dFill;
    } steps[] = {{0, 0.0}, {50, 0.5}, {100, 1.0}};
    for (const auto& step : steps) {
        SCOPED_TRACE(step.wPercent);
        EXPECT_EQ(SendMessageW(hDlg, WM_IMG_PROGRESS, step.wPercent, 0), TRUE);
        EXPECT_NEAR(BarFill(ulBar), step.dFill, 0.01);
        Shoot(ulDialog, "dialog-" + std::to_string(step.wPercent));
    }
    // The bar's position stays within 0..100.
    EXPECT_EQ(SendDlgItemMessageW(hDlg, IDC_PROGRESS, PBM_SETPOS, 150, 0), 100);
    EXPECT_EQ(SendDlgItemMessageW(hDlg, IDC_PROGRESS, PBM_GETPOS, 0, 0), 100);
    SendDlgItemMessageW(hDlg, IDC_PROGRESS, PBM_SETPOS, static_cast<WPARAM>(-5), 0);
    EXPECT_EQ(SendDlgItemMessageW(hDlg, IDC_PROGRESS, PBM_GETPOS, 0, 0), 0);
    EXPECT_EQ(BarFill(ulBar), 0.0);

    // A status text is kept exactly as sent, leading carriage return included,
    // and drawn; a null text counts as "".
    WCHAR szStatus[] = u"\rCopying folder and data areas....\r\n";
    EXPECT_EQ(SendMessageW(hDlg, WM_IMG_STATUS, 0, reinterpret_cast<LPARAM>(szStatus)), TRUE);
    szStatus[1] = u'X';  // the sender's buffer may change once the message is handled
    WCHAR szRead[64];
    EXPECT_EQ(GetDlgItemTextW(hDlg, IDC_STATUS, szRead, 64), 36u);
    EXPECT_EQ(std::u16string(szRead), u"\rCopying folder and data areas....\r\n");
    EXPECT_EQ(WindowTextProperty(d, ulStatus, "_NET_WM_NAME"), "\rCopying folder and data areas....\r\n");
    Pixels status = WindowPixels(d, ulStatus);
    int nDark = 0;
    for (int y = 3; y < status.cy - 3; ++y)
        for (int x = 3; x < status.cx - 3; ++x) nDark += (status.At(x, y) & 0xC0C0C0) == 0;  // dark text
    EXPECT_GT(nDark, 50);
    Shoot(ulDialog, "dialog-status");
    SendMessageW(hDlg, WM_IMG_STATUS, 0, 0);
    EXPECT_EQ(GetDlgItemTextW(hDlg, IDC_STATUS, szRead, 64), 0u);
    SendMessageW(hDlg, WM_IMG_MESSAGE, 0, reinterpret_cast<LPARAM>(u"Capturing the flash disk..."));
    EXPECT_EQ(WindowTextProperty(d, ulMessage, "_NET_WM_NAME"), "Capturing the flash disk...");

    // The window manager's close button does not end the dialog. Then
    // another client's window over the whole screen: the dialog comes back
    // on top. That raise answers an event the dialog's thread takes from its
    // connection after the close request, and a status posted after it
    // follows anything the close request may have posted to the dialog: once
    // both are seen, the request has been handled.
    {
        // Under the host's lock, as every Xlib call of this process is made.
        std::lock_guard<std::recursive_mutex> xlock(port_linux::XLock());
        Display* pDisplay = XOpenDisplay(d.c_str());
        ASSERT_NE(pDisplay, nullptr);
        XEvent event{};
        event.xclient.type = ClientMessage;
        event.xclient.window = ulDialog;
        event.xclient.message_type = XInternAtom(pDisplay, "WM_PROTOCOLS", False);
        event.xclient.format = 32;
        event.xclient.data.l[0] = static_cast<long>(XInternAtom(pDisplay, "WM_DELETE_WINDOW", False));
        XSendEvent(pDisplay, ulDialog, False, NoEventMask, &event);
        XSync(pDisplay, False);
        XCloseDisplay(pDisplay);
    }
    const std::string strPid = XCommand(d, "xlogo -geometry 1024x768+0+0 >/dev/null 2>&1 & echo $!");
    const unsigned long ulLogo = WaitForWindowNamed(d, "xlogo");
    EXPECT_NE(ulLogo, 0u);
    EXPECT_TRUE(WaitUntil([&] { return !StackTopFirst(d).empty() && StackTopFirst(d)[0] == ulDialog; }, 5000));
    Shoot(0, "dialog-over-another-window");
    const int nPid = atoi(strPid.c_str());
    if (nPid > 0) kill(nPid, SIGTERM);
    static const WCHAR szAfterClose[] = u"after the close request";
    EXPECT_TRUE(PostMessageW(hDlg, WM_IMG_STATUS, 0, reinterpret_cast<LPARAM>(szAfterClose)));
    EXPECT_TRUE(WaitUntil(
        [&] { return GetDlgItemTextW(hDlg, IDC_STATUS, szRead, 64) == 23 && std::u16string(szRead) == szAfterClose; },
        5000));
    EXPECT_TRUE(WindowInfo(d, ulDialog).fViewable);
    EXPECT_TRUE(IsWindowVisible(hDlg));

    // Done: hidden, not destroyed.
    EXPECT_EQ(SendMessageW(hDlg, WM_IMG_DONE, 0, 0), TRUE);
    EXPECT_FALSE(WindowInfo(d, ulDialog).fViewable);
    EXPECT_TRUE(IsWindow(hDlg));
    EXPECT_FALSE(IsWindowVisible(hDlg));
}

TEST(ProgressDialogFallback, NoDisplayEndsTheWaitOnItsFailure) {
    for (const char* pszDisplay : {"", ":4711"}) {  // unset, and a display with no server
        SCOPED_TRACE(pszDisplay);
        ProcessOptions options;
        if (*pszDisplay) {
            options.env["DISPLAY"] = pszDisplay;
        } else {
            options.unsetEnv.push_back("DISPLAY");
        }
        options.env["PLXCE_PROGRESS_DIALOG_CHILD"] = "1";
        options.env["PLXCE_DEBUG"] = "1";
        options.nTimeoutSeconds = 20;
        ProcessResult r = RunProcess({"/proc/self/exe", "--gtest_filter=ProgressDialogFallback.Child"}, options);
        EXPECT_EQ(r.nExitCode, 0) << r.strStdout << r.strStderr;
        // The wait ended on the dialog thread's failure, not on its bound
        // ("the dialog did not appear in time").
        EXPECT_NE(r.strStderr.find("plxce: no progress dialog: the dialog could not be created (error "),
                  std::string::npos)
            << r.strStderr;
    }
}

// Run by the test above in a process of its own (the display decision is
// made once per process).
TEST(ProgressDialogFallback, Child) {
    if (!getenv("PLXCE_PROGRESS_DIALOG_CHILD")) GTEST_SKIP() << "run by NoDisplayEndsTheWaitOnItsFailure";
    std::atomic<HWND> hwndTarget{nullptr};
    EXPECT_EQ(StartProgressDialog(&hwndTarget), nullptr);
    EXPECT_EQ(hwndTarget.load(), nullptr);
    EXPECT_EQ(nProgressDialogFailedStep.load(), PDS_CREATE_DIALOG);
    const DWORD dwError = dwProgressDialogError.load();
    EXPECT_TRUE(dwError == ERROR_NOT_SUPPORTED || dwError == ERROR_NOT_READY) << dwError;
}

}  // namespace
