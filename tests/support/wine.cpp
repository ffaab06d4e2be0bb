#include "tests/support/wine.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "tests/support/tempdir.h"

namespace testsupport {

namespace {

const std::string kPrefix = PLXCE_WINE_PREFIX;

// The environment every Wine run of the tests has: the build's own prefix,
// no traces, no offer to install Mono or Gecko, and no window system (the
// prefix's display driver is "null").
void SetWineEnvironment(ProcessOptions* pOptions) {
    pOptions->env["WINEPREFIX"] = kPrefix;
    pOptions->env["WINEDEBUG"] = "-all";
    pOptions->env["WINEDLLOVERRIDES"] = "mscoree,mshtml=";
    pOptions->unsetEnv.push_back("DISPLAY");
    pOptions->unsetEnv.push_back("WAYLAND_DISPLAY");
}

std::string ReadText(const std::string& strPath) {
    std::ifstream in(strPath, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Makes the prefix unless it is made: wineboot, then the display driver
// "null", then the end of that first session so that the next one reads
// the setting. Test processes that run at once wait on the lock for the
// one that makes it. Returns why it could not be made ("" when it is).
std::string MakePrefix() {
    const std::string strReady = kPrefix + "/.plxce-ready";
    const int fd = open((kPrefix + ".lock").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0644);
    if (fd < 0 || flock(fd, LOCK_EX) != 0) {
        if (fd >= 0) close(fd);
        return "the lock of the Wine prefix " + kPrefix + " cannot be taken";
    }
    std::string strWhy;
    if (access(strReady.c_str(), F_OK) != 0) {
        ProcessOptions options;
        SetWineEnvironment(&options);
        options.env["PLXCE_WINE_LOG"] = kPrefix + ".log";
        const ProcessResult made = RunProcess(
            {"/bin/sh", "-c",
             "rm -rf \"$WINEPREFIX\" && { wineboot -i && wine reg add 'HKCU\\Software\\Wine\\Drivers' /v Graphics "
             "/d null /f && wineserver -w; } >\"$PLXCE_WINE_LOG\" 2>&1 && touch \"$WINEPREFIX/.plxce-ready\""},
            options);
        if (made.nExitCode != 0) strWhy = "the Wine prefix could not be made (see " + kPrefix + ".log)";
    }
    flock(fd, LOCK_UN);
    close(fd);
    return strWhy;
}

}  // namespace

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
    static const std::string strWhy = MakePrefix();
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
    static const std::string strWhy = MakePrefix();
    if (!strWhy.empty()) return strWhy;
    if (ReadText(kPrefix + "/system.reg").find("#arch=win64") == std::string::npos) {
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

ProcessResult RunWine(const std::string& strExe, const std::vector<std::string>& args, const ProcessOptions& options) {
    return RunWineProgram(Win32BuildDir() + "/" + strExe, args, options);
}

ProcessResult RunWineProgram(const std::string& strExe, const std::vector<std::string>& args,
                             const ProcessOptions& options) {
    TempDir outputs;
    ProcessOptions wineOptions = options;
    SetWineEnvironment(&wineOptions);
    std::vector<std::string> argv = {"/bin/sh",
                                     "-c",
                                     "out=$1 err=$2; shift 2; exec \"$@\" >\"$out\" 2>\"$err\"",
                                     "sh",
                                     outputs.File("stdout"),
                                     outputs.File("stderr"),
                                     "wine",
                                     strExe};
    argv.insert(argv.end(), args.begin(), args.end());
    ProcessResult result = RunProcess(argv, wineOptions);
    result.strStdout = ReadText(outputs.File("stdout")) + result.strStdout;
    result.strStderr = ReadText(outputs.File("stderr")) + result.strStderr;
    return result;
}

}  // namespace testsupport
