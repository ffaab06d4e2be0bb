// plxce-image on the technician's bench: its version, its words for a
// command line it refuses, its names for what is wrong, and the README's
// recipe run exactly as written; tools/demo's usage.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "tests/imagetool/imagetool_fixture.h"

using namespace testsupport;

namespace {

TEST_F(ImageTool, OneVersionForThePackageAndBothPrograms) {
    const ProcessResult r = Tool({"--version"});
    EXPECT_EQ(r.nExitCode, 0);
    EXPECT_EQ(r.strStdout, std::string("plxce-image ") + PLXCE_PROJECT_VERSION + "\n");
    // The man page's footer carries the same number.
    std::ifstream man(PLXCE_BUILD_DIR "/plxce-image.1");
    if (man) {
        std::stringstream text;
        text << man.rdbuf();
        EXPECT_NE(text.str().find(std::string("plxce ") + PLXCE_PROJECT_VERSION), std::string::npos);
    }
}

// A refused command line names what is wrong and the nearest thing that exists.
TEST_F(ImageTool, RefusedCommandLinesSuggestTheNearest) {
    const struct {
        std::vector<std::string> args;
        const char* pszSaid;
    } cases[] = {
        {{"inf", "unit.plx"}, "unknown subcommand \"inf\"; did you mean \"info\"?"},
        {{"verfy", "a", "b"}, "did you mean \"verify\"?"},
        {{"frobnicate"}, "unknown subcommand \"frobnicate\" (the subcommands are info, check"},
        {{"info", "unit.plx", "--targt", "2G"},
         "plxce-image info: unknown option \"--targt\"; did you mean \"--target\"?"},
        {{"check", "unit.plx", "--josn"}, "did you mean \"--json\"?"},
        {{}, "a subcommand is required: info, check, ls"},
        {{"info"}, "IMAGE is required"},
        {{"info", "x.plx", "--target", "12q"}, "bad target size '12q'"},
    };
    for (const auto& c : cases) {
        const ProcessResult r = Tool(c.args);
        EXPECT_EQ(r.nExitCode, 2);
        EXPECT_NE(r.strStderr.find(c.pszSaid), std::string::npos) << r.strStderr;
    }
}

// --target takes the sector count blockdev --getsz gives for sticks of 4 GiB
// and more, and means what the restore then does on such a disk.
TEST_F(ImageTool, TargetTakesTheSectorCountsOfLargeSticks) {
    ASSERT_GT(BuildCompactImage(m_dir.File("image.plx"), {{"A.TXT", false, "a"}}, Options(64)).qwFileBytes, 0u);
    for (uint64_t qwSectors : {8388608ull, 15728640ull, 60751872ull}) {
        const Json j = ToolJson({"info", "image.plx", "--target", std::to_string(qwSectors)});
        EXPECT_EQ(j["target"]["sectors"], qwSectors);
        EXPECT_TRUE(j["target"]["accepted"].get<bool>());
    }
}

// A disk file without a header: check says what plxce would do with it and
// what to do instead; --writeflat checks it as the flat write it is.
TEST_F(ImageTool, CheckOfAHeaderlessDiskSaysWhatToDo) {
    UnitDiskRecipe recipe;
    recipe.qwTotalSectors = 130 * UNIT_CYLINDER;
    recipe.tree = {{"Windows/a.txt", false, "hello"}};
    ASSERT_TRUE(MakeUnitDisk(m_dir.File("disk.img"), recipe));
    const ProcessResult r = Tool({"check", "disk.img"});
    EXPECT_EQ(r.nExitCode, 1);
    EXPECT_NE(r.strStderr.find("no disk takes it"), std::string::npos) << r.strStderr;
    EXPECT_NE(r.strStderr.find("it has no header and holds a disk"), std::string::npos) << r.strStderr;
    EXPECT_NE(r.strStderr.find("plxce-image convert disk.img"), std::string::npos) << r.strStderr;
    const ProcessResult flat = Tool({"check", "--writeflat", "disk.img"});
    EXPECT_EQ(flat.nExitCode, 0) << flat.strStderr;
    EXPECT_EQ(flat.strStdout.find("GiB"), std::string::npos) << flat.strStdout;
    const Json info = ToolJson({"info", "disk.img"});
    EXPECT_TRUE(info["smallestTarget"].is_null());
    EXPECT_GE(info["smallestFlatWriteTarget"]["sectors"].get<uint64_t>(), recipe.qwTotalSectors);
}

// A refusal without a detail line has no "detail" in JSON; a verify against
// a blank disk names the disk, and why.
TEST_F(ImageTool, MessagesNameWhatIsWrong) {
    ASSERT_GT(BuildCompactImage(m_dir.File("image.plx"), {{"A.TXT", false, "a"}}, Options(4)).qwFileBytes, 0u);
    std::vector<uint8_t> bad = ReadFileBytes(m_dir.File("image.plx"));
    bad[100] ^= 1;  // the header's sum
    WriteFileBytes(m_dir.File("bad.plx"), bad);
    const Json j = ToolJson({"check", "bad.plx"}, 1);
    EXPECT_EQ(j["message"], "***ERROR*** Invalid image file!");
    EXPECT_FALSE(j.contains("detail")) << j.dump();
    MakeSparseFile(m_dir.File("blank.img"), 64ull << 20);
    const ProcessResult r = Tool({"verify", "image.plx", "blank.img"});
    EXPECT_EQ(r.nExitCode, 1);
    EXPECT_EQ(r.strStderr.rfind("plxce-image: blank.img: ", 0), 0u) << r.strStderr;
    EXPECT_NE(r.strStderr.find("blank"), std::string::npos) << r.strStderr;
}

// libcrypto is loaded at the first hash: where it cannot be used, the
// commands that hash fail and say why, leaving no image and no sum behind,
// and the others work as before.
TEST_F(ImageTool, AHashWithoutItsLibraryFailsAndLeavesNothing) {
    ASSERT_GT(BuildCompactImage(m_dir.File("image.plx"), {{"A.TXT", false, "a"}}, Options(4)).qwFileBytes, 0u);
    ProcessOptions options;
    options.strWorkDir = m_dir.Path();
    options.env["LD_LIBRARY_PATH"] = PLXCE_CRYPTO_LACKING_FUNCTIONS_DIR;
    const struct {
        std::vector<std::string> args;
        const char* pszLeftOver;  // what must not exist afterwards
    } cases[] = {
        {{"sum", "image.plx"}, "image.plx.sha256"},
        {{"repack", "image.plx", "out.plx", "--cluster-size", "8"}, "out.plx"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0]);
        const ProcessResult r = RunPlxceImage(c.args, options);
        EXPECT_EQ(r.nExitCode, 1) << r.strStdout;
        EXPECT_NE(r.strStderr.find("libcrypto.so.3 has no OPENSSL_init_crypto"), std::string::npos) << r.strStderr;
        struct stat st;
        EXPECT_NE(stat(m_dir.File(c.pszLeftOver).c_str(), &st), 0);
        EXPECT_NE(stat(m_dir.File(std::string(c.pszLeftOver) + ".sha256").c_str(), &st), 0);
    }
    EXPECT_EQ(RunPlxceImage({"info", "image.plx"}, options).nExitCode, 0);
    // write hashes for the record only without a sum, so it writes; with a
    // sum the image cannot be proven, and no disk gets a partition table.
    MakeSparseFile(m_dir.File("disk.img"), 64ull << 20);
    EXPECT_EQ(RunPlxceImage({"write", "image.plx", "disk.img", "--yes"}, options).nExitCode, 0);
    ASSERT_EQ(Tool({"sum", "image.plx"}).nExitCode, 0);
    MakeSparseFile(m_dir.File("disk.img"), 64ull << 20);
    const ProcessResult r = RunPlxceImage({"write", "image.plx", "disk.img", "--yes"}, options);
    EXPECT_EQ(r.nExitCode, 1);
    EXPECT_NE(r.strStderr.find("cannot be checked against image.plx.sha256"), std::string::npos) << r.strStderr;
    EXPECT_NE(ReadFileRange(m_dir.File("disk.img"), 510, 2), (std::vector<uint8_t>{0x55, 0xAA}));
}

