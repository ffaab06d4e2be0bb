// Tokenizing and parsing the command line.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "driver/driver.h"
#include "driver/tokenizer.h"
#include "report/options.h"

namespace {

// Checks how a command line is cut into tokens and how those tokens become a CommandLine. This
// helper calls NextToken until it returns null and gathers the copies, so the tokenizer tests can
// compare whole lists. The parser tests compare every listed result field against a table, then
// check which tokens reach the observer and that an overlong token stops the parse. The too-long
// flag is only ever raised here, so a caller must clear it before each call.
std::vector<std::u16string> Tokens(const std::u16string& line, bool* pfTooLong = nullptr) {
    std::vector<std::u16string> tokens;
    const WCHAR* p = line.c_str();
    for (;;) {
        bool fTooLong = false;
        auto t = NextToken(&p, &fTooLong);
        // The end is a null pointer, not an empty string: a pair of quotation marks yields a real
        // token of length 0, and the loop has to go on past it.
        if (!t) break;
        // Or-ing keeps the flag once any token has raised it. A plain assignment would let the
        // short token at the end of the line clear it again.
        if (pfTooLong) *pfTooLong |= fTooLong;
        tokens.emplace_back(t.get());
    }
    return tokens;
}

TEST(Tokenizer, SplitsAtSpacesAndHonoursQuotes) {
    // Quotation marks are removed wherever they stand and only switch the meaning of spaces, so
    // ab\"c d\"e is one token, abc de. A mark that is never closed holds to the end of the line.
    struct Case {
        std::u16string line;
        std::vector<std::u16string> tokens;
    } cases[] = {
        {u"", {}},
        {u"    ", {}},
        {u"-y  FLASH.PLX ", {u"-y", u"FLASH.PLX"}},
        {u"a\tb c", {u"a\tb", u"c"}},  // tabs do not separate
        {u"\"my image.plx\" -y", {u"my image.plx", u"-y"}},
        {u"-icmbr:\"C:\\boot code.bin\"", {u"-icmbr:C:\\boot code.bin"}},
        {u"ab\"c d\"e f", {u"abc de", u"f"}},
        {u"\"\" x", {u"", u"x"}},  // a pair of quotation marks alone is an empty token
        {u"\"unmatched rest of line", {u"unmatched rest of line"}},
    };
    for (const Case& c : cases) EXPECT_EQ(Tokens(c.line), c.tokens);
}

TEST(Tokenizer, LeavesTheCursorOnTheEndingCharacter) {
    const WCHAR* line = u"  abc def";
    const WCHAR* p = line;
    bool fTooLong = false;
    auto t = NextToken(&p, &fTooLong);
    ASSERT_TRUE(t);
    // Two leading spaces are skipped and abc fills positions 2 to 4, so the cursor rests on the
    // space at 5. The next call skips that space as a leading one.
    EXPECT_EQ(p, line + 5);
    EXPECT_EQ(*p, u' ');
}

TEST(Tokenizer, TokensLongerThan99CharactersAreFlagged) {
    bool fTooLong = false;
    auto tokens = Tokens(std::u16string(99, u'x') + u" y", &fTooLong);
    EXPECT_FALSE(fTooLong);
    EXPECT_EQ(tokens[0].size(), 99u);
    fTooLong = false;
    tokens = Tokens(std::u16string(100, u'x') + u" y", &fTooLong);
    EXPECT_TRUE(fTooLong);
    // The limit is 99 characters. Of 100, the first 99 are returned and the last is dropped; it
    // does not come back as a token of its own, since the next one is y.
    EXPECT_EQ(tokens[0].size(), 99u);
    EXPECT_EQ(tokens[1], u"y");
}

// One row holds a command line and the complete result expected from it, so a row for one option
// also proves that the other fields keep their defaults.
struct ParseCase {
    const char16_t* pszLine;
    // Help and device dump end the parse where they stand: -h -d leaves the debug option unset,
    // while -y -devdump -d keeps the -y that came before.
    CommandAction action;
    // The last mode option wins, so -flatcopy -imgcopy gives MODE_IMGCOPY.
    RunMode mode;
    // Without the option this is 1. With it, leading digits count and the rest is dropped: 4abc
    // gives 4, while x or nothing gives 0, not the default. The field is signed because -2 is
    // stored as given.
    int nDevice;
    DWORD dwOptions;
    // The last token that is not an option names the image. An empty quoted token counts as one
    // and replaces the default with an empty name.
    const char16_t* pszImage;
    intptr_t nWindow;
    bool fReboot;
    const char16_t* pszMbr;
    const char16_t* pszPbr;
};

TEST(ParseCommandLine, OptionRows) {
    const ParseCase cases[] = {
        {u"", ACTION_RUN, MODE_RESTORE, 1, 0, u"FLASH.IMG", 0, true, u"", u""},
        {u"-h", ACTION_USAGE, MODE_RESTORE, 1, 0, u"FLASH.IMG", 0, true, u"", u""},
        {u"-H", ACTION_USAGE, MODE_RESTORE, 1, 0, u"FLASH.IMG", 0, true, u"", u""},
        {u"/h", ACTION_USAGE, MODE_RESTORE, 1, 0, u"FLASH.IMG", 0, true, u"", u""},
        {u"-?", ACTION_USAGE, MODE_RESTORE, 1, 0, u"FLASH.IMG", 0, true, u"", u""},
        {u"/? -y", ACTION_USAGE, MODE_RESTORE, 1, 0, u"FLASH.IMG", 0, true, u"", u""},
        {u"-help", ACTION_RUN, MODE_RESTORE, 1, 0, u"FLASH.IMG", 0, true, u"", u""},
        {u"-d -D", ACTION_RUN, MODE_RESTORE, 1, OPT_DEBUG, u"FLASH.IMG", 0, true, u"", u""},
        {u"\"-d\" image.plx", ACTION_RUN, MODE_RESTORE, 1, OPT_DEBUG, u"image.plx", 0, true, u"", u""},
        {u"-h -d", ACTION_USAGE, MODE_RESTORE, 1, 0, u"FLASH.IMG", 0, true, u"", u""},
        {u"-dd", ACTION_DEVDUMP, MODE_RESTORE, 1, 0, u"FLASH.IMG", 0, true, u"", u""},
        {u"-y -devdump -d", ACTION_DEVDUMP, MODE_RESTORE, 1, OPT_YES, u"FLASH.IMG", 0, true, u"", u""},
        {u"-Y /xb -W", ACTION_RUN, MODE_RESTORE, 1, OPT_YES | OPT_SKIP_PLATFORM_CHECK | OPT_WINDOWED, u"FLASH.IMG", 0,
         true, u"", u""},
        {u"-flatcopy -imgcopy", ACTION_RUN, MODE_IMGCOPY, 1, 0, u"FLASH.IMG", 0, true, u"", u""},
        {u"-WRITEFLAT a.img b.img", ACTION_RUN, MODE_WRITEFLAT, 1, 0, u"b.img", 0, true, u"", u""},
        {u"-imgwrite -flatimg x.plx", ACTION_RUN, MODE_RESTORE, 1, 0, u"x.plx", 0, true, u"", u""},
        {u"-flatcopy", ACTION_RUN, MODE_FLATCOPY, 1, 0, u"FLASH.IMG", 0, true, u"", u""},
        {u"-noheader -nh", ACTION_RUN, MODE_RESTORE, 1, 0, u"FLASH.IMG", 0, true, u"", u""},
        {u"-norestart", ACTION_RUN, MODE_RESTORE, 1, 0, u"FLASH.IMG", 0, false, u"", u""},
        {u"/NOR", ACTION_RUN, MODE_RESTORE, 1, 0, u"FLASH.IMG", 0, false, u"", u""},
        {u"-targetdev:3", ACTION_RUN, MODE_RESTORE, 3, 0, u"FLASH.IMG", 0, true, u"", u""},
        {u"-TD:3", ACTION_RUN, MODE_RESTORE, 3, 0, u"FLASH.IMG", 0, true, u"", u""},
        {u"/td:3 -td:12", ACTION_RUN, MODE_RESTORE, 12, 0, u"FLASH.IMG", 0, true, u"", u""},
        {u"-targetdev:", ACTION_RUN, MODE_RESTORE, 0, 0, u"FLASH.IMG", 0, true, u"", u""},
        {u"-td:x", ACTION_RUN, MODE_RESTORE, 0, 0, u"FLASH.IMG", 0, true, u"", u""},
        {u"-td:-2", ACTION_RUN, MODE_RESTORE, -2, 0, u"FLASH.IMG", 0, true, u"", u""},
        {u"-td:4abc", ACTION_RUN, MODE_RESTORE, 4, 0, u"FLASH.IMG", 0, true, u"", u""},
        {u"-pm:17 -w", ACTION_RUN, MODE_RESTORE, 1, OPT_WINDOWED, u"FLASH.IMG", 17, true, u"", u""},
        {u"-pm:0", ACTION_RUN, MODE_RESTORE, 1, 0, u"FLASH.IMG", 0, true, u"", u""},
        {u"-icmbr:", ACTION_RUN, MODE_RESTORE, 1, 0, u"FLASH.IMG", 0, true, u"", u""},
        {u"-icmbr:m.bin -ICPBR:\"p b.bin\"", ACTION_RUN, MODE_RESTORE, 1, 0, u"FLASH.IMG", 0, true, u"m.bin",
         u"p b.bin"},
        {u"\"\"", ACTION_RUN, MODE_RESTORE, 1, 0, u"", 0, true, u"", u""},
        {u"-unknown -x -", ACTION_RUN, MODE_RESTORE, 1, 0, u"FLASH.IMG", 0, true, u"", u""},
    };
    for (const ParseCase& c : cases) {
        SCOPED_TRACE(std::string(c.pszLine, c.pszLine + std::char_traits<char16_t>::length(c.pszLine)));
        // The parse changes no program-wide value.
        dwOptions = OPT_WINDOWED;
        // A new object for each row keeps one row's results out of the next.
        CommandLine cmd;
        ParseCommandLine(c.pszLine, &cmd);
        // The program-wide value was set to something nonzero first, so a parser that cleared it
        // would be noticed as well as one that stored its own options there.
        EXPECT_EQ(dwOptions, OPT_WINDOWED);
        EXPECT_EQ(cmd.action, c.action);
        EXPECT_EQ(cmd.mode, c.mode);
        EXPECT_EQ(cmd.nDevice, c.nDevice);
        EXPECT_EQ(cmd.dwOptions, c.dwOptions);
        // Both sides become strings so that the text is compared, not the addresses of the
        // buffers.
        EXPECT_EQ(std::u16string(cmd.szImageFile), std::u16string(c.pszImage));
        // The number after -pm: is taken as the window handle's value itself, so 17 is compared as
        // an integer and no window needs to exist.
        EXPECT_EQ(reinterpret_cast<intptr_t>(cmd.hwndWindow), c.nWindow);
        EXPECT_EQ(cmd.fReboot, c.fReboot);
        EXPECT_EQ(std::u16string(cmd.szMbrCodeFile), std::u16string(c.pszMbr));
        EXPECT_EQ(std::u16string(cmd.szPbrCodeFile), std::u16string(c.pszPbr));
    }
}

// The observer hears exactly the option tokens that no row matches, whole,
// up to the token that ends the parse.
TEST(ParseCommandLine, TellsTheObserverOfEveryIgnoredOption) {
    // An option with a known prefix counts as matched even if its value is unusable, so -td:x and
    // -icmbr: are not reported. A leading slash marks an option, which is why /srv/images/big.plx
    // is reported, while the path with backslashes is taken as the image name.
    struct Case {
        std::u16string line;
        std::vector<std::u16string> ignored;
    } cases[] = {
        {u"-y -imgcpy --imgcopy x.plx -", {u"-imgcpy", u"--imgcopy", u"-"}},
        {u"-imgwrite /flatimg -help -td:x -pm:q -icmbr:", {u"-imgwrite", u"/flatimg", u"-help"}},
        {u"/srv/images/big.plx \\srv\\images\\big.plx", {u"/srv/images/big.plx"}},
        {u"-bogus -h -later", {u"-bogus"}},
        {u"-y -nh -nor -dd -bogus", {}},
    };
    for (const Case& c : cases) {
        std::vector<std::u16string> ignored;
        // The lambda captures nothing and reaches the list through the context pointer, so the
        // list must outlive the parse. The token text is copied during the call.
        const ParseObserver observer{&ignored, [](void* pContext, LPCWSTR pszToken) {
                                         static_cast<std::vector<std::u16string>*>(pContext)->emplace_back(pszToken);
                                     }};
        CommandLine cmd;
        ParseCommandLine(c.line.c_str(), &cmd, &observer);
        EXPECT_EQ(ignored, c.ignored);
    }
}

TEST(ParseCommandLine, RefusesATokenTooLongForItsBuffer) {
    CommandLine cmd;
    // The overlong token comes before -devdump, so ending with ACTION_TOO_LONG shows that the
    // parse stopped there and the later option did not replace the action.
    std::u16string line = u"-y " + std::u16string(120, u'a') + u" -devdump";
    ParseCommandLine(line.c_str(), &cmd);
    EXPECT_EQ(cmd.action, ACTION_TOO_LONG);
    // The limit covers the whole token, prefix included: the file name of 95 characters would fit
    // by itself, but 7 + 95 = 102 exceeds 99.
    std::u16string longOption = u"-icmbr:" + std::u16string(95, u'b');
    ParseCommandLine(longOption.c_str(), &cmd);
    EXPECT_EQ(cmd.action, ACTION_TOO_LONG);
}

}  // namespace
