#include "tests/support/wine.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>

namespace testsupport {

namespace {

const std::string kPrefix = PLXCE_WINE_PREFIX;
const std::string kX11Prefix = kPrefix + "-x11";

// The environment every Wine run of the tests has: the build's own prefix,
// no traces, no offer to install Mono or Gecko, and no window system (the
// prefix's display driver is "null") unless the run names a display, which
// then has the X11 prefix.
void SetWineEnvironment(ProcessOptions* pOptions) {
    const bool fDisplay = pOptions->env.count("DISPLAY") != 0;
    pOptions->env["WINEPREFIX"] = fDisplay ? kX11Prefix : kPrefix;
    pOptions->env["WINEDEBUG"] = "-all";
    pOptions->env["WINEDLLOVERRIDES"] = "mscoree,mshtml=";
    if (!fDisplay) pOptions->unsetEnv.push_back("DISPLAY");
    pOptions->unsetEnv.push_back("WAYLAND_DISPLAY");
}

// Makes the prefix unless it is made: wineboot, then (for the prefix
// without a window system) the display driver "null", then the end of that
// first session so that the next one reads the setting. Test processes
// that run at once wait on the lock for the one that makes it. Returns why
// it could not be made ("" when it is).
std::string MakePrefix(const std::string& strPrefix, bool fNullDriver) {
    const std::string strReady = strPrefix + "/.plxce-ready";
    const int fd = open((strPrefix + ".lock").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0644);
    if (fd < 0 || flock(fd, LOCK_EX) != 0) {
        if (fd >= 0) close(fd);
        return "the lock of the Wine prefix " + strPrefix + " cannot be taken";
    }
    std::string strWhy;
    if (access(strReady.c_str(), F_OK) != 0) {
        ProcessOptions options;
        SetWineEnvironment(&options);
        options.env["WINEPREFIX"] = strPrefix;
        options.env["PLXCE_WINE_LOG"] = strPrefix + ".log";
        const std::string strDriver =
            fNullDriver ? " && wine reg add 'HKCU\\Software\\Wine\\Drivers' /v Graphics /d null /f" : "";
        const ProcessResult made =
            RunProcess({"/bin/sh", "-c",
                        "rm -rf \"$WINEPREFIX\" && { wineboot -i" + strDriver +
                            " && wineserver -w; } >\"$PLXCE_WINE_LOG\" 2>&1 && touch \"$WINEPREFIX/.plxce-ready\""},
                       options);
        if (made.nExitCode != 0) strWhy = "the Wine prefix could not be made (see " + strPrefix + ".log)";
    }
    flock(fd, LOCK_UN);
    close(fd);
    return strWhy;
}

bool IsAbsolute(const std::string& strPath) { return !strPath.empty() && strPath[0] == '/'; }

// A PLXCE_DSKn value (PATH[,OPTION...]) with a Linux path as Wine names it.
std::string WineDeviceValue(const std::string& strValue) {
    const size_t comma = strValue.find(',');
    const std::string strPath = strValue.substr(0, comma);
    if (!IsAbsolute(strPath)) return strValue;
    return WinePath(strPath) + (comma == std::string::npos ? "" : strValue.substr(comma));
}

// A Win32 registration whose programs cannot run skips every test of the
// program, with the reason. The line is marked as gtest marks a skipped
// test, as CTest takes a test for skipped by it (a skip in the global
// set-up runs no test, so gtest itself prints no such mark).
class Win32Availability : public ::testing::Environment {
  public:
    void SetUp() override {
        if (!TestingWin32()) return;
        const std::string strWhy = WineUnavailable({"plxce.exe"});
        if (!strWhy.empty()) GTEST_SKIP() << "[  SKIPPED ] the Win32 build cannot run here: " << strWhy;
    }
};
[[maybe_unused]] ::testing::Environment* const g_pWin32Availability =
    ::testing::AddGlobalTestEnvironment(new Win32Availability);

}  // namespace

bool TestingWin32() {
    const char* pszBuild = getenv("PLXCE_TEST_BUILD");
    return pszBuild != nullptr && std::string(pszBuild) == "win32";
}

const char* InterruptName() { return TestingWin32() ? "Ctrl+C" : "SIGINT"; }

std::string Win32BuildDir() { return PLXCE_WIN32_BUILD; }

std::string WineUnavailable(const std::vector<std::string>& programs) {
    if (Win32BuildDir().empty()) {
        return "no Win32 build given: configure with -DPLXCE_WIN32_BUILD=<its folder> (tools/test does)";
    }
    for (const std::string& strProgram : programs) {
        if (access((Win32BuildDir() + "/" + strProgram).c_str(), R_OK) != 0)
            return Win32BuildDir() + "/" + strProgram + " is missing (build the Win32 build first)";
    }
    if (RunProcess({"wine", "--version"}).nExitCode != 0) return "wine is not installed (tools/setup installs it)";
    static const std::string strWhy = MakePrefix(kPrefix, true);
    return strWhy;
}

std::string Win64BuildDir() { return PLXCE_WIN64_BUILD; }

void AddWineEnvironment(ProcessOptions* pOptions) { SetWineEnvironment(pOptions); }

std::string Wine64Unavailable() {
    if (Win64BuildDir().empty()) {
        return "no x86-64 Windows build given: configure with -DPLXCE_WIN64_BUILD=<its folder> (tools/test does)";
    }
    const std::string strExe = Win64BuildDir() + "/imagetool/plxce-image.exe";
    if (access(strExe.c_str(), R_OK) != 0) return strExe + " is missing (build the x86-64 Windows build first)";
    if (RunProcess({"wine", "--version"}).nExitCode != 0) return "wine is not installed (tools/setup installs it)";
    if (access("/usr/lib/wine/wine64", X_OK) != 0)
        return "64-bit Wine (wine64) is not installed (tools/setup installs it)";
    static const std::string strWhy = MakePrefix(kPrefix, true);
    if (!strWhy.empty()) return strWhy;
    std::ifstream registry(kPrefix + "/system.reg");
    std::string strLine;
    bool fWin64 = false;
    for (int i = 0; i < 10 && std::getline(registry, strLine); ++i) fWin64 = fWin64 || strLine == "#arch=win64";
    if (!fWin64) {
        return "the Wine prefix " + kPrefix +
               " is 32-bit (made before wine64 was installed): remove it to have it made again";
    }
    return "";
}

std::string WinePath(const std::string& strLinuxPath) {
    std::string strPath = "Z:" + strLinuxPath;
    for (char& c : strPath)
        if (c == '/') c = '\\';
    return strPath;
}

std::string ToolPath(const std::string& strLinuxPath) {
    return TestingWin32() && IsAbsolute(strLinuxPath) ? WinePath(strLinuxPath) : strLinuxPath;
}

ProcessResult RunWine(const std::string& strExe, const std::vector<std::string>& args, const ProcessOptions& options) {
    return RunWineProgram(Win32BuildDir() + "/" + strExe, args, options);
}

ProcessResult RunWineProgram(const std::string& strExe, const std::vector<std::string>& args,
                             const ProcessOptions& options) {
    ProcessOptions wineOptions = options;
    SetWineEnvironment(&wineOptions);
    if (options.env.count("DISPLAY")) {
        static const std::string strWhy = MakePrefix(kX11Prefix, false);
        if (!strWhy.empty()) {
            ADD_FAILURE() << strWhy;
            return {};
        }
        // The X11 prefix's desktop belongs to the display of the process
        // that made it: a session left from a run on another display ends
        // first. One test at a time uses this prefix.
        ProcessOptions wait;
        wait.env["WINEPREFIX"] = kX11Prefix;
        RunProcess({"wineserver", "-w"}, wait);
    }
    wineOptions.fOutputsToFiles = true;
    std::vector<std::string> argv = {"wine", strExe};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProcess(argv, wineOptions);
}

ProcessResult RunPlxceExe(const std::vector<std::string>& args, const ProcessOptions& options) {
    ProcessOptions wineOptions = options;
    for (auto& [strName, strValue] : wineOptions.env) {
        if (strName.rfind("PLXCE_DSK", 0) == 0) strValue = WineDeviceValue(strValue);
        if (strName == "PLXCE_BIOS" && IsAbsolute(strValue)) strValue = WinePath(strValue);
    }
    return RunWine("plxce.exe", args, wineOptions);
}

}  // namespace testsupport
