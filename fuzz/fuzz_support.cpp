/*
 * Gives a fuzz process its private folder, writes input files into it and ends the process on the
 * first error. InitialiseProcess runs first: it clears inherited device and BIOS settings, so a
 * target sets its own afterwards, and makes the folder early. Later paths come from ScratchFile,
 * which reads the same cached folder name. I/O errors and broken checks both end in abort, which
 * skips the exit handler, so the folder then stays on disk.
 */
#include "fuzz/fuzz_support.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace fuzz {

namespace {

std::string g_strScratch;

void RemoveScratch() {
    if (g_strScratch.empty()) return;
    std::error_code ec;
    // The error_code overload reports a failed removal without throwing filesystem_error, which
    // would terminate the process during exit.
    std::filesystem::remove_all(g_strScratch, ec);
}

[[noreturn]] void IoFailed(const char* pszWhat, const std::string& strPath) {
    fprintf(stderr, "fuzz: %s %s: %s\n", pszWhat, strPath.c_str(), strerror(errno));
    abort();
}

}  // namespace

const std::string& ScratchDir() {
    if (!g_strScratch.empty()) return g_strScratch;
    const char* pszBase = getenv("PLXCE_FUZZ_SCRATCH");
    if (pszBase != nullptr && pszBase[0] != 0) {
        g_strScratch = std::string(pszBase) + "/" + std::to_string(getpid());
        // mkdir makes one level only, so the base folder must exist. A folder left by an aborted
        // process with the same id is reused.
        if (mkdir(g_strScratch.c_str(), 0700) != 0 && errno != EEXIST) IoFailed("cannot make", g_strScratch);
    } else {
        struct stat st;
        const char* pszTmp = getenv("TMPDIR");
        std::string strParent = stat("/dev/shm", &st) == 0 && S_ISDIR(st.st_mode) ? "/dev/shm"
                                : pszTmp != nullptr && pszTmp[0] != 0             ? pszTmp
                                                                                  : "/tmp";
        std::string strTemplate = strParent + "/plxce-fuzz-XXXXXX";
        if (mkdtemp(strTemplate.data()) == nullptr) IoFailed("cannot make", strTemplate);
        g_strScratch = strTemplate;
    }
    // Reached once, because later calls return early above.
    atexit(RemoveScratch);
    return g_strScratch;
}

std::string ScratchFile(const std::string& strName) { return ScratchDir() + "/" + strName; }

void WriteFile(const std::string& strPath, const uint8_t* pb, size_t cb) {
    int fd = open(strPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) IoFailed("cannot create", strPath);
    size_t cbDone = 0;
    while (cbDone < cb) {
        ssize_t n = write(fd, pb + cbDone, cb - cbDone);
        // An interrupted write is retried from cbDone, and a short one continues behind the bytes
        // already written.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) IoFailed("cannot write", strPath);
        cbDone += static_cast<size_t>(n);
    }
    close(fd);
}

void MakeSparseFile(const std::string& strPath, uint64_t qwBytes) {
    int fd = open(strPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) IoFailed("cannot create", strPath);
    // Growing from length 0 leaves only a hole, so no old bytes survive; size 0 just frees the old
    // data.
    if (ftruncate(fd, static_cast<off_t>(qwBytes)) != 0) IoFailed("cannot size", strPath);
    close(fd);
}

void InitialiseProcess() {
    setenv("PLXCE_NO_SLEEP", "1", 1);
    unsetenv("PLXCE_DEBUG");
    unsetenv("PLXCE_BIOS");
    for (int n = 0; n <= 255; ++n) unsetenv(("PLXCE_DSK" + std::to_string(n)).c_str());
    (void)ScratchDir();
    const char* pszVerbose = getenv("PLXCE_FUZZ_VERBOSE");
    if (pszVerbose == nullptr || strcmp(pszVerbose, "1") != 0) {
        // Text buffered so far must go out before descriptor 1 is redirected, or it would land in
        // /dev/null.
        fflush(stdout);
        int fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (fd < 0 || dup2(fd, STDOUT_FILENO) < 0) IoFailed("cannot open", "/dev/null");
        close(fd);
    }
}

void CheckFailed(const char* pszFile, int nLine, const char* pszCondition, const char* pszWhat) {
    fprintf(stderr, "fuzz: %s:%d: check failed: %s\n  %s\n", pszFile, nLine, pszCondition, pszWhat);
    fflush(stderr);
    abort();
}

}  // namespace fuzz
