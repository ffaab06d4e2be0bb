// plxce.exe, the Win32 build under Wine, controlled by a real window:
// controller_window.exe (tests/win32/) creates a window with its own window
// procedure, starts plxce.exe with -pm:HWND and records every message of the
// protocol the window receives, each text read from the tool's process
// while the tool waits on the message, and the message boxes the tool shows
// owned by the window, answered as the user at the desktop would. The
// Linux build makes each run too, under the socket-pair controller: both
// builds must send the same messages in the same order. What the runs
// write is judged by fsck.fat, mtools and byte comparison.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/integration/controller.h"
#include "tests/support/capture_fixture.h"
#include "tests/support/compact_image.h"
#include "tests/support/fat_tools.h"
#include "tests/support/plxce_run.h"
#include "tests/support/wine.h"

using namespace testsupport;

namespace {

// One line of the window's record.
struct WindowEvent {
    std::string strName;     // WM_IMG_..., "MessageBox" or "exit"
    uint32_t dwValue = 0;    // wParam; a box's answer (IDOK 1, IDCANCEL 2); the exit code
    std::u16string text;     // the text read from the tool; a box's text
    std::u16string caption;  // a box's caption
    std::string strButtons;  // a box's buttons: "OK" or "OK Cancel"
};

// A field of the record with its escapes undone (\\, \t, \r, \n, \uXXXX).
// The record's own marks (\!...) stay as they stand, so that they show.
std::u16string Unescaped(const std::string& strField) {
    std::u16string text;
    for (size_t i = 0; i < strField.size(); ++i) {
        const char c = strField[i];
        if (c != '\\' || i + 1 == strField.size()) {
            text += static_cast<char16_t>(static_cast<unsigned char>(c));
            continue;
        }
        const char e = strField[++i];
        if (e == 'u' && i + 4 < strField.size()) {
            text += static_cast<char16_t>(std::stoul(strField.substr(i + 1, 4), nullptr, 16));
            i += 4;
        } else {
            const std::map<char, char16_t> simple = {{'\\', u'\\'}, {'t', u'\t'}, {'r', u'\r'}, {'n', u'\n'}};
            auto it = simple.find(e);
            text += it != simple.end() ? std::u16string(1, it->second) : u"\\" + std::u16string(1, e);
        }
    }
    return text;
}

// The protocol's messages by the names the record gives them.
const std::map<std::string, uint32_t>& MessageNumbers() {
    static const std::map<std::string, uint32_t> kNumbers = {{"WM_IMG_PROGRESS", WM_IMG_PROGRESS},
                                                             {"WM_IMG_STATUS", WM_IMG_STATUS},
                                                             {"WM_IMG_MESSAGE", WM_IMG_MESSAGE},
                                                             {"WM_IMG_DONE", WM_IMG_DONE}};
    return kNumbers;
}

struct WindowRecord {
    std::string strRaw;
    std::vector<WindowEvent> events;

