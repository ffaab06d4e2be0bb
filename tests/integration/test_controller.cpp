// plxce under a controlling program (-pm:N): every report and progress value
// arrives as a window message over the descriptor, WM_IMG_DONE last, and
// nothing of the reports on standard output.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "tests/integration/controller.h"
#include "tests/support/plxce_run.h"
#include "tests/support/tempdir.h"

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
                                const std::string& strStdin = "") {
        ProcessOptions options;
        options.env = {{"PLXCE_NO_SLEEP", "1"}, {"PLXCE_DSK1", m_strDisk + ",heads=4,spt=32"}};
        options.unsetEnv = {"DISPLAY", "PLXCE_DEBUG"};
        options.strStdin = strStdin;
        options.strWorkDir = m_dir.Path();
        options.inheritFds = {controller.ChildFd()};
        args.insert(args.begin(), "-pm:" + std::to_string(controller.ChildFd()));
        return RunPlxce(args, options);
    }
    std::string m_strDisk;
};

TEST_F(ControlledRun, ReportsAndProgressArriveAsMessages) {
    Controller controller;
    ProcessResult r = RunControlled(controller, {"-y", "-writeflat", "image.plx"});
    std::vector<Message> messages = controller.Finish();
    ASSERT_EQ(r.nExitCode, 0) << r.strStdout;
    EXPECT_EQ(r.strStdout, "");  // no banner, no report, no progress line
    EXPECT_EQ(WithoutRunDescription(r.strStderr), "plxce: reset requested\n");

    EXPECT_EQ(Statuses(messages), (std::vector<std::u16string>{u"Validating the image header...",
                                                               u"Performing FLATCOPY to target device...",
                                                               u"Operation completed successfully in 0 seconds!\n"}));
    std::vector<uint32_t> progress;
    for (const Message& m : messages) {
        if (m.dwMessage == WM_IMG_PROGRESS) {
            EXPECT_TRUE(m.text.empty());
            progress.push_back(m.dwWParam);
        }
    }
    ASSERT_FALSE(progress.empty());
    for (size_t i = 1; i < progress.size(); ++i) EXPECT_LT(progress[i - 1], progress[i]);
    EXPECT_EQ(progress.back(), 100u);
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.back().dwMessage, WM_IMG_DONE);
    EXPECT_EQ(messages.back().dwWParam, 0u);
    int nDone = 0;
    for (const Message& m : messages) nDone += m.dwMessage == WM_IMG_DONE;
    EXPECT_EQ(nDone, 1);
}

TEST_F(ControlledRun, PromptsStayOnTheConsoleWithoutWindowedMode) {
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
    ProcessOptions options;
    options.env = {{"PLXCE_NO_SLEEP", "1"}, {"PLXCE_DSK1", m_strDisk + ",heads=4,spt=32"}, {"PLXCE_DEBUG", "1"}};
    options.unsetEnv = {"DISPLAY"};
    options.strWorkDir = m_dir.Path();
    std::vector<uint8_t> image = ReadFileBytes(m_dir.File("image.plx"));
    const std::vector<uint8_t> data(image.begin() + 512, image.end());
    for (const char* pszWindow : {"-pm:57", "-pm:3", "-pm:1"}) {
        SCOPED_TRACE(pszWindow);
        MakeSparseFile(m_strDisk, 8192 * 512);
        ProcessResult r = RunPlxce({pszWindow, "-y", "-writeflat", "image.plx"}, options);
        EXPECT_EQ(r.nExitCode, 0);
        EXPECT_EQ(r.strStdout.rfind("QV Pavane Imaging Tool, Version 3.03.000\n", 0), 0u) << r.strStdout;
        EXPECT_NE(r.strStdout.find("Performing FLATCOPY to target device..."), std::string::npos);
        EXPECT_NE(r.strStderr.find("names no controlling program's window"), std::string::npos);
        EXPECT_EQ(ReadFileRange(m_strDisk, 0, data.size()), data);
    }
}

TEST_F(ControlledRun, AControllerThatGoesAwayLeavesTheRestOnTheConsole) {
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

TEST_F(ControlledRun, ASilentControllerDelaysTheRunByTheBoundOnly) {
    // The controller takes the requests but never answers: after 10 s it
    // counts as gone and the flat write finishes on the console.
    int sock[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sock), 0);
    ProcessOptions options;
    options.env = {{"PLXCE_NO_SLEEP", "1"}, {"PLXCE_DSK1", m_strDisk + ",heads=4,spt=32"}};
    options.unsetEnv = {"DISPLAY", "PLXCE_DEBUG"};
    options.strWorkDir = m_dir.Path();
    options.inheritFds = {sock[1]};
    const auto start = std::chrono::steady_clock::now();
    ProcessResult r = RunPlxce({"-pm:" + std::to_string(sock[1]), "-y", "-writeflat", "image.plx"}, options);
    const double dSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    close(sock[0]);
    close(sock[1]);
    EXPECT_EQ(r.nExitCode, 0);
    EXPECT_GE(dSeconds, 9.5);
    EXPECT_LT(dSeconds, 30.0);
    EXPECT_NE(r.strStdout.find("Operation completed successfully"), std::string::npos);
    std::vector<uint8_t> image = ReadFileBytes(m_dir.File("image.plx"));
    EXPECT_EQ(ReadFileRange(m_strDisk, 0, image.size() - 512), std::vector<uint8_t>(image.begin() + 512, image.end()));
}

}  // namespace
