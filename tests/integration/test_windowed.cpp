// The built plxce in windowed mode (-w) on a private Xvfb: the confirmation,
// the progress dialog and the reboot notice as real windows, answered with
// the keyboard through xdotool; the fallbacks without a usable display.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/capture_fixture.h"
#include "tests/support/compact_image.h"
#include "tests/support/fat_tools.h"
#include "tests/support/plxce_run.h"
#include "tests/support/tempdir.h"
#include "tests/support/wine.h"
#include "tests/support/xserver.h"

using namespace testsupport;

namespace {

const char kDialogCaption[] = "QV Pavane Imaging Utility V3.03.000";
const char kConfirmCaption[] = "QV Pavane Imaging Tool, Version 3.03.000";
const char kRebootCaption[] = "QV Belvor Thin Client Imaging Tool, Version 3.03.000";
// Why these checks do not apply to plxce.exe under Wine.
constexpr const char* kWineControls =
    "the checks read the dialog's controls as X windows of their own, and Wine draws a dialog's controls inside its "
    "window: Win32Build.TheWindowedDialogIsMadeFromTheProgramsResource checks plxce.exe's dialog on an X server";
constexpr const char* kLinuxFallbacks =
    "the console stand-in of the message boxes and the X11 libraries loaded at run time are the Linux port's: "
    "plxce.exe shows Wine's windows, or none";

const char kMessage[] =
    "One moment please, while your flash disk is formatted and the factory installation is restored....";

bool ImageFileValid(const std::string& strPath) {
    const std::vector<uint8_t> header = ReadFileRange(strPath, 0, 512);
    unsigned sum = 0;
    for (uint8_t b : header) sum += b;
    return header.size() == 512 && memcmp(&header[2], "!QV_DRN_STAR", 12) == 0 && sum % 256 == 0;
}

size_t Count(const std::string& s, const std::string& what) {
    size_t n = 0;
    for (size_t i = s.find(what); i != std::string::npos; i = s.find(what, i + what.size())) ++n;
    return n;
}

// Every window created on a display from the moment this is made: the
// root's SubstructureNotify events, selected and confirmed by a round trip
// before anything else runs, so that no window can come and go unseen.
class WindowCreations {
  public:
    explicit WindowCreations(const std::string& strDisplay) : m_pDisplay(XOpenDisplay(strDisplay.c_str())) {
        if (m_pDisplay == nullptr) return;
        XSelectInput(m_pDisplay, DefaultRootWindow(m_pDisplay), SubstructureNotifyMask);
        XSync(m_pDisplay, False);
    }
    ~WindowCreations() {
        if (m_pDisplay) XCloseDisplay(m_pDisplay);
    }
    WindowCreations(const WindowCreations&) = delete;
    WindowCreations& operator=(const WindowCreations&) = delete;
    bool Ok() const { return m_pDisplay != nullptr; }
    // The windows created so far (a round trip first: every event the
    // server sent before it has arrived).
    int Count() {
        XSync(m_pDisplay, False);
        XEvent event;
        while (XCheckTypedEvent(m_pDisplay, CreateNotify, &event)) ++m_nCreated;
        return m_nCreated;
    }

