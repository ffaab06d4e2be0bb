// plxce.exe, the Win32 build under Wine, beside this build's plxce on the same
// files with the same fixed clock: the debug traces of devices that cannot
// be opened, both captures and the restores (from an image file and from
// "\Hard Disk" on the unit's volume) must come out the same, byte for byte
// but the volume serial a restore takes from the tick counter; and what is
// the Win32 build's alone: the DLLs it needs, and its windowed dialog on an
// X server, made by Wine's dialog manager from the program's own resource.
// Registered for the Win32 build only.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <future>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "ondisk/le.h"
#include "tests/support/capture_fixture.h"
#include "tests/support/compact_image.h"
#include "tests/support/fat_tools.h"
#include "tests/support/plxce_run.h"
#include "tests/support/tempdir.h"
#include "tests/support/wine.h"
#include "tests/support/xserver.h"

using namespace testsupport;

namespace {

// Standard error without the lines of the device layer's host traces, which
// name a device's backing path as each system spells it.
std::string WithoutHostLines(const std::string& strStderr) {
    std::istringstream lines(strStderr);
    std::string strKept;
    for (std::string strLine; std::getline(lines, strLine);) {
        if (strLine.rfind("host: ", 0) != 0) strKept += strLine + "\n";
    }
    return strKept;
}

// The first partition of a disk judged by fsck.fat and mtools: no problem,
// and the tree expected.
void ExpectSound(const std::string& strDisk, const std::vector<TreeItem>& expected) {
    const std::vector<uint8_t> mbr = ReadFileRange(strDisk, 0, 512);
    ASSERT_EQ(mbr.size(), 512u);
    const uint64_t qwOffset = uint64_t{LeGet32(mbr.data(), 454)} * 512;
    EXPECT_EQ(FsckProblems(FsckVolume(strDisk, qwOffset, uint64_t{LeGet32(mbr.data(), 458)} * 512)), "") << strDisk;
    EXPECT_EQ(DescribeTreeDifference(expected, ReadVolumeTree(strDisk, qwOffset)), "") << strDisk;
}

class Win32Build : public PlxceTest {
  protected:
    struct BothRuns {
        ProcessResult win32, linux;
    };
    // The same command by both builds, {B} in the arguments and the
    // environment's values replaced by each run's own name ("win" for the
    // Win32 build, "linux" for this one), so that each writes its own files.
    BothRuns RunBoth(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                     const char* pszWin32 = "win", const char* pszLinux = "linux") {
        BothRuns runs;
        runs.win32 = RunPlxce(Tagged(args, pszWin32), Options("", Tagged(env, pszWin32)));
        runs.linux = RunLinuxPlxce(Tagged(args, pszLinux), Options("", Tagged(env, pszLinux)));
        return runs;
    }
    static std::string Tagged(std::string strValue, const std::string& strTag) {
        for (size_t pos = 0; (pos = strValue.find("{B}", pos)) != std::string::npos; pos += strTag.size())
            strValue.replace(pos, 3, strTag);
        return strValue;
    }
    static std::vector<std::string> Tagged(std::vector<std::string> values, const std::string& strTag) {
        for (std::string& strValue : values) strValue = Tagged(strValue, strTag);
        return values;
    }
    static std::map<std::string, std::string> Tagged(std::map<std::string, std::string> env, const std::string& strTag) {
        for (auto& [strName, strValue] : env) strValue = Tagged(strValue, strTag);
        return env;
    }
};

// -d -devdump with no device, a misconfigured one and a folder for DSK1:
// the device layer's traces and error codes are the Linux build's.
TEST_F(Win32Build, DebugTracesOfDevicesThatCannotBeOpenedAreTheLinuxBuilds) {
    MakeSparseFile(m_dir.File("unit.img"), 4096 * 512);
    mkdir(m_dir.File("tree").c_str(), 0755);
    for (const std::string& strDevice : {std::string(), m_dir.File("unit.img") + ",bogus=1", m_dir.File("tree")}) {
        SCOPED_TRACE(strDevice);
        std::map<std::string, std::string> env;
        if (!strDevice.empty()) env["PLXCE_DSK1"] = strDevice;
        const BothRuns runs = RunBoth({"-d", "-devdump"}, env);
        EXPECT_EQ(runs.win32.nExitCode, runs.linux.nExitCode);
        EXPECT_EQ(runs.win32.strStdout, runs.linux.strStdout);
        EXPECT_EQ(WithoutHostLines(runs.win32.strStderr), WithoutHostLines(runs.linux.strStderr));
    }
}

// A fixed time that is no time: the line that says so is the Linux build's
// (its line end too), and the capture goes on with the clock.
TEST_F(Win32Build, AFixedTimeThatIsNoTimeIsSaidAsTheLinuxBuildSaysIt) {
    const UnitDisk unit = MakeCaptureSource(m_dir.File("unit.img"), 4, 40);
    std::map<std::string, std::string> env = UnitEnv(unit.Device());
    env["PLXCE_LOCAL_TIME"] = "noon";
    const BothRuns runs = RunBoth({"-imgcopy", "-nor", "{B}.plx"}, env);
    EXPECT_EQ(runs.win32.nExitCode, 0) << runs.win32.strStdout << runs.win32.strStderr;
    EXPECT_EQ(runs.linux.nExitCode, 0);
    const std::string strLine = "plxce: PLXCE_LOCAL_TIME=\"noon\" is not YYYY-MM-DD HH:MM:SS; using the clock\n";
    EXPECT_NE(runs.linux.strStderr.find(strLine), std::string::npos) << runs.linux.strStderr;
    EXPECT_EQ(WithoutRunDescription(runs.win32.strStderr), WithoutRunDescription(runs.linux.strStderr));
}

// Both captures of one unit disk: the images byte for byte the Linux
// build's, the same console text, the unit's disk unchanged.
TEST_F(Win32Build, CapturesAreTheLinuxBuildsByteForByte) {
    const UnitDisk unit = MakeCaptureSource(m_dir.File("unit.img"), 4, 40);
    const std::vector<uint8_t> before = ReadFileBytes(unit.strPath);
    for (const char* pszMode : {"-imgcopy", "-flatcopy"}) {
        SCOPED_TRACE(pszMode);
        const BothRuns runs = RunBoth({pszMode, "-nor", "{B}.plx"}, UnitEnv(unit.Device()));
        ASSERT_EQ(runs.win32.nExitCode, 0) << runs.win32.strStdout << runs.win32.strStderr;
        EXPECT_EQ(runs.linux.nExitCode, 0);
        EXPECT_EQ(runs.win32.strStdout, runs.linux.strStdout);
        EXPECT_TRUE(ReadFileBytes(m_dir.File("win.plx")) == ReadFileBytes(m_dir.File("linux.plx")))
            << "the images differ";
        EXPECT_TRUE(ReadFileBytes(unit.strPath) == before) << "the unit's disk changed";
    }
}

// The compact image restored onto a larger disk, and the same image read
// from "\Hard Disk\UNIT.PLX" on DSK1:'s volume restored onto DSK2:: the
// real tools pass each disk, the console text is the Linux build's, and
// the disk is the Linux build's but the volume serial.
TEST_F(Win32Build, RestoresAreTheLinuxBuildsButTheVolumeSerial) {
    const UnitDisk unit = MakeCaptureSource(m_dir.File("unit.img"), 4, 40);
    const std::vector<TreeItem> expected = CapturedTree(ReadVolumeTree(unit.strPath, unit.Offset()));
    ASSERT_EQ(RunLinuxPlxce({"-imgcopy", "-nor", "unit.plx"}, Options("", UnitEnv(unit.Device()))).nExitCode, 0);
    // The unit's disk with the image on its volume.
    const std::string strCarrier = m_dir.File("carrier.img");
    WriteFileBytes(strCarrier, ReadFileBytes(unit.strPath));
    RunMtools({"mcopy", "-i", MtoolsImage(strCarrier, unit.Offset()), m_dir.File("unit.plx"), "::/UNIT.PLX"});
    struct Case {
        const char* pszName;
        uint64_t qwTargetBytes;
        std::vector<std::string> args;
        std::map<std::string, std::string> env;
    } cases[] = {
        {"an image file onto 256 MiB",
         256ull << 20,
         {"-y", "-xb", "-nor", "unit.plx"},
         {{"PLXCE_DSK1", m_dir.File("{B}-target.img")}}},
        {"\\Hard Disk\\UNIT.PLX onto DSK2:",
         128ull << 20,
         {"-targetdev:2", "-y", "-xb", "-nor", "\\Hard Disk\\unit.plx"},
         {{"PLXCE_DSK1", strCarrier + ",heads=" + std::to_string(UNIT_HEADS)},
          {"PLXCE_DSK2", m_dir.File("{B}-target.img")}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pszName);
        for (const char* pszTarget : {"win-target.img", "linux-target.img"}) {
            unlink(m_dir.File(pszTarget).c_str());
            MakeSparseFile(m_dir.File(pszTarget), c.qwTargetBytes);
        }
        const BothRuns runs = RunBoth(c.args, c.env);
        ASSERT_EQ(runs.win32.nExitCode, 0) << runs.win32.strStdout << runs.win32.strStderr;
        EXPECT_EQ(runs.linux.nExitCode, 0);
        EXPECT_EQ(runs.win32.strStdout, runs.linux.strStdout);
        ExpectSound(m_dir.File("win-target.img"), expected);
        EXPECT_EQ(DifferenceButVolumeSerial(m_dir.File("win-target.img"), m_dir.File("linux-target.img")), "");
    }
    EXPECT_TRUE(ReadFileBytes(strCarrier) != ReadFileBytes(unit.strPath));  // the image is on it
}

// plxce.exe is statically linked: the DLLs it imports are the system's.
TEST_F(Win32Build, NeedsNoDllBeyondTheSystems) {
    const ProcessResult r = RunProcess({"i686-w64-mingw32-objdump", "-p", Win32BuildDir() + "/plxce.exe"});
    if (r.nExitCode == 127) GTEST_SKIP() << "no i686-w64-mingw32-objdump (tools/setup installs MinGW-w64)";
    ASSERT_EQ(r.nExitCode, 0) << r.strStderr;
    const std::vector<std::string> system = {"ADVAPI32.DLL", "COMCTL32.DLL", "GDI32.DLL",
                                             "KERNEL32.DLL", "MSVCRT.DLL",   "USER32.DLL"};
    std::istringstream lines(r.strStdout);
    int nDlls = 0;
    for (std::string strLine; std::getline(lines, strLine);) {
        const size_t at = strLine.find("DLL Name: ");
        if (at == std::string::npos) continue;
        std::string strDll = strLine.substr(at + 10);
        for (char& ch : strDll) ch = static_cast<char>(toupper(static_cast<unsigned char>(ch)));
        EXPECT_NE(std::find(system.begin(), system.end(), strDll), system.end()) << strDll << " is no system DLL";
        ++nDlls;
    }
    EXPECT_GT(nDlls, 0) << r.strStdout;
}

// -w on a private X server (Wine's X11 driver, in the X11 prefix): the
// progress dialog "QV Pavane Imaging Utility V3.03.000" appears as a window
// of plxce.exe, made by Wine's dialog manager from resource 106, and the
// restore behind it passes the real tools.
TEST_F(Win32Build, TheWindowedDialogIsMadeFromTheProgramsResource) {
    PrivateXServer server;
    ASSERT_TRUE(server.Ok());
    const std::vector<TreeItem> tree = {{"README.TXT", false, "restored\r\n"},
                                        {"Windows/nk.bin", false, Pattern(2 << 20, 7)}};
    CompactImageOptions compact;
    compact.bSectorsPerCluster = 8;
    compact.dwVolumeSectors = 131072;
    ASSERT_GT(BuildCompactImage(m_dir.File("image.plx"), tree, compact).qwFileBytes, 0u);
    MakeSparseFile(m_dir.File("disk.img"), 131072ull * 512);
    // The disk is slowed (20 ms a request), so that the dialog stays up
    // while it is looked for.
    ProcessOptions options = Options("", {{"PLXCE_DSK1", m_dir.File("disk.img") + ",heads=16,spt=63,delay=20"},
                                          {"DISPLAY", server.Display()}});
    std::future<ProcessResult> run = std::async(std::launch::async, [&options] {
        return RunPlxce({"-y", "-xb", "-nor", "-w", "image.plx"}, options);
    });
    const unsigned long ulDialog = WaitForWindowNamed(server.Display(), "QV Pavane Imaging Utility V3.03.000", 60000);
    EXPECT_NE(ulDialog, 0u) << "no dialog on the display";
    if (ulDialog != 0) {
        EXPECT_NE(WindowProperty(server.Display(), ulDialog, "WM_CLASS").find("\"plxce.exe\""), std::string::npos);
        EXPECT_TRUE(WindowInfo(server.Display(), ulDialog).fViewable);
    }
    const ProcessResult r = run.get();
    EXPECT_EQ(r.nExitCode, 0) << r.strStdout << r.strStderr;
    EXPECT_EQ(r.strStdout, "");  // everything went to the window
    ExpectSound(m_dir.File("disk.img"), SortedTree(tree));
}

}  // namespace