// The README's recipe, as it stands there, in a fresh folder: the build's
// programs where the recipe names them (build/plxce, plxce-image on PATH).
TEST_F(ImageTool, TheReadmeRecipeRunsAsWritten) {
    std::ifstream readme(SourceDir() + "/README.md");
    ASSERT_TRUE(readme);
    std::string strLine, strScript;
    bool fMarked = false, fInside = false;
    while (std::getline(readme, strLine)) {
        if (strLine.rfind("<!-- recipe: plxce-image", 0) == 0) fMarked = true;
        if (fMarked && !fInside && strLine == "```sh") {
            fInside = true;
        } else if (fInside && strLine == "```") {
            break;
        } else if (fInside) {
            strScript += strLine + "\n";
        }
    }
    ASSERT_FALSE(strScript.empty());
    const std::string strBuild = PlxcePath().substr(0, PlxcePath().rfind('/'));
    ASSERT_EQ(symlink(strBuild.c_str(), m_dir.File("build").c_str()), 0);
    ProcessOptions options;
    options.strWorkDir = m_dir.Path();
    const std::string strTool = PlxceImagePath().substr(0, PlxceImagePath().rfind('/'));
    options.env["PATH"] = strTool + ":" + getenv("PATH");
    options.env["MTOOLS_SKIP_CHECK"] = "1";
    options.env["PLXCE_NO_SLEEP"] = "1";
    options.unsetEnv = {"PLXCE_DSK1", "PLXCE_DEBUG", "DISPLAY"};
    options.env["PLXCE_BIOS"] = m_dir.File("no-bios-window");
    const ProcessResult r = RunProcess({"/bin/sh", "-e", "-x", "-c", strScript}, options);
    EXPECT_EQ(r.nExitCode, 0) << r.strStderr;
    EXPECT_NE(r.strStdout.find("new.img holds unit.plx"), std::string::npos) << r.strStdout;
}