    std::vector<Message> Messages() const {
        std::vector<Message> messages;
        for (const WindowEvent& e : events) {
            auto it = MessageNumbers().find(e.strName);
            if (it != MessageNumbers().end()) messages.push_back({it->second, e.dwValue, e.text});
        }
        return messages;
    }
    std::vector<WindowEvent> Boxes() const {
        std::vector<WindowEvent> boxes;
        std::copy_if(events.begin(), events.end(), std::back_inserter(boxes),
                     [](const WindowEvent& e) { return e.strName == "MessageBox"; });
        return boxes;
    }
    // The events' names in order, boxes and the exit included.
    std::vector<std::string> Names() const {
        std::vector<std::string> names;
        for (const WindowEvent& e : events)
            if (names.empty() || names.back() != e.strName) names.push_back(e.strName);
        return names;
    }
};

WindowRecord ReadRecord(const std::string& strPath) {
    WindowRecord record;
    std::ifstream in(strPath, std::ios::binary);
    std::stringstream raw;
    raw << in.rdbuf();
    record.strRaw = raw.str();
    std::istringstream lines(record.strRaw);
    for (std::string strLine; std::getline(lines, strLine);) {
        std::vector<std::string> fields;
        std::istringstream parts(strLine);
        for (std::string strField; std::getline(parts, strField, '\t');) fields.push_back(strField);
        if (strLine.empty() || strLine.back() == '\t') fields.emplace_back();
        WindowEvent e;
        e.strName = fields[0];
        if (fields.size() > 1) {
            const std::string& strValue = fields[1];
            const bool fNumber = !strValue.empty() && strValue.find_first_not_of("0123456789") == std::string::npos;
            EXPECT_TRUE(fNumber) << "not a number: " << strLine;
            if (fNumber) e.dwValue = static_cast<uint32_t>(std::stoull(strValue));
        }
        if (e.strName == "MessageBox" && fields.size() == 5) {
            e.strButtons = fields[2];
            e.caption = Unescaped(fields[3]);
            e.text = Unescaped(fields[4]);
        } else if (fields.size() > 2) {
            e.text = Unescaped(fields[2]);
        }
        record.events.push_back(e);
    }
    return record;
}

// The elapsed seconds a completion text names, as N: the two builds may
// take a different number of whole seconds.
std::u16string WithoutSeconds(std::u16string text) {
    const std::u16string strUnit = u" seconds";
    size_t at = text.find(strUnit);
    if (at == std::u16string::npos) return text;
    size_t begin = at;
    while (begin > 0 && text[begin - 1] >= u'0' && text[begin - 1] <= u'9') --begin;
    return text.replace(begin, at - begin, u"N");
}

std::vector<std::u16string> WithoutSeconds(std::vector<std::u16string> texts) {
    for (std::u16string& text : texts) text = WithoutSeconds(text);
    return texts;
}

// The messages as lines (name, wParam, text), for comparisons that show
// the difference.
std::vector<std::string> Lines(const std::vector<Message>& messages) {
    std::vector<std::string> lines;
    for (const Message& m : messages) {
        std::string strLine = std::to_string(m.dwMessage);
        for (const auto& [strName, dwNumber] : MessageNumbers())
            if (dwNumber == m.dwMessage) strLine = strName;
        strLine += " " + std::to_string(m.dwWParam) + " ";
        for (char16_t ch : WithoutSeconds(m.text)) {
            if (ch == u'\r') {
                strLine += "\\r";
            } else if (ch == u'\n') {
                strLine += "\\n";
            } else {
                strLine += static_cast<char>(ch < 0x80 ? ch : '?');
            }
        }
        lines.push_back(strLine);
    }
    return lines;
}

struct WindowRun {
    ProcessResult result;  // of the controller: the tool's standard output and error, its exit code
    WindowRecord record;
};

struct SocketRun {
    ProcessResult result;
    std::vector<Message> messages;
};

// What the controlling window does besides recording.
struct WindowBehaviour {
    bool fCancel = false;  // answers message boxes with Cancel (else OK)
    int nLeaveAfter = 0;   // is destroyed while it handles the N-th message (0: stays)
};

class WindowControlled : public PlxceTest {
  protected:
    void SetUp() override {
        const std::string strWhy = WineUnavailable({"plxce.exe", "controller_window.exe"});
        if (!strWhy.empty()) GTEST_SKIP() << strWhy;
    }
    // plxce.exe under the window, DSK1: on strDisk with its options.
    WindowRun RunUnderWindow(const std::string& strDisk, const std::string& strDiskOptions,
                             const std::vector<std::string>& args, const WindowBehaviour& behaviour = {},
                             std::map<std::string, std::string> env = {}) {
        env["PLXCE_DSK1"] = WinePath(strDisk) + strDiskOptions;
        ProcessOptions options = Options("", env);
        options.env["PLXCE_BIOS"] = WinePath(m_dir.File("no-bios-window"));
        const std::string strRecord = m_dir.File("window-record-" + std::to_string(++m_nRuns) + ".txt");
        std::vector<std::string> argv;
        if (behaviour.fCancel) argv.push_back("--cancel");
        if (behaviour.nLeaveAfter) {
            argv.push_back("--leave-after");
            argv.push_back(std::to_string(behaviour.nLeaveAfter));
        }
        argv.push_back(WinePath(strRecord));
        argv.push_back(WinePath(Win32BuildDir() + "/plxce.exe"));
        argv.insert(argv.end(), args.begin(), args.end());
        WindowRun run;
        run.result = RunWine("controller_window.exe", argv, options);
        run.record = ReadRecord(strRecord);
        // Every text was read while its sender waited, every message was
        // sent (not posted), no lParam that should be 0 was anything else.
        EXPECT_EQ(run.record.strRaw.find("\\!"), std::string::npos) << run.record.strRaw;
        EXPECT_FALSE(run.record.events.empty());
        if (!run.record.events.empty()) {
            EXPECT_EQ(run.record.events.back().strName, "exit");
            // Wine passes the low byte of the exit status on to Linux.
            EXPECT_EQ(static_cast<int>(run.record.events.back().dwValue & 0xFF), run.result.nExitCode);
        }
        return run;
    }
    // The Linux build's run of the same command under the socket-pair
    // controller, DSK1: on strDisk.
    // Its message boxes are on the console (there is no window system):
    // strAnswers answers them.
    SocketRun RunUnderSocket(const std::string& strDisk, const std::string& strDiskOptions,
                             const std::vector<std::string>& args, const std::string& strAnswers = "",
                             std::map<std::string, std::string> env = {}) {
        Controller controller;
        env["PLXCE_DSK1"] = strDisk + strDiskOptions;
        ProcessOptions options = Options(strAnswers, env);
        options.inheritFds = {controller.ChildFd()};
        std::vector<std::string> argv = {"-pm:" + std::to_string(controller.ChildFd())};
        argv.insert(argv.end(), args.begin(), args.end());
        SocketRun run;
        run.result = RunLinuxPlxce(argv, options);
        run.messages = controller.Finish();
        return run;
    }
    struct BothRuns {
        WindowRun window;
        SocketRun linux;
    };
    // The same command by both builds, each on a fresh disk of qwSectors
    // sectors (win.img, linux.img) that begins with head.
    BothRuns RunBoth(uint64_t qwSectors, const std::string& strDiskOptions, const std::vector<std::string>& args,
                     const WindowBehaviour& behaviour = {}, const std::string& strLinuxAnswers = "",
                     const std::vector<uint8_t>& head = {}) {
        for (const char* pszDisk : {"win.img", "linux.img"}) {
            MakeSparseFile(m_dir.File(pszDisk), qwSectors * 512);
            if (!head.empty()) PatchFile(m_dir.File(pszDisk), 0, head);
        }
        BothRuns runs;
        runs.window = RunUnderWindow(m_dir.File("win.img"), strDiskOptions, args, behaviour);
        runs.linux = RunUnderSocket(m_dir.File("linux.img"), strDiskOptions, args, strLinuxAnswers);
        return runs;
    }
    int m_nRuns = 0;
};

const std::vector<TreeItem> kTree = {{"README.TXT", false, "restored\r\n"},
                                     {"Windows/nk.bin", false, std::string(200000, 'w')},
                                     {"Program Files/A long program name.exe", false, std::string(4000, 'p')}};
constexpr uint64_t kRestoreSectors = 262144;
const std::string kRestoreGeometry = ",heads=16,spt=63";

// A compact image of kTree for targets of kRestoreSectors sectors.
void BuildRestoreImage(const std::string& strPath) {
    CompactImageOptions options;
    options.bSectorsPerCluster = 8;
    options.dwVolumeSectors = kRestoreSectors;
    ASSERT_GT(BuildCompactImage(strPath, kTree, options).qwFileBytes, 0u);
}

// A restored target of kRestoreSectors sectors, judged by fsck.fat and mtools.
void ExpectRestored(const std::string& strTarget) {
    FsckResult fsck = FsckVolume(strTarget, 63 * 512, (262080ull - 63) * 512);
    EXPECT_EQ(FsckProblems(fsck), "") << fsck.strOutput;
    EXPECT_EQ(DescribeTreeDifference(SortedTree(kTree), ReadVolumeTree(strTarget, 63 * 512)), "");
}

// Narrows a text of ASCII characters.
std::string Ascii(const std::u16string& text) {
    std::string out;
    for (char16_t ch : text) out += static_cast<char>(ch < 0x80 ? ch : '?');
    return out;
}

// The window's message boxes are the ones the Linux build shows on its
// console, in the same order: caption, text and buttons.
void ExpectSameBoxes(const WindowRecord& record, const std::string& strLinuxStdout) {
    size_t at = 0;
    for (const WindowEvent& box : record.Boxes()) {
        std::string strConsole = "\n[" + Ascii(box.caption) + "]\n" + Ascii(box.text);
        if (strConsole.back() != '\n') strConsole += '\n';
        strConsole += box.strButtons == "OK" ? "Press <enter> for OK: " : "Type OK or CANCEL: ";
        at = strLinuxStdout.find(strConsole, at);
        ASSERT_NE(at, std::string::npos) << strConsole << " in " << strLinuxStdout;
        ++at;
    }
    EXPECT_EQ(strLinuxStdout.find("\n[", at), std::string::npos) << "a box the window did not get: " << strLinuxStdout;
}

// Two disk files that differ at most in the volume serial of the boot
// record at sector 63 (the restore takes it from the tick counter).
void ExpectSameButSerial(const std::string& strA, const std::string& strB) {
    ProcessResult r = RunProcess({"cmp", "-l", strA, strB});
    std::istringstream lines(r.strStdout);
    for (std::string strLine; std::getline(lines, strLine);) {
        const uint64_t qwOffset = std::stoull(strLine) - 1;  // cmp counts from 1
        EXPECT_TRUE(qwOffset >= 63 * 512 + 39 && qwOffset < 63 * 512 + 43) << "byte " << qwOffset << " differs";
    }
    EXPECT_LE(r.nExitCode, 1) << r.strStderr;
}

TEST_F(WindowControlled, FlatWriteAndRestore) {
    // No banner, no report and no progress line on the console; the
    // statuses of the Linux tests; the disk judged.
    WriteFileBytes(m_dir.File("flat.plx"), PatternedFlatImage(5000, 31));
    BuildRestoreImage(m_dir.File("compact.plx"));
    struct Case {
        const char* pszName;
        uint64_t qwSectors;
        std::string strGeometry;
        std::vector<std::string> args;
        const std::vector<std::u16string>& statuses;
        std::string strStderr;
        std::function<void()> fnJudgeDisk;  // of win.img, beside linux.img
    };
    const std::vector<uint8_t> flat = ReadFileBytes(m_dir.File("flat.plx"));
    auto judgeFlat = [&] {
        EXPECT_EQ(ReadFileRange(m_dir.File("win.img"), 0, flat.size() - 512),
                  std::vector<uint8_t>(flat.begin() + 512, flat.end()));
    };
    auto judgeRestored = [&] {
        ExpectRestored(m_dir.File("win.img"));
        ExpectSameButSerial(m_dir.File("win.img"), m_dir.File("linux.img"));
    };
    const std::vector<Case> cases = {
        {"flat write",
         8192,
         ",heads=4,spt=32",
         {"-y", "-writeflat", "flat.plx"},
         kFlatWriteStatuses,
         "plxce: reset requested\n",
         judgeFlat},
        {"restore",
         kRestoreSectors,
         kRestoreGeometry,
         {"-y", "-xb", "-nor", "compact.plx"},
         kRestoreStatuses,
         "",
         judgeRestored},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pszName);
        auto [window, linux] = RunBoth(c.qwSectors, c.strGeometry, c.args);
        ASSERT_EQ(window.result.nExitCode, 0) << window.result.strStdout << window.result.strStderr;
        EXPECT_EQ(linux.result.nExitCode, 0);
        EXPECT_EQ(window.result.strStdout, "");
        EXPECT_EQ(WithoutRunDescription(window.result.strStderr), c.strStderr);
        const std::vector<Message> messages = window.record.Messages();
        EXPECT_EQ(WithoutSeconds(Statuses(messages)), WithoutSeconds(c.statuses));
        EXPECT_EQ(Lines(messages), Lines(linux.messages));
        ExpectProtocolOrder(messages, true);
        EXPECT_TRUE(window.record.Boxes().empty());
        c.fnJudgeDisk();
    }
}

