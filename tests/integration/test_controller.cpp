// plxce under a controlling program (-pm:N): every report and progress value
// arrives as a window message over the descriptor, WM_IMG_DONE last, and
// nothing of the reports on standard output.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/integration/controller.h"
#include "tests/support/plxce_run.h"
#include "tests/support/tempdir.h"
#include "tests/support/wine.h"

using namespace testsupport;

namespace {

class ControlledRun : public PlxceTest {
  protected:
    void SetUp() override {
        m_strDisk = m_dir.File("disk.img");
        MakeSparseFile(m_strDisk, 8192 * 512);
        WriteFileBytes(m_dir.File("image.plx"), PatternedFlatImage(5000, 31));
    }
    ProcessResult RunControlled(Controller& controller, std::vector<std::string> args,
                                const std::string& strStdin = "", std::function<void(pid_t)> onStart = {}) {
        ProcessOptions options;
        options.env = {{"PLXCE_NO_SLEEP", "1"}, {"PLXCE_DSK1", m_strDisk + ",heads=4,spt=32"}};
        options.unsetEnv = {"DISPLAY", "PLXCE_DEBUG"};
        options.strStdin = strStdin;
        options.strWorkDir = m_dir.Path();
        options.inheritFds = {controller.ChildFd()};
        options.onStart = std::move(onStart);
        args.insert(args.begin(), "-pm:" + std::to_string(controller.ChildFd()));
        return RunPlxce(args, options);
    }
    std::string m_strDisk;
};

TEST_F(ControlledRun, ReportsAndProgressArriveAsMessages) {
    PLXCE_SKIP_ON_WIN32(kSocketController);
    Controller controller;
    ProcessResult r = RunControlled(controller, {"-y", "-writeflat", "image.plx"});
    std::vector<Message> messages = controller.Finish();
    ASSERT_EQ(r.nExitCode, 0) << r.strStdout;
    EXPECT_EQ(r.strStdout, "");  // no banner, no report, no progress line
    EXPECT_EQ(WithoutRunDescription(r.strStderr), "plxce: reset requested\n");

    EXPECT_EQ(Statuses(messages), kFlatWriteStatuses);
    ExpectProtocolOrder(messages, true);
}

TEST_F(ControlledRun, PromptsStayOnTheConsoleWithoutWindowedMode) {
    PLXCE_SKIP_ON_WIN32(kSocketController);
    Controller controller;
    ProcessResult r = RunControlled(controller, {"-writeflat", "image.plx"}, "yes\n\n");
    std::vector<Message> messages = controller.Finish();
    ASSERT_EQ(r.nExitCode, 0);
    EXPECT_NE(r.strStdout.find("Type NO to exit, or YES to continue: "), std::string::npos);
    EXPECT_NE(r.strStdout.find("The system will now be rebooted."), std::string::npos);
    EXPECT_EQ(r.strStdout.find("Performing FLATCOPY"), std::string::npos);
    EXPECT_EQ(r.strStdout.find("completed."), std::string::npos);
    EXPECT_EQ(Statuses(messages).size(), 3u);
    EXPECT_EQ(messages.back().dwMessage, WM_IMG_DONE);
}

TEST_F(ControlledRun, FailuresKeepTheirChannelsAndStillEndWithDone) {
    PLXCE_SKIP_ON_WIN32(kSocketController);
    // Too large: printed directly on standard output in every mode.
    WriteFileBytes(m_dir.File("big.plx"), PatternedFlatImage(9000, 31));
    {
        Controller controller;
        ProcessResult r = RunControlled(controller, {"-y", "-writeflat", "big.plx"});
        std::vector<Message> messages = controller.Finish();
        EXPECT_EQ(r.nExitCode, 4);
        EXPECT_EQ(r.strStdout, "***ERROR*** The target disk is too small!\n");
        ASSERT_FALSE(messages.empty());
        EXPECT_EQ(messages.back().dwMessage, WM_IMG_DONE);
    }
    // An invalid header: a message box owned by the window (on the console
    // here, as no window system is present), never a status message.
    std::vector<uint8_t> bad = PatternedFlatImage(10, 31);
    bad[511]++;
    WriteFileBytes(m_dir.File("bad.plx"), bad);
    {
        Controller controller;
        ProcessResult r = RunControlled(controller, {"-y", "-writeflat", "bad.plx"});
        std::vector<Message> messages = controller.Finish();
        EXPECT_EQ(r.nExitCode, 4);
        EXPECT_NE(r.strStdout.find("QV Belvor Thin Client Imaging Tool, Version 3.03.000"), std::string::npos);
        EXPECT_NE(r.strStdout.find("***ERROR*** Invalid image file!"), std::string::npos);
        for (const Message& m : messages) EXPECT_EQ(m.text.find(u"Invalid image"), std::u16string::npos);
        EXPECT_EQ(messages.back().dwMessage, WM_IMG_DONE);
    }
    // A missing image: WM_IMG_DONE too, with exit code 1.
    {
        Controller controller;
        ProcessResult r = RunControlled(controller, {"-y", "-writeflat", "missing.plx"});
        std::vector<Message> messages = controller.Finish();
        EXPECT_EQ(r.nExitCode, 1);
        EXPECT_NE(r.strStdout.find("ERROR: The image file does not exist."), std::string::npos);
        ASSERT_EQ(messages.size(), 1u);
        EXPECT_EQ(messages.back().dwMessage, WM_IMG_DONE);
    }
}

TEST_F(ControlledRun, ANumberThatIsNoControllerCountsAsNoWindow) {
    // Descriptor 57 is not open in the child, and descriptor 3 is the first
    // one the tool opens itself (the device): neither is a controller, so
    // the run reports on the console and nothing is written over the disk.
    // On Win32 none of the numbers is a window's handle: the same.
    ProcessOptions options;
    // PLXCE_DEBUG is set here, while the other runs remove it, and the standard error text about
    // the window is checked below.
    options.env = {{"PLXCE_NO_SLEEP", "1"}, {"PLXCE_DSK1", m_strDisk + ",heads=4,spt=32"}, {"PLXCE_DEBUG", "1"}};
    options.unsetEnv = {"DISPLAY"};
    options.strWorkDir = m_dir.Path();
    std::vector<uint8_t> image = ReadFileBytes(m_dir.File("image.plx"));
    // The first 512 bytes are the header, which is not written to the disk, so the comparison
    // starts behind it.
    const std::vector<uint8_t> data(image.begin() + 512, image.end());
    // Descriptor 1 is open in the child, but as standard output, so being open is not enough to
    // count as a controller.
    for (const char* pszWindow : {"-pm:57", "-pm:3", "-pm:1"}) {
        SCOPED_TRACE(pszWindow);
        // The disk is made anew for each value, so data left by the previous pass cannot satisfy
        // the comparison at the end.
        MakeSparseFile(m_strDisk, 8192 * 512);
        ProcessResult r = RunPlxce({pszWindow, "-y", "-writeflat", "image.plx"}, options);
        EXPECT_EQ(r.nExitCode, 0);
        // rfind with position 0 can match only at the start, so this requires the banner to be the
        // very first output.
        EXPECT_EQ(r.strStdout.rfind("QV Pavane Imaging Tool, Version 3.03.000\n", 0), 0u) << r.strStdout;
        EXPECT_NE(r.strStdout.find("Performing FLATCOPY to target device..."), std::string::npos);
        EXPECT_NE(r.strStderr.find("names no controlling program's window"), std::string::npos);
        EXPECT_EQ(ReadFileRange(m_strDisk, 0, data.size()), data);
    }
}

TEST_F(ControlledRun, AControllerThatGoesAwayLeavesTheRestOnTheConsole) {
    PLXCE_SKIP_ON_WIN32(kSocketController);
    ProcessOptions options;
    options.env = {{"PLXCE_NO_SLEEP", "1"}, {"PLXCE_DSK1", m_strDisk + ",heads=4,spt=32"}};
    options.unsetEnv = {"DISPLAY", "PLXCE_DEBUG"};
    options.strWorkDir = m_dir.Path();
    int sock[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sock), 0);
    close(sock[0]);
    options.inheritFds = {sock[1]};
    ProcessResult r = RunPlxce({"-pm:" + std::to_string(sock[1]), "-y", "-writeflat", "image.plx"}, options);
    close(sock[1]);
    EXPECT_EQ(r.nExitCode, 0);
    // No banner (a window was given), but every report after the first
    // failed message on standard output.
    EXPECT_EQ(r.strStdout.find("QV Pavane Imaging Tool"), std::string::npos);
    EXPECT_NE(r.strStdout.find("Performing FLATCOPY to target device..."), std::string::npos);
    EXPECT_EQ(ConsoleProgress(r.strStdout).back(), 100);
    std::vector<uint8_t> image = ReadFileBytes(m_dir.File("image.plx"));
    EXPECT_EQ(ReadFileRange(m_strDisk, 0, image.size() - 512), std::vector<uint8_t>(image.begin() + 512, image.end()));
}