  private:
    Display* m_pDisplay;
    int m_nCreated = 0;
};

class Windowed : public PlxceTest {
  protected:
    void SetUp() override {
        m_strDisk = m_dir.File("disk.img");
        MakeSparseFile(m_strDisk, 8192 * 512);
        WriteFileBytes(m_dir.File("image.plx"), PatternedFlatImage(4096, 29));
        const char* pszShots = getenv("PLXCE_SCREENSHOTS");
        if (pszShots && *pszShots) m_strShots = pszShots;
    }
    // Starts plxce on the display against DSK1 = strDevice; the result
    // arrives when it ends. With fPause the 2-second pause after the
    // operation is kept (to look at the finished dialog).
    std::future<ProcessResult> Start(const std::vector<std::string>& args, const std::string& strDevice,
                                     bool fPause = false) {
        ProcessOptions options;
        options.env = {
            {"DISPLAY", m_server.Display()}, {"PLXCE_DSK1", strDevice}, {"PLXCE_BIOS", m_dir.File("no-bios-window")}};
        if (!fPause) options.env["PLXCE_NO_SLEEP"] = "1";
        options.unsetEnv = {"PLXCE_DEBUG"};
        if (fPause) options.unsetEnv.push_back("PLXCE_NO_SLEEP");
        options.strWorkDir = m_dir.Path();
        options.nTimeoutSeconds = 120;
        return std::async(std::launch::async, [args, options] { return RunPlxce(args, options); });
    }
    void Shoot(unsigned long ulWindow, const std::string& strName) {
        if (!m_strShots.empty()) SaveWindowPng(m_server.Display(), ulWindow, m_strShots + "/" + strName + ".png");
    }
    double BarFill(unsigned long ulBar) { return ProgressBarFill(m_server.Display(), ulBar); }
    std::string Text(unsigned long ulWindow) {
        return WindowTextProperty(m_server.Display(), ulWindow, "_NET_WM_NAME");
    }
    void Key(const std::string& strKey) { XCommand(m_server.Display(), "xdotool key " + strKey); }

    // The run up to the answered confirmation: the dialog is up with its
    // first texts and an empty bar, centred and above others, and owns the
    // confirmation. Returns the dialog, its status line and its bar.
    struct DialogWindows {
        unsigned long ulDialog = 0, ulMessage = 0, ulStatus = 0, ulBar = 0;
    };
    DialogWindows CheckConfirmation(const std::string& strShotPrefix) {
        DialogWindows w;
        const std::string& d = m_server.Display();
        const unsigned long ulConfirm = WaitForWindowNamed(d, kConfirmCaption);
        EXPECT_NE(ulConfirm, 0u);
        w.ulDialog = WaitForWindowNamed(d, kDialogCaption);
        EXPECT_NE(w.ulDialog, 0u);
        if (!ulConfirm || !w.ulDialog) return w;
        XWindowInfo info = WindowInfo(d, w.ulDialog);
        EXPECT_EQ(info.x, 512 - (info.cx >> 1));
        EXPECT_EQ(info.y, 384 - (info.cy >> 1));
        EXPECT_NE(WindowProperty(d, ulConfirm, "WM_TRANSIENT_FOR").find(Hex(w.ulDialog)), std::string::npos);
        std::vector<unsigned long> children = ChildWindows(d, w.ulDialog);
        EXPECT_EQ(children.size(), 3u);
        if (children.size() != 3) return w;
        w.ulMessage = children[0];
        w.ulBar = children[1];
        w.ulStatus = children[2];
        EXPECT_EQ(Text(w.ulMessage), kMessage);
        EXPECT_EQ(Text(w.ulStatus), "Static");
        EXPECT_EQ(BarFill(w.ulBar), 0.0);
        // The confirmation lies above the dialog.
        std::vector<unsigned long> stack = StackTopFirst(d);
        EXPECT_FALSE(stack.empty());
        if (!stack.empty()) {
            EXPECT_EQ(stack[0], ulConfirm);
        }
        Shoot(0, strShotPrefix + "-confirmation");
        return w;
    }
    static std::string Hex(unsigned long ul) {
        char sz[32];
        snprintf(sz, sizeof(sz), "0x%lx", ul);
        return sz;
    }
    // After WM_IMG_DONE: the dialog is hidden and owns the reboot notice,
    // which is answered with Return.
    void AnswerRebootNotice(const DialogWindows& w, const std::string& strShotPrefix) {
        const std::string& d = m_server.Display();
        const unsigned long ulReboot = WaitForWindowNamed(d, kRebootCaption, 20000);
        ASSERT_NE(ulReboot, 0u);
        EXPECT_FALSE(WindowInfo(d, w.ulDialog).fViewable);
        EXPECT_NE(WindowProperty(d, ulReboot, "WM_TRANSIENT_FOR").find(Hex(w.ulDialog)), std::string::npos);
        Shoot(0, strShotPrefix + "-reboot");
        Key("Return");
    }