TEST_F(WindowControlled, FailedRestore) {
    // An error is a message box owned by the window, never a status and
    // never a line on the console.
    struct Case {
        const char* pszName;
        std::string strDiskOptions;
        bool fBadChecksum;
        std::u16string boxText;
        bool fDiskUntouched;
    };
    const std::vector<Case> cases = {
        {"a write request failing in the copy", ",fail-write=12", false,
         u"***ERROR*** error while writing data to target disk....\n", false},
        {"an image whose header's checksum is wrong", "", true, u"***ERROR*** Invalid image file!\n", true},
    };
    const std::vector<uint8_t> kSector0Before(512, 0xA5);
    BuildRestoreImage(m_dir.File("image.plx"));
    std::vector<uint8_t> bad = ReadFileBytes(m_dir.File("image.plx"));
    bad[511]++;
    WriteFileBytes(m_dir.File("bad.plx"), bad);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pszName);
        auto [window, linux] =
            RunBoth(kRestoreSectors, kRestoreGeometry + c.strDiskOptions,
                    {"-y", "-xb", "-nor", c.fBadChecksum ? "bad.plx" : "image.plx"}, {}, "\n", kSector0Before);

        // The restore's result -1, as the exit status's low byte.
        EXPECT_EQ(window.result.nExitCode, 255);
        EXPECT_EQ(linux.result.nExitCode, 255);
        EXPECT_EQ(window.result.strStdout, "");
        const std::vector<Message> messages = window.record.Messages();
        EXPECT_EQ(Lines(messages), Lines(linux.messages));
        ExpectProtocolOrder(messages, false);
        for (const std::u16string& text : Statuses(messages))
            EXPECT_EQ(text.find(u"Completed successfully"), std::u16string::npos);
        const std::vector<WindowEvent> boxes = window.record.Boxes();
        ASSERT_EQ(boxes.size(), 1u) << window.record.strRaw;
        EXPECT_EQ(boxes[0].caption, u"QV Belvor Thin Client Imaging Tool, Version 3.03.000");
        EXPECT_EQ(boxes[0].text, c.boxText);
        EXPECT_EQ(boxes[0].strButtons, "OK");
        ExpectSameBoxes(window.record, linux.result.strStdout);
        // The box is answered before the run ends.
        const std::vector<std::string> names = window.record.Names();
        ASSERT_GE(names.size(), 3u);
        EXPECT_EQ(std::vector<std::string>(names.end() - 3, names.end()),
                  (std::vector<std::string>{"MessageBox", "WM_IMG_DONE", "exit"}));
        // A refused image leaves the disk as it was; a restore that failed
        // on the way leaves it without a partition table, as the Linux
        // build does.
        const std::vector<uint8_t> sector0 = ReadFileRange(m_dir.File("win.img"), 0, 512);
        EXPECT_EQ(sector0, c.fDiskUntouched ? kSector0Before : std::vector<uint8_t>(512, 0));
        ExpectSameButSerial(m_dir.File("win.img"), m_dir.File("linux.img"));
    }
}