// A controller that takes the requests but never answers counts as gone
// after the bound, and the flat write finishes on the console. The bound is
// shortened for the test (PLXCE_CONTROLLER_TIMEOUT_MS); the one below shows
// the real one.
TEST_F(ControlledRun, ASilentControllerCountsAsGoneAfterTheBound) {
    PLXCE_SKIP_ON_WIN32(kSocketController);
    int sock[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sock), 0);
    ProcessOptions options;
    options.env = {{"PLXCE_NO_SLEEP", "1"},
                   {"PLXCE_DSK1", m_strDisk + ",heads=4,spt=32"},
                   {"PLXCE_CONTROLLER_TIMEOUT_MS", "200"},
                   {"PLXCE_DEBUG", "1"}};
    options.unsetEnv = {"DISPLAY"};
    options.strWorkDir = m_dir.Path();
    options.inheritFds = {sock[1]};
    ProcessResult r = RunPlxce({"-pm:" + std::to_string(sock[1]), "-y", "-writeflat", "image.plx"}, options);
    close(sock[0]);
    close(sock[1]);
    EXPECT_EQ(r.nExitCode, 0);
    EXPECT_NE(r.strStdout.find("Operation completed successfully"), std::string::npos);
    const std::string strGone = "controller on descriptor " + std::to_string(sock[1]) +
                                " did not answer within 200 ms; it counts as gone";
    EXPECT_NE(r.strStderr.find(strGone), std::string::npos) << r.strStderr;
    EXPECT_EQ(r.strStderr.find("counts as gone"), r.strStderr.rfind("counts as gone"));  // once
    std::vector<uint8_t> image = ReadFileBytes(m_dir.File("image.plx"));
    EXPECT_EQ(ReadFileRange(m_strDisk, 0, image.size() - 512), std::vector<uint8_t>(image.begin() + 512, image.end()));
}