// tools/demo answers --help with its usage and starts nothing; an argument
// it does not take is refused with the usage.
TEST_F(ImageTool, TheDemoAnswersHelpWithItsUsage) {
    ProcessOptions options;
    options.strWorkDir = m_dir.Path();
    for (const char* pszHelp : {"--help", "-h"}) {
        const ProcessResult help = RunProcess({SourceDir() + "/tools/demo", pszHelp}, options);
        EXPECT_EQ(help.nExitCode, 0) << help.strStderr;
        EXPECT_NE(help.strStdout.find("Usage: tools/demo"), std::string::npos) << help.strStdout;
        EXPECT_EQ(help.strStdout.find("=="), std::string::npos) << "it ran: " << help.strStdout;
    }
    const ProcessResult wrong = RunProcess({SourceDir() + "/tools/demo", "--fast"}, options);
    EXPECT_EQ(wrong.nExitCode, 2);
    EXPECT_NE(wrong.strStderr.find("Usage: tools/demo"), std::string::npos) << wrong.strStderr;
}

// On a terminal (a pseudo-terminal made by script), the commands that move
// more than a few MiB show one progress line on standard error with a rate
// and the time left; with a pipe, -q or --json, none.
TEST_F(ImageTool, ProgressOnATerminalOnly) {
    UnitDiskRecipe recipe;
    recipe.qwTotalSectors = 130 * UNIT_CYLINDER;
    recipe.tree = {{"Windows/big.bin", false, Pattern(12 << 20, 7)}, {"small.txt", false, "small"}};
    ASSERT_TRUE(MakeUnitDisk(m_dir.File("disk.img"), recipe));
    ASSERT_EQ(Tool({"convert", "disk.img", "unit.plx"}).nExitCode, 0);
    ASSERT_EQ(Restore("unit.plx", m_dir.File("restored.img"), 200000), 0);
    mkdir(m_dir.File("out").c_str(), 0777);
    const std::vector<std::vector<std::string>> commands = {{"verify", "unit.plx", "restored.img"},
                                                            {"convert", "disk.img", "again.plx"},
                                                            {"extract", "unit.plx", "/", "-C", "out"},
                                                            {"sum", "unit.plx"},
                                                            {"check", "unit.plx"}};
    for (const std::vector<std::string>& args : commands) {
        SCOPED_TRACE(args[0]);
        std::string strLine = "'" + PlxceImagePath() + "'";
        for (const std::string& strArg : args) strLine += " '" + strArg + "'";
        ProcessOptions options;
        options.strWorkDir = m_dir.Path();
        const ProcessResult onTerminal = RunProcess({"script", "-qec", strLine + " >/dev/null", "/dev/null"}, options);
        EXPECT_EQ(onTerminal.nExitCode, 0) << onTerminal.strStdout;
        // Bytes, percent, rate and time left.
        static const std::regex line(
            "[0-9.]+ (B|KiB|MiB) of [0-9.]+ MiB  [0-9]+%  [0-9.]+ (B|KiB|MiB|GiB)/s  [0-9:]+ left");
        EXPECT_TRUE(std::regex_search(onTerminal.strStdout, line)) << onTerminal.strStdout;
        const ProcessResult quiet = RunProcess({"script", "-qec", strLine + " -q >/dev/null", "/dev/null"}, options);
        EXPECT_EQ(quiet.strStdout.find(" left"), std::string::npos) << quiet.strStdout;
        const ProcessResult piped = Tool(args);
        EXPECT_EQ(piped.nExitCode, 0);
        EXPECT_EQ(piped.strStderr.find(" left"), std::string::npos) << piped.strStderr;
        std::vector<std::string> json = args;
        json.push_back("--json");
        const ProcessResult asJson = RunProcess({"script", "-qec", strLine + " --json 2>&1", "/dev/null"}, options);
        EXPECT_EQ(asJson.strStdout.find(" left"), std::string::npos) << asJson.strStdout;
    }
}

}  // namespace