    PrivateXServer m_server;
    std::string m_strDisk, m_strShots;
};

TEST_F(Windowed, FlatWriteShowsTheDialogAndAsksInWindows) {
    PLXCE_SKIP_ON_WIN32(kWineControls);
    ASSERT_TRUE(m_server.Ok());
    const std::string& d = m_server.Display();
    // 4096 sectors in 16 KiB chunks: 128 write requests of 30 ms each.
    std::future<ProcessResult> run =
        Start({"-w", "-writeflat", "image.plx"}, m_strDisk + ",heads=4,spt=32,delay=30", true);
    DialogWindows w = CheckConfirmation("flat-write");
    ASSERT_NE(w.ulBar, 0u);
    Key("Return");

    // Under way: the status as sent, the bar partly filled.
    EXPECT_TRUE(WaitUntil([&] { return Text(w.ulStatus) == "Performing FLATCOPY to target device..."; }, 10000));
    double dFill = 0;
    EXPECT_TRUE(WaitUntil(
        [&] {
            dFill = BarFill(w.ulBar);
            return dFill > 0.05 && dFill < 0.95;
        },
        10000));
    Shoot(w.ulDialog, "flat-write-under-way");
    // Another client maps a window over the screen: the dialog stays on top.
    const std::string strPid = XCommand(d, "xlogo -geometry 1024x768+0+0 >/dev/null 2>&1 & echo $!");
    EXPECT_NE(WaitForWindowNamed(d, "xlogo"), 0u);
    EXPECT_TRUE(WaitUntil([&] { return !StackTopFirst(d).empty() && StackTopFirst(d)[0] == w.ulDialog; }, 5000));
    if (atoi(strPid.c_str()) > 0) kill(atoi(strPid.c_str()), SIGTERM);
    // The end: the completion text during the pause after the operation, a
    // full bar.
    EXPECT_TRUE(
        WaitUntil([&] { return Text(w.ulStatus).rfind("Operation completed successfully in ", 0) == 0; }, 20000));
    EXPECT_NEAR(BarFill(w.ulBar), 1.0, 0.01);
    Shoot(w.ulDialog, "flat-write-done");
    AnswerRebootNotice(w, "flat-write");

    ProcessResult r = run.get();
    EXPECT_EQ(r.nExitCode, 0) << r.strStdout << r.strStderr;
    EXPECT_EQ(r.strStdout, "");  // everything went to the windows
    EXPECT_EQ(WithoutRunDescription(r.strStderr), "plxce: reset requested\n");
    std::vector<uint8_t> image = ReadFileBytes(m_dir.File("image.plx"));
    EXPECT_EQ(ReadFileRange(m_strDisk, 0, image.size() - 512), std::vector<uint8_t>(image.begin() + 512, image.end()));
}

TEST_F(Windowed, RestoreShowsTheDialogAndAsksInWindows) {
    PLXCE_SKIP_ON_WIN32(kWineControls);
    ASSERT_TRUE(m_server.Ok());
    const std::vector<TreeItem> tree = {{"README.TXT", false, "restored\r\n"},
                                        {"Windows/nk.bin", false, std::string(300000, 'w')}};
    CompactImageOptions options;
    options.bSectorsPerCluster = 8;
    options.dwVolumeSectors = 65536;
    ASSERT_GT(BuildCompactImage(m_dir.File("compact.plx"), tree, options).qwFileBytes, 0u);
    MakeSparseFile(m_strDisk, 65536ull * 512);
    std::future<ProcessResult> run = Start({"-w", "compact.plx"}, m_strDisk + ",heads=16,spt=63,delay=20", true);
    DialogWindows w = CheckConfirmation("restore");
    ASSERT_NE(w.ulBar, 0u);
    Key("Return");
    EXPECT_TRUE(WaitUntil([&] { return Text(w.ulStatus).rfind("Completed successfully! (", 0) == 0; }, 30000));
    EXPECT_NEAR(BarFill(w.ulBar), 1.0, 0.01);
    Shoot(w.ulDialog, "restore-done");
    AnswerRebootNotice(w, "restore");
    ProcessResult r = run.get();
    EXPECT_EQ(r.nExitCode, 0) << r.strStdout << r.strStderr;
    EXPECT_NE(r.strStderr.find("plxce: reset requested\n"), std::string::npos);
    EXPECT_EQ(FsckProblems(FsckVolume(m_strDisk, 63 * 512, (65520ull - 63) * 512)), "");
    EXPECT_EQ(DescribeTreeDifference(SortedTree(tree), ReadVolumeTree(m_strDisk, 63 * 512)), "");
}

// A compact capture asks nothing first; its own explanatory text replaces
// the dialog's, and the statuses and the bar follow the copy.
TEST_F(Windowed, CompactCaptureShowsItsOwnMessage) {
    PLXCE_SKIP_ON_WIN32(kWineControls);
    ASSERT_TRUE(m_server.Ok());
    const std::string& d = m_server.Display();
    const UnitDisk unit = MakeCaptureSource(m_dir.File("unit.img"), 4, 40);
    const std::vector<uint8_t> before = ReadFileBytes(unit.strPath);
    std::future<ProcessResult> run = Start({"-w", "-nor", "-imgcopy", "unit.plx"}, unit.Device() + ",delay=25", true);
    const unsigned long ulDialog = WaitForWindowNamed(d, kDialogCaption);
    ASSERT_NE(ulDialog, 0u);
    std::vector<unsigned long> children = ChildWindows(d, ulDialog);
    ASSERT_EQ(children.size(), 3u);
    EXPECT_TRUE(
        WaitUntil([&] { return Text(children[0]) == "Copying volume to PLX file, one moment please..."; }, 10000));
    EXPECT_TRUE(WaitUntil([&] { return Text(children[2]) == "Copying folder and data areas...\r\n"; }, 10000))
        << Text(children[2]);
    // The bar fills as the data is copied (the dialog goes when the run ends).
    EXPECT_TRUE(WaitUntil([&] { return BarFill(children[1]) > 0.0; }, 30000));
    Shoot(ulDialog, "compact-capture-under-way");
    ProcessResult r = run.get();
    EXPECT_EQ(r.nExitCode, 0) << r.strStdout << r.strStderr;
    EXPECT_EQ(r.strStdout, "");
    EXPECT_EQ(ReadFileBytes(unit.strPath), before);
    EXPECT_TRUE(ImageFileValid(m_dir.File("unit.plx")));
}

TEST_F(Windowed, EscapeOnTheConfirmationLeavesTheDiskAlone) {
    PLXCE_SKIP_ON_WIN32(kWineControls);
    ASSERT_TRUE(m_server.Ok());
    std::future<ProcessResult> run = Start({"-w", "-writeflat", "image.plx"}, m_strDisk + ",heads=4,spt=32");
    DialogWindows w = CheckConfirmation("escape");
    Key("Escape");
    ProcessResult r = run.get();
    EXPECT_EQ(r.nExitCode, 1);
    EXPECT_EQ(r.strStdout, "");
    EXPECT_EQ(ReadFileRange(m_strDisk, 0, 8192 * 512), std::vector<uint8_t>(8192 * 512, 0));
    EXPECT_FALSE(WindowInfo(m_server.Display(), w.ulDialog).fFound);  // the process and its windows are gone
}

TEST_F(Windowed, DisplayThatDiesUnderTheRunDoesNotStopIt) {
    PLXCE_SKIP_ON_WIN32(kWineControls);
    ASSERT_TRUE(m_server.Ok());
    std::future<ProcessResult> run =
        Start({"-y", "-w", "-writeflat", "image.plx"}, m_strDisk + ",heads=4,spt=32,delay=20");
    const unsigned long ulDialog = WaitForWindowNamed(m_server.Display(), kDialogCaption);
    ASSERT_NE(ulDialog, 0u);
    // The display goes while the data is being written: once the bar shows it.
    const std::vector<unsigned long> children = ChildWindows(m_server.Display(), ulDialog);
    ASSERT_EQ(children.size(), 3u);
    EXPECT_TRUE(WaitUntil([&] { return BarFill(children[1]) > 0.0; }, 30000));
    m_server.Kill();
    ProcessResult r = run.get();
    EXPECT_EQ(r.nExitCode, 0) << r.strStdout << r.strStderr;
    std::vector<uint8_t> image = ReadFileBytes(m_dir.File("image.plx"));
    EXPECT_EQ(ReadFileRange(m_strDisk, 0, image.size() - 512), std::vector<uint8_t>(image.begin() + 512, image.end()));
}

TEST_F(Windowed, FallbacksWithoutAUsableDisplay) {
    PLXCE_SKIP_ON_WIN32(kLinuxFallbacks);
    ASSERT_TRUE(m_server.Ok());
    const std::map<std::string, std::string> env = {{"PLXCE_DSK1", m_strDisk + ",heads=4,spt=32"}};
    // No DISPLAY: the console form, with the message boxes asked there.
    ProcessResult console = Run({"-w", "-writeflat", "image.plx"}, "ok\nok\n", env);
    EXPECT_EQ(console.nExitCode, 0);
    EXPECT_EQ(console.strStdout.find("QV Pavane Imaging Tool, Version 3.03.000\n"), std::string::npos);  // no banner
    EXPECT_EQ(console.strStdout.rfind("\n[QV Pavane Imaging Tool, Version 3.03.000]\nWARNING! This utility", 0), 0u);
    // A display with no server: the same bytes, and the wait for the dialog
    // ends on its failure, not on the bound of that wait.
    std::map<std::string, std::string> deadEnv = env;
    deadEnv["DISPLAY"] = ":4711";
    deadEnv["PLXCE_DEBUG"] = "1";
    ProcessResult dead = Run({"-w", "-writeflat", "image.plx"}, "ok\nok\n", deadEnv);
    EXPECT_EQ(dead.nExitCode, 0);
    EXPECT_EQ(dead.strStdout, console.strStdout);
    EXPECT_EQ(Count(dead.strStderr, "plxce: no progress dialog: "), 1u) << dead.strStderr;
    EXPECT_NE(dead.strStderr.find("plxce: no progress dialog: the dialog could not be created (error "),
              std::string::npos)
        << dead.strStderr;

    // -pm: with -w on a live display: no window of the tool's own at all,
    // the prompts on the console.
    int sock[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sock), 0);
    std::thread controller([&] {
        uint8_t rgb[4096];
        for (;;) {
            ssize_t n = read(sock[0], rgb, 12);
            if (n != 12) return;
            const uint32_t cch = rgb[8] | (rgb[9] << 8);
            size_t cb = 2 * cch;
            while (cb > 0) {
                ssize_t got = read(sock[0], rgb, cb < sizeof(rgb) ? cb : sizeof(rgb));
                if (got <= 0) return;
                cb -= static_cast<size_t>(got);
            }
            int32_t answer = 1;
            if (write(sock[0], &answer, 4) != 4) return;
        }
    });
    ProcessOptions options;
    options.env = {{"PLXCE_DSK1", m_strDisk + ",heads=4,spt=32"},
                   {"PLXCE_NO_SLEEP", "1"},
                   {"DISPLAY", m_server.Display()},
                   {"PLXCE_BIOS", m_dir.File("no-bios-window")}};
    options.strStdin = "ok\nok\n";
    options.strWorkDir = m_dir.Path();
    options.inheritFds = {sock[1]};
    WindowCreations creations(m_server.Display());
    ASSERT_TRUE(creations.Ok());
    ProcessResult controlled = RunPlxce({"-pm:" + std::to_string(sock[1]), "-w", "-writeflat", "image.plx"}, options);
    close(sock[1]);
    shutdown(sock[0], SHUT_RDWR);
    controller.join();
    close(sock[0]);
    EXPECT_EQ(controlled.nExitCode, 0) << controlled.strStdout;
    EXPECT_EQ(creations.Count(), 0);
    EXPECT_NE(controlled.strStdout.find("[QV Pavane Imaging Tool, Version 3.03.000]"), std::string::npos);
    EXPECT_NE(controlled.strStdout.find("[QV Belvor Thin Client Imaging Tool, Version 3.03.000]"), std::string::npos);
    EXPECT_EQ(controlled.strStdout.find("Performing FLATCOPY"), std::string::npos);
}

