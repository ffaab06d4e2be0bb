// The command line as a user meets it: usage text, help tokens, the device
// listing, the prompts, and command lines that must never touch the disk.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/plxce_run.h"
#include "tests/support/tempdir.h"
#include "tests/support/wine.h"

using namespace testsupport;

namespace {

// The help test compares the whole standard output with this text, so tabs, CR LF line ends and
// the closing blank line all count. A change to the program's usage text has to be made here byte
// for byte.
const char kUsage[] =
    "Usage:  plxce -devdump\r\n"
    "\t\tTo print disk device number and associated CHS parameters.\r\n"
    "\r\n"
    "\tplxce -imgwrite [-targetdev:n] [<imgfile>]\r\n"
    "\t\tTo image a disk with an PLX style file.\r\n"
    "\r\n"
    "\tplxce -imgcopy [-targetdev:n] [<imgfile>]\r\n"
    "\t\tTo copy a disk to an PLX style file.\r\n"
    "\r\n"
    "\tplxce -flatimg [-targetdev:n] [<imgfile>]\r\n"
    "\t\tTo copy a disk to a flat PLX style file.\r\n"
    "\r\n"
    "\tplxce -flatcopy [-targetdev:n] [<imgfile>]\r\n"
    "\t\tTo image a disk with a flat PLX style file.\r\n"
    "\r\n"
    "or\r\n"
    "\tplxce [-targetdev:n] [-y] [-w] [<imgfile>]\r\n"
    "\r\n"
    "[Optional] Parameter Definitions:\r\n"
    "-icmbr:<file>\t\tinserts MBR code from specified bin file.\r\n"
    "-icpbr:<file>\t\tinserts PBR code from specified bin file.\r\n"
    "-targetdev:n\t\tWhere n=1 (default) thru 9, Sets the disk device number to image.\r\n"
    "-y\t\t\t\t\tSuppresses confirmation prompts.\r\n"
    "-w\t\t\t\t\tWindowed mode.\r\n"
    "<imgfile>\t\t\tSpecifies the image file name [FLASH.IMG].\r\n"
    "\r\n";

// Ends in a bare line feed, unlike the CR LF lines of the usage text. The windowed test relies on
// that: the same words are expected there as a caption, but not followed directly by this line
// feed.
const char kBannerFirstLine[] = "QV Pavane Imaging Tool, Version 3.03.000\n";
// Expected once per run, however often the question after it is repeated, so ExpectAnswered counts
// it apart from kAsk.
const char kConfirmText[] =
    "This utility will FORMAT your flash disk and ERASE ALL DATA currently on the\r\n"
    "disk. It will then RESTORE the operating system to the state captured in the\r\n"
    "Pavane image file (*.PLX).\r\n\r\nAre you sure you want to do this?.\r\n\r\n";
const char kAsk[] = "Type NO to exit, or YES to continue: ";

// Counts occurrences that do not overlap, since the search resumes after the whole match: "aa" is
// found once in "aaa". The text searched for must not be empty, as the position would then never
// advance.
size_t Count(const std::string& s, const std::string& what) {
    size_t n = 0;
    for (size_t pos = 0; (pos = s.find(what, pos)) != std::string::npos; pos += what.size()) ++n;
    return n;
}

// One run of the confirmation with the answers on standard input.
struct AnswerCase {
    const char* pszName;
    bool fBox;  // -w: the message box's console stand-in
    std::string strStdin;
    // Decides more than the disk's content: a written case must also exit with 0, print the reboot
    // notice and request a reset, while a declined one exits with 1 and does neither.
    bool fWritten;
    // Includes the ask that meets the end of input. With "ok\n" at the console the first answer is
    // unclear and the second ask finds nothing left to read, which declines: 2.
    size_t nAsked;  // times the confirmation asked
};

class Cli : public PlxceTest {
  protected:
    // Runs a flat write without -y, so that the confirmation has to be answered from c.strStdin,
    // and judges the answer by the disk's first sector, the exit code and the reset request. The
    // image is all 0x22 and the disk starts as zeros, so the sector shows which way the run went.
    void ExpectAnswered(const AnswerCase& c) {
        SCOPED_TRACE(c.pszName);
        const std::string strDisk = m_dir.File("disk.img");
        // Made anew for each case: a sector left by an earlier confirmed case would fail the zero
        // check of a declined one.
        MakeSparseFile(strDisk, 4096 * 512);
        WriteFileBytes(m_dir.File("image.plx"), std::vector<uint8_t>(16 * 512, 0x22));
        const std::map<std::string, std::string> env = {{"PLXCE_DSK1", strDisk + ",heads=4,spt=32"}};
        const char kBoxAsk[] = "Type OK or CANCEL: ";
        ProcessResult r = Run(c.fBox ? std::vector<std::string>{"-w", "-writeflat", "image.plx"}
                                     : std::vector<std::string>{"-writeflat", "image.plx"},
                              c.strStdin, env);
        // What the confirmation printed: all before the reboot notice.
        const std::string strAsked = r.strStdout.substr(0, r.strStdout.find("The system will now be rebooted."));
        // The reboot notice is a message box too and asks with the same prompt, so only strAsked,
        // cut off before the notice, gives the confirmation's own count. A declined run prints no
        // notice; find then returns npos and substr keeps the whole output.
        if (c.fBox) {
            EXPECT_EQ(Count(strAsked, "WARNING! This utility will FORMAT your flash disk"), 1u);
            EXPECT_EQ(Count(strAsked, kBoxAsk), c.nAsked) << r.strStdout;
        } else {
            // Position 0: at the console nothing may be printed ahead of the banner.
            EXPECT_EQ(r.strStdout.find(kBannerFirstLine), 0u);
            EXPECT_EQ(Count(r.strStdout, kConfirmText), 1u);
            EXPECT_EQ(Count(strAsked, kAsk), c.nAsked) << r.strStdout;
        }
        std::vector<uint8_t> head = ReadFileRange(strDisk, 0, 512);
        // A partly written sector fails in either case, because a confirmed run needs all 512
        // bytes to be 0x22 and a declined one needs all of them to be zero.
        EXPECT_EQ(head == std::vector<uint8_t>(512, 0x22), c.fWritten);
        EXPECT_EQ(head == std::vector<uint8_t>(512, 0), !c.fWritten);
        EXPECT_EQ(r.nExitCode, c.fWritten ? 0 : 1) << r.strStdout;
        if (c.fWritten) {
            EXPECT_NE(r.strStdout.find("The system will now be rebooted."), std::string::npos);
            EXPECT_NE(r.strStderr.find("plxce: reset requested"), std::string::npos);
        } else {
            EXPECT_EQ(r.strStderr.find("plxce: reset requested"), std::string::npos);
        }
    }
};

TEST_F(Cli, HelpTokensPrintTheUsageTextExactly) {
    // Each token stands before -devdump and still yields only the usage text. The order matters:
    // in the device listing test -h comes after /DEVDUMP and the listing is printed instead.
    for (const char* pszToken : {"-h", "-H", "/h", "-?", "/?"}) {
        ProcessResult r = Run({pszToken, "-devdump"});
        EXPECT_EQ(r.nExitCode, 0) << pszToken;
        EXPECT_EQ(r.strStdout, kUsage) << pszToken;
    }
    // -help is not a help token: the default restore runs, finds no image.
    ProcessResult r = Run({"-help"});
    EXPECT_EQ(r.nExitCode, 1);
    EXPECT_EQ(r.strStdout.find(kBannerFirstLine), 0u);
    EXPECT_NE(r.strStdout.find("ERROR: The image file does not exist."), std::string::npos);
    EXPECT_EQ(r.strStdout.find("Usage:"), std::string::npos);
}

TEST_F(Cli, DeviceListingShowsNineDevices) {
    std::string strDisk = m_dir.File("disk.img");
    // At 255 heads and 63 sectors a cylinder holds 16065 sectors, so 1000000 sectors give 62 whole
    // cylinders (3E). The listing's total is 62 * 16065 = 996030 (F32BE), not the file's full
    // size.
    MakeSparseFile(strDisk, 1000000ull * 512);
    std::string strFour = m_dir.File("four.img");
    // Divides evenly: 4 heads of 32 sectors make 128 per cylinder, and 125056 / 128 = 977 (3D1),
    // so the total stays 125056 (1E880).
    MakeSparseFile(strFour, 125056ull * 512);
    const std::string kExpected =
        "\\DSK1: TS:000F32BE BS:0200 CYLS:003E TRKS:FF SECS:3F\r\n"
        "DSK2: <no device>\r\n"
        "DSK3: <no device>\r\n"
        "\\DSK4: TS:0001E880 BS:0200 CYLS:03D1 TRKS:04 SECS:20\r\n"
        "DSK5: <no device>\r\n"
        "DSK6: <no device>\r\n"
        "DSK7: <no device>\r\n"
        "DSK8: <no device>\r\n"
        "DSK9: <no device>\r\n";
    // DSK0 is configured as well but must not show up: the listing runs from 1 to 9.
    std::map<std::string, std::string> env = {{"PLXCE_DSK1", strDisk + ",heads=255,spt=63"},
                                              {"PLXCE_DSK4", strFour + ",heads=4,spt=32"},
                                              {"PLXCE_DSK0", strDisk}};
    for (auto args :
         std::vector<std::vector<std::string>>{{"-devdump"}, {"-dd"}, {"-devdump", "-d"}, {"-y", "/DEVDUMP", "-h"}}) {
        ProcessResult r = Run(args, "", env);
        EXPECT_EQ(r.nExitCode, 0);
        EXPECT_EQ(r.strStdout, kExpected);
    }
}

TEST_F(Cli, BadCommandLinesNeverTouchTheDisk) {
    std::string strDisk = m_dir.File("disk.img");
    std::vector<uint8_t> pattern(4096 * 512);
    // The multiplier is odd, so the bytes run through all 256 values before repeating, and a stray
    // write of zeros or of the image's 0x11 shows up. The first sector ends in E7 F4 rather than
    // 55 AA, so it carries no boot signature for the captures to accept.
    for (size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<uint8_t>(i * 13 + 1);
    WriteFileBytes(strDisk, pattern);
    WriteFileBytes(m_dir.File("image.plx"), std::vector<uint8_t>(8 * 512, 0x11));
    // DSK2: an MBR whose first partition starts past the disk's end.
    std::vector<uint8_t> pastEnd(4096 * 512, 0);
    // Byte 448 is the start sector in the first entry's CHS address. The entry's little-endian
    // start LBA is at 454, so F0 in its third byte makes 0x00F00000, or 15728640, on a disk of
    // 4096 sectors.
    pastEnd[448] = 1;
    pastEnd[454 + 2] = 0xF0;
    WriteFileBytes(m_dir.File("past-end.img"), pastEnd);
    std::map<std::string, std::string> env = {{"PLXCE_DSK1", strDisk + ",heads=4,spt=32"},
                                              {"PLXCE_DSK2", m_dir.File("past-end.img")}};
    // One character over the limit of 99. Behind "-icmbr:" it makes an argument of 107, which
    // shows that the limit applies to an option with its value too.
    const std::string strLong(100, 'x');

    struct Case {
        std::vector<std::string> args;
        // The code depends on the mode as well as on the failure: a folder given as the image ends
        // a flat write with 3 and the default restore with 255.
        int nExit;
        // Null where only the exit code and the untouched disk are checked.
        const char* pszMessage;
    } cases[] = {
        {{"-y", "-writeflat", strLong}, 2, "ERROR: A command-line argument is longer than 99 characters."},
        {{"-y", "-writeflat", "-icmbr:" + strLong, "image.plx"},
         2,
         "ERROR: A command-line argument is longer than 99 characters."},
        {{"-y", "-writeflat", "missing.plx"}, 1, "ERROR: The image file does not exist."},
        {{"-y", "missing.plx"}, 1, "ERROR: The image file does not exist."},
        // -td: followed by letters selects DSK0:, which is not configured.
        {{"-y", "-td:abc", "-writeflat", "image.plx"}, 3, nullptr},
        {{"-y", "-td:abc", "image.plx"}, 255, "ERROR: The target device could not be accessed."},
        // A folder is no image file.
        {{"-y", "-writeflat", "."}, 3, "***ERROR*** Failed to open image file (.) for read!\n"},
        {{"-y", "."}, 255, "***ERROR*** Failed to open image file (.) for read!\n"},
        // A disk without a volume is not captured; nor is one into a file
        // on the disk being captured.
        {{"-y", "-flatcopy", "out.plx"}, 5, "***ERROR*** Open Volume failed!\n"},
        {{"-y", "-imgcopy", "out.plx"}, 255, "***ERROR*** Couldn't mount source volume...\r\n"},
        // Records that point past the disk's end: no volume, not a read fault.
        {{"-y", "-imgcopy", "-td:2", "out.plx"}, 255, "***ERROR*** Couldn't mount source volume...\r\n"},
        {{"-flatcopy", "DSK1:"}, 3, "***ERROR*** Failed to open image file (DSK1:) for write!\n"},
        {{"-imgcopy", "\\Hard Disk\\x.plx"}, 255, "***ERROR*** Couldn't open target PLX file...\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.back());
        ProcessResult r = Run(c.args, "", env);
        EXPECT_EQ(r.nExitCode, c.nExit) << r.strStdout;
        if (c.pszMessage) {
            EXPECT_NE(r.strStdout.find(c.pszMessage), std::string::npos) << r.strStdout;
        }
        EXPECT_EQ(r.strStdout.find("The system will now be rebooted."), std::string::npos);
        EXPECT_EQ(r.strStderr.find("plxce: reset requested"), std::string::npos);
        // The whole disk is compared after every case, not just its first sector, so a write
        // anywhere on it is caught and traced to the command line that made it.
        EXPECT_EQ(ReadFileBytes(strDisk), pattern);
    }
}

// Only an explicit answer writes the disk: YES at the console prompt, OK in
// the console stand-in of the message box (-w without a display). An empty
// line asks again; the end of input declines.
TEST_F(Cli, OnlyAnExplicitAnswerConfirms) {
    // The second line end in the confirmed cases answers the reboot notice. In the last case the
    // first 15 characters are taken as one unclear answer and the remaining "yes" as the next,
    // hence two asks and a written disk.
    const AnswerCase cases[] = {
        {"YES", false, "YES\n\n", true, 1},
        {"Yes", false, "Yes\n\n", true, 1},
        {"yes after an unclear answer", false, "maybe\nyes\n\n", true, 2},
        {"an empty line asks again", false, "\nyes\n\n", true, 2},
        {"trailing space asks again, then no", false, "yes \nno\n", false, 2},
        {"no", false, "No\n", false, 1},
        {"ok is no answer at the console", false, "ok\n", false, 2},
        {"OK is no answer at the console", false, "OK\n", false, 2},
        {"cancel is no answer at the console", false, "cancel\n", false, 2},
        {"end of input declines", false, "", false, 1},
        {"a long answer counts in pieces of 15", false, "aaaaaaaaaaaaaaayes\n\n", true, 2},
    };
    for (const AnswerCase& c : cases) ExpectAnswered(c);
}

TEST_F(Cli, OnlyAnExplicitAnswerConfirmsTheBoxOnTheConsole) {
    PLXCE_SKIP_ON_WIN32(kNoConsoleBoxes);
    // Confirmed cases need two answers, one for the confirmation and one for the reboot notice,
    // which is a box of its own. "yes" does not count here, just as "ok" does not at the console.
    const AnswerCase cases[] = {
        {"box: ok", true, "ok\nok\n", true, 1},
        {"box: OK", true, "OK\nok\n", true, 1},
        {"box: an empty line asks again", true, "\nok\nok\n", true, 2},
        {"box: an empty line, then the end of input", true, "\n", false, 2},
        {"box: cancel", true, "cancel\n", false, 1},
        {"box: garbage asks again", true, "sure\ncancel\n", false, 2},
        {"box: yes is no answer", true, "yes\n", false, 2},
        {"box: end of input cancels", true, "", false, 1},
    };
    for (const AnswerCase& c : cases) ExpectAnswered(c);
}

TEST_F(Cli, RebootFollowsOnlySuccessAndHonoursNorestart) {
    std::string strDisk = m_dir.File("disk.img");
    MakeSparseFile(strDisk, 4096 * 512);
    WriteFileBytes(m_dir.File("image.plx"), std::vector<uint8_t>(16 * 512, 0x33));
    // One byte more than 16 sectors, so the size is no multiple of 512 and the flat write fails
    // with 4 even though the user confirmed.
    WriteFileBytes(m_dir.File("odd.plx"), std::vector<uint8_t>(16 * 512 + 1, 0x33));
    std::map<std::string, std::string> env = {{"PLXCE_DSK1", strDisk + ",heads=4,spt=32"}};
    struct Case {
        std::vector<std::string> args;
        std::string strStdin;
        int nExit;
        // Kept apart because -y skips the notice yet still resets, while -norestart and its short
        // form -nor suppress both.
        bool fNotice, fReset;
    } cases[] = {
        {{"-y", "-writeflat", "image.plx"}, "", 0, false, true},  // -y: reboot at once
        {{"-writeflat", "image.plx"}, "yes\n", 0, true, true},    // notice, end of input continues
        {{"-writeflat", "-norestart", "image.plx"}, "yes\n", 0, false, false},
        {{"-y", "-nor", "-writeflat", "image.plx"}, "", 0, false, false},
        {{"-writeflat", "odd.plx"}, "yes\n", 4, false, false},  // a failure: no notice
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.back() + " " + c.args.front());
        ProcessResult r = Run(c.args, c.strStdin, env);
        EXPECT_EQ(r.nExitCode, c.nExit);
        EXPECT_EQ(r.strStdout.find("The system will now be rebooted.") != std::string::npos, c.fNotice);
        // Counted rather than searched for, so a reset requested twice fails as well.
        EXPECT_EQ(Count(r.strStderr, "plxce: reset requested\n"), c.fReset ? 1u : 0u);
    }
}

TEST_F(Cli, WindowedPromptsAreMessageBoxes) {
    PLXCE_SKIP_ON_WIN32(kNoConsoleBoxes);
    // Without a window system the message boxes fall back to the console:
    // caption, text and buttons.
    std::string strDisk = m_dir.File("disk.img");
    MakeSparseFile(strDisk, 4096 * 512);
    WriteFileBytes(m_dir.File("image.plx"), std::vector<uint8_t>(16 * 512, 0x44));
    std::map<std::string, std::string> env = {{"PLXCE_DSK1", strDisk + ",heads=4,spt=32"}};
    // The first ok confirms the write, the second accepts the reboot notice.
    ProcessResult r = Run({"-w", "-writeflat", "image.plx"}, "ok\nok\n", env);
    EXPECT_EQ(r.nExitCode, 0);
    EXPECT_EQ(r.strStdout.find(kBannerFirstLine), std::string::npos);
    EXPECT_NE(r.strStdout.find("QV Pavane Imaging Tool, Version 3.03.000"), std::string::npos);
    EXPECT_NE(r.strStdout.find("WARNING! This utility will FORMAT your flash disk"), std::string::npos);
    EXPECT_NE(r.strStdout.find("QV Belvor Thin Client Imaging Tool, Version 3.03.000"), std::string::npos);
    EXPECT_NE(r.strStdout.find("The system will now be rebooted.\r\n\r\nPress OK to continue..."), std::string::npos);
    EXPECT_EQ(Count(r.strStderr, "plxce: reset requested\n"), 1u);

    // Cancel on the confirmation stops before the disk is touched; Cancel on
    // the reboot notice keeps the unit running.
    MakeSparseFile(strDisk, 4096 * 512);
    r = Run({"-w", "-writeflat", "image.plx"}, "cancel\n", env);
    EXPECT_EQ(r.nExitCode, 1);
    EXPECT_EQ(ReadFileRange(strDisk, 0, 512), std::vector<uint8_t>(512, 0));
    // The cancelled run before this one left the disk as zeros, so 0x44 in the first sector can
    // only come from this run. Cancelling the notice drops the reset alone: the data stays written
    // and the exit code is still 0.
    r = Run({"-w", "-writeflat", "image.plx"}, "ok\ncancel\n", env);
    EXPECT_EQ(r.nExitCode, 0);
    EXPECT_EQ(ReadFileRange(strDisk, 0, 512), std::vector<uint8_t>(512, 0x44));
    EXPECT_EQ(Count(r.strStderr, "plxce: reset requested\n"), 0u);
}

TEST_F(Cli, QuotedNamesWithSpaces) {
    std::string strDisk = m_dir.File("disk.img");
    MakeSparseFile(strDisk, 4096 * 512);
    // The name is passed as a single argument. Were it split at the space, no file would match
    // either part and the run could not exit with 0 or put 0x55 on the disk.
    WriteFileBytes(m_dir.File("my image.plx"), std::vector<uint8_t>(16 * 512, 0x55));
    // The host joins arguments that hold a space in quotation marks.
    ProcessResult r = Run({"-y", "-writeflat", "my image.plx"}, "", {{"PLXCE_DSK1", strDisk + ",heads=4,spt=32"}});
    EXPECT_EQ(r.nExitCode, 0) << r.strStdout;
    EXPECT_EQ(ReadFileRange(strDisk, 0, 512), std::vector<uint8_t>(512, 0x55));
}

}  // namespace