TEST_F(WindowControlled, CompactCapture) {
    UnitDisk unit = MakeCaptureSource(m_dir.File("unit.img"), 4, 130);
    const std::vector<uint8_t> before = ReadFileBytes(unit.strPath);
    const std::string strGeometry = ",heads=" + std::to_string(UNIT_HEADS);
    const std::map<std::string, std::string> env = {{"PLXCE_LOCAL_TIME", CAPTURE_TIME}};
    WindowRun window = RunUnderWindow(unit.strPath, strGeometry, {"-imgcopy", "-nor", "win.plx"}, {}, env);
    SocketRun linux = RunUnderSocket(unit.strPath, strGeometry, {"-imgcopy", "-nor", "linux.plx"}, "", env);

    ASSERT_EQ(window.result.nExitCode, 0) << window.result.strStdout << window.result.strStderr;
    EXPECT_EQ(linux.result.nExitCode, 0);
    EXPECT_EQ(window.result.strStdout, linux.result.strStdout);
    const std::vector<Message> messages = window.record.Messages();
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages[0].dwMessage, WM_IMG_MESSAGE);
    EXPECT_EQ(messages[0].text, u"Copying volume to PLX file, one moment please...");
    EXPECT_EQ(Lines(messages), Lines(linux.messages));
    ExpectProtocolOrder(messages, true);
    EXPECT_TRUE(window.record.Boxes().empty());
    EXPECT_EQ(ReadFileBytes(m_dir.File("win.plx")), ReadFileBytes(m_dir.File("linux.plx")));
    EXPECT_EQ(ReadFileBytes(unit.strPath), before);
}