// The time-out (ms) with which a thread of process pid waits in poll(2) on
// one descriptor, from /proc/PID/task/TID/syscall; -1 while none does.
long PollTimeoutOf(pid_t pid) {
#ifdef SYS_poll
    const std::string strTasks = "/proc/" + std::to_string(pid) + "/task";
    DIR* pDir = opendir(strTasks.c_str());
    if (pDir == nullptr) return -1;
    long lTimeout = -1;
    while (const dirent* pEntry = readdir(pDir)) {
        if (pEntry->d_name[0] == '.') continue;
        std::ifstream in(strTasks + "/" + pEntry->d_name + "/syscall");
        long lNumber = -1;
        std::string strFds, strCount, strTimeout;
        if (!(in >> lNumber >> strFds >> strCount >> strTimeout) || lNumber != SYS_poll) continue;
        if (std::stoul(strCount, nullptr, 16) == 1) lTimeout = static_cast<int>(std::stoul(strTimeout, nullptr, 16));
    }
    closedir(pDir);
    return lTimeout;
#else
    (void)pid;
    return -1;
#endif
}

// A controller that answers its first request late: only once the tool is
// seen waiting for that answer. The tool waits for it and goes on reporting
// to the controller, not to the console; the time-out it hands the kernel
// for that wait is the bound, 10 s, read instead of waited out.
TEST_F(ControlledRun, AControllerThatAnswersLateIsWaitedForUpToTheBound) {
    PLXCE_SKIP_ON_WIN32(kSocketController);
#ifndef SYS_poll
    GTEST_SKIP() << "no poll(2) system call to watch on this architecture";
#endif
    std::promise<pid_t> started;
    std::shared_future<pid_t> child = started.get_future().share();
    long lTimeoutMs = -1;
    Controller controller([&] {
        const pid_t pid = child.get();
        // A bounded poll of the tool's state, well inside the tool's bound.
        for (int i = 0; i < 5000 && lTimeoutMs < 0; ++i) {
            lTimeoutMs = PollTimeoutOf(pid);
            if (lTimeoutMs < 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    ProcessResult r = RunControlled(controller, {"-y", "-writeflat", "image.plx"}, "",
                                    [&](pid_t pid) { started.set_value(pid); });
    std::vector<Message> messages = controller.Finish();
    EXPECT_EQ(r.nExitCode, 0);
    EXPECT_EQ(r.strStdout, "");  // every report reached the controller, the late one too
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.back().dwMessage, WM_IMG_DONE);
    EXPECT_GT(lTimeoutMs, 9000);
    EXPECT_LE(lTimeoutMs, 10000);
    std::vector<uint8_t> image = ReadFileBytes(m_dir.File("image.plx"));
    EXPECT_EQ(ReadFileRange(m_strDisk, 0, image.size() - 512), std::vector<uint8_t>(image.begin() + 512, image.end()));
}

}  // namespace