// A display is unusable, as one that cannot be opened, when the X11
// libraries cannot be loaded or lack a function the tool calls: the run
// asks on the console, and one line says why (on standard error, or on the
// debug output when that is shown).
TEST_F(Windowed, BrokenX11LibrariesCountAsNoDisplay) {
    PLXCE_SKIP_ON_WIN32(kLinuxFallbacks);
    ASSERT_TRUE(m_server.Ok());
    const std::map<std::string, std::string> env = {{"PLXCE_DSK1", m_strDisk + ",heads=4,spt=32"}};
    const ProcessResult console = Run({"-w", "-writeflat", "image.plx"}, "ok\nok\n", env);
    ASSERT_EQ(console.nExitCode, 0) << console.strStderr;
    struct Case {
        const char* pszLibraries;
        bool fDebug;
        const char* pszLine;
    };
    const Case cases[] = {
        {PLXCE_X11_LACKING_FUNCTIONS_DIR, false, "plxce: no windows: libX11.so.6 has no XAllocColor: "},
        {PLXCE_XFT_UNLOADABLE_DIR, false, "plxce: no windows: cannot load libXft.so.2: libplxce-absent.so.1: "},
        {PLXCE_XFT_UNLOADABLE_DIR, true, "host: no windows: cannot load libXft.so.2: libplxce-absent.so.1: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.pszLibraries) + (c.fDebug ? " (debug output)" : ""));
        std::map<std::string, std::string> broken = env;
        broken["DISPLAY"] = m_server.Display();
        broken["LD_LIBRARY_PATH"] = c.pszLibraries;
        if (c.fDebug) broken["PLXCE_DEBUG"] = "1";
        const ProcessResult r = Run({"-w", "-writeflat", "image.plx"}, "ok\nok\n", broken);
        EXPECT_EQ(r.nExitCode, 0) << r.strStderr;
        EXPECT_EQ(r.strStdout, console.strStdout);
        EXPECT_EQ(Count(r.strStderr, "no windows: "), 1u) << r.strStderr;
        EXPECT_NE(r.strStderr.find(c.pszLine), std::string::npos) << r.strStderr;
        if (c.fDebug) {
            // The wait for the dialog ends on the failure, not on its bound.
            EXPECT_NE(r.strStderr.find("plxce: no progress dialog: the dialog could not be created (error "),
                      std::string::npos)
                << r.strStderr;
        }
    }
    std::vector<uint8_t> image = ReadFileBytes(m_dir.File("image.plx"));
    EXPECT_EQ(ReadFileRange(m_strDisk, 0, image.size() - 512), std::vector<uint8_t>(image.begin() + 512, image.end()));
}

// The X11 libraries are no link dependency of the program: a run that
// opens no window does not load them.
TEST(WindowedProgram, DoesNotLinkTheX11Libraries) {
    PLXCE_SKIP_ON_WIN32("the ELF dependencies of the Linux program: Win32Build.NeedsNoDllBeyondTheSystems is plxce.exe's");
    const ProcessResult r = RunProcess({"readelf", "-d", PlxcePath()});
    ASSERT_EQ(r.nExitCode, 0) << r.strStderr;
    EXPECT_NE(r.strStdout.find("(NEEDED)"), std::string::npos);
    for (const char* pszLibrary : {"[libX11.", "[libXft.", "[libfontconfig.", "[libfreetype.", "[libxcb."}) {
        EXPECT_EQ(r.strStdout.find(pszLibrary), std::string::npos) << pszLibrary << " in\n" << r.strStdout;
    }
}

}  // namespace