TEST_F(WindowControlled, WindowedPromptsAreBoxesOfTheWindow) {
    // -w with a window given: no dialog of the tool's own, the prompts are
    // message boxes owned by the controlling window.
    WriteFileBytes(m_dir.File("image.plx"), PatternedFlatImage(500, 31));
    const std::vector<uint8_t> image = ReadFileBytes(m_dir.File("image.plx"));
    const std::vector<uint8_t> data(image.begin() + 512, image.end());
    for (bool fCancel : {true, false}) {
        SCOPED_TRACE(fCancel ? "Cancel" : "OK");
        auto [window, linux] = RunBoth(1024, ",heads=4,spt=32", {"-w", "-writeflat", "image.plx"}, {fCancel, 0},
                                       fCancel ? "cancel\n" : "ok\nok\n");

        EXPECT_EQ(window.result.nExitCode, fCancel ? 1 : 0);
        EXPECT_EQ(window.result.strStdout, "");
        EXPECT_EQ(WithoutRunDescription(window.result.strStderr), fCancel ? "" : "plxce: reset requested\n");
        EXPECT_EQ(Lines(window.record.Messages()), Lines(linux.messages));
        ExpectProtocolOrder(window.record.Messages(), !fCancel);
        ExpectSameBoxes(window.record, linux.result.strStdout);
        const std::vector<WindowEvent> boxes = window.record.Boxes();
        ASSERT_EQ(boxes.size(), fCancel ? 1u : 2u) << window.record.strRaw;
        EXPECT_EQ(boxes[0].caption, u"QV Pavane Imaging Tool, Version 3.03.000");
        EXPECT_EQ(boxes[0].strButtons, "OK Cancel");
        EXPECT_EQ(boxes[0].dwValue, fCancel ? 2u : 1u);
        if (fCancel) {
            EXPECT_EQ(window.record.Names(), (std::vector<std::string>{"MessageBox", "WM_IMG_DONE", "exit"}));
            EXPECT_EQ(ReadFileBytes(m_dir.File("win.img")), std::vector<uint8_t>(1024 * 512, 0));
        } else {
            // The reboot notice comes after the work is reported done.
            EXPECT_EQ(window.record.Names().front(), "MessageBox");
            const std::vector<std::string> names = window.record.Names();
            EXPECT_EQ(std::vector<std::string>(names.end() - 3, names.end()),
                      (std::vector<std::string>{"WM_IMG_DONE", "MessageBox", "exit"}));
            EXPECT_EQ(boxes[1].text, u"The system will now be rebooted.\r\n\r\nPress OK to continue...");
            EXPECT_EQ(ReadFileRange(m_dir.File("win.img"), 0, data.size()), data);
        }
    }
}

TEST_F(WindowControlled, AWindowThatGoesAwayLeavesTheRestOnTheConsole) {
    // The window is destroyed while it handles the 5th message (the 3rd
    // progress value): that value is printed too, and everything after it
    // goes to the console.
    WriteFileBytes(m_dir.File("image.plx"), PatternedFlatImage(5000, 31));
    MakeSparseFile(m_dir.File("win.img"), 8192 * 512);
    WindowRun window =
        RunUnderWindow(m_dir.File("win.img"), ",heads=4,spt=32", {"-y", "-nor", "-writeflat", "image.plx"}, {false, 5});
    ASSERT_EQ(window.result.nExitCode, 0) << window.result.strStderr;
    const std::vector<Message> messages = window.record.Messages();
    ASSERT_EQ(messages.size(), 5u) << window.record.strRaw;
    EXPECT_EQ(messages[4].dwMessage, WM_IMG_PROGRESS);
    EXPECT_EQ(window.record.Names(),
              (std::vector<std::string>{"WM_IMG_STATUS", "WM_IMG_PROGRESS", "DestroyWindow", "exit"}));
    // No banner (a window was given); the console takes over at the value
    // the window was taking.
    EXPECT_EQ(window.result.strStdout.find("QV Pavane Imaging Tool"), std::string::npos);
    const std::vector<int> progress = ConsoleProgress(window.result.strStdout);
    ASSERT_FALSE(progress.empty()) << window.result.strStdout;
    EXPECT_EQ(progress.front(), static_cast<int>(messages[4].dwWParam));
    EXPECT_EQ(progress.back(), 100);
    EXPECT_NE(window.result.strStdout.find("Operation completed successfully"), std::string::npos);
    const std::vector<uint8_t> image = ReadFileBytes(m_dir.File("image.plx"));
    EXPECT_EQ(ReadFileRange(m_dir.File("win.img"), 0, image.size() - 512),
              std::vector<uint8_t>(image.begin() + 512, image.end()));
}

}  // namespace
