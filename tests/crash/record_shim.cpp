// A preloaded library for the tests (LD_PRELOAD): it sees every write,
// flush, create, rename and removal a program makes below one folder, and
// can record them, stop the program at one of them, or fail one. Nothing
// of the products links it.
//
// Environment:
//   PLXCE_SHIM_UNDER=DIR        the folder watched (every path below it)
//   PLXCE_SHIM_RECORD=LOG       record the operations in LOG, their bytes in LOG.data:
//                                 W ino offset length data-offset   bytes written
//                                 T ino length                      length set (ftruncate, O_TRUNC)
//                                 F ino                             fsync or fdatasync of a file
//                                 D name                            fsync of a folder ("." is DIR)
//                                 C name ino                        a new file made
//                                 R old new                         a rename
//                                 U name                            a removal
//                                 M name                            a new folder
//                                 S                                 sync or syncfs
//                               names relative to DIR
//   PLXCE_SHIM_SIGNAL=N:SIG     raise signal SIG just before the N-th operation (1-based)
//   PLXCE_SHIM_PAUSE=N:FIFO     just before the N-th operation, write "plxce-shim: paused
//                               before operation N" on standard output and wait, the
//                               program's other threads going on, until the FIFO (opened
//                               for reading) reaches its end: a test opens it for
//                               writing and closes it
//   PLXCE_SHIM_FAIL_DIRSYNC=N   the N-th fsync of a folder fails with EIO
//   PLXCE_SHIM_RANDOM=N         the first N getrandom calls give zeros (a name picked
//                               from them is then known in advance)
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

static_assert(sizeof(off_t) == 8, "the 64-bit names are aliases");

#include <atomic>
#include <string>

namespace {

constexpr int MAX_FDS = 4096;

struct Watched {
    bool fWatched = false;
    bool fFolder = false;
    ino_t ino = 0;
    std::string strName;  // relative to the watched folder
};

struct Shim {
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    bool fReady = false;
    std::string strUnder;  // real path of the watched folder, no trailing slash
    int fdLog = -1;
    int fdData = -1;
    uint64_t qwDataEnd = 0;
    long nOperations = 0;
    long nSignalAt = 0;
    int nSignal = 0;
    long nPauseAt = 0;
    std::string strPauseFifo;
    long nFailDirSyncAt = 0;
    long nDirSyncs = 0;
    long nZeroRandoms = 0;
    Watched fds[MAX_FDS];
};

Shim& TheShim() {
    static Shim* pShim = new Shim;  // used until the process ends
    return *pShim;
}

template <class F>
F Real(const char* pszName) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, pszName));
}

long EnvNumber(const char* pszName) {
    const char* psz = getenv(pszName);
    return psz ? strtol(psz, nullptr, 10) : 0;
}

void Init(Shim& s) {
    if (s.fReady) return;
    s.fReady = true;
    const char* pszUnder = getenv("PLXCE_SHIM_UNDER");
    char szReal[PATH_MAX];
    if (pszUnder && realpath(pszUnder, szReal)) s.strUnder = szReal;
    static auto realOpen = Real<int (*)(const char*, int, ...)>("open");
    if (const char* pszLog = getenv("PLXCE_SHIM_RECORD")) {
        s.fdLog = realOpen(pszLog, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        s.fdData = realOpen((std::string(pszLog) + ".data").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        struct stat st;
        if (s.fdData >= 0 && fstat(s.fdData, &st) == 0) s.qwDataEnd = static_cast<uint64_t>(st.st_size);
    }
    if (const char* pszSignal = getenv("PLXCE_SHIM_SIGNAL")) {
        s.nSignalAt = strtol(pszSignal, nullptr, 10);
        const char* pszColon = strchr(pszSignal, ':');
        s.nSignal = pszColon ? atoi(pszColon + 1) : 0;
    }
    if (const char* pszPause = getenv("PLXCE_SHIM_PAUSE")) {
        s.nPauseAt = strtol(pszPause, nullptr, 10);
        const char* pszColon = strchr(pszPause, ':');
        s.strPauseFifo = pszColon ? pszColon + 1 : "";
    }
    s.nFailDirSyncAt = EnvNumber("PLXCE_SHIM_FAIL_DIRSYNC");
    s.nZeroRandoms = EnvNumber("PLXCE_SHIM_RANDOM");
}

struct Lock {
    Shim& s;
    explicit Lock(Shim& shim) : s(shim) {
        pthread_mutex_lock(&s.mutex);
        Init(s);
    }
    ~Lock() { pthread_mutex_unlock(&s.mutex); }
};

void WriteAll(int fd, const void* p, size_t cb) {
    static auto realWrite = Real<ssize_t (*)(int, const void*, size_t)>("write");
    const char* pc = static_cast<const char*>(p);
    while (cb > 0) {
        const ssize_t n = realWrite(fd, pc, cb);
        if (n <= 0) return;
        pc += n;
        cb -= static_cast<size_t>(n);
    }
}

void Log(Shim& s, const std::string& strLine) {
    if (s.fdLog >= 0) WriteAll(s.fdLog, (strLine + "\n").data(), strLine.size() + 1);
}

// The pause asked for, with the shim's lock held: the lock is let go while
// the FIFO is waited on, so that the program's other threads go on.
void Pause(Shim& s) {
    static auto realOpen = Real<int (*)(const char*, int, ...)>("open");
    static auto realClose = Real<int (*)(int)>("close");
    const std::string strLine = "plxce-shim: paused before operation " + std::to_string(s.nOperations) + "\n";
    pthread_mutex_unlock(&s.mutex);
    WriteAll(STDOUT_FILENO, strLine.data(), strLine.size());
    const int fd = realOpen(s.strPauseFifo.c_str(), O_RDONLY | O_CLOEXEC);
    char buffer[64];
    for (ssize_t n = 1; fd >= 0 && (n > 0 || (n < 0 && errno == EINTR));) n = read(fd, buffer, sizeof(buffer));
    if (fd >= 0) realClose(fd);
    pthread_mutex_lock(&s.mutex);
}

// One more operation below the folder: the signal or the pause asked for
// comes first.
void Count(Shim& s) {
    ++s.nOperations;
    if (s.nSignal != 0 && s.nOperations == s.nSignalAt) raise(s.nSignal);
    if (s.nPauseAt != 0 && s.nOperations == s.nPauseAt) Pause(s);
}

// The name of an absolute path below the watched folder ("." for the
// folder itself), or "" when it is not below it.
std::string NameBelow(const Shim& s, const std::string& strPath) {
    if (s.strUnder.empty()) return "";
    if (strPath == s.strUnder) return ".";
    if (strPath.compare(0, s.strUnder.size() + 1, s.strUnder + "/") != 0) return "";
    return strPath.substr(s.strUnder.size() + 1);
}

std::string FdPath(int fd) {
    char sz[PATH_MAX];
    const ssize_t n = readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), sz, sizeof(sz) - 1);
    if (n <= 0) return "";
    sz[n] = 0;
    return sz;
}

// The name below the folder of dirfd/path, the last component not followed.
std::string NameOf(const Shim& s, int dirfd, const char* pszPath) {
    std::string strPath = pszPath;
    if (strPath.empty()) return "";
    if (strPath[0] != '/') {
        std::string strBase;
        if (dirfd == AT_FDCWD) {
            char sz[PATH_MAX];
            if (!getcwd(sz, sizeof(sz))) return "";
            strBase = sz;
        } else {
            strBase = FdPath(dirfd);
        }
        strPath = strBase + "/" + strPath;
    }
    while (strPath.size() > 1 && strPath.back() == '/') strPath.pop_back();
    const size_t nSlash = strPath.rfind('/');
    const std::string strFolder = nSlash == 0 ? "/" : strPath.substr(0, nSlash);
    char szReal[PATH_MAX];
    if (!realpath(strFolder.c_str(), szReal)) return "";
    std::string strReal = szReal;
    return NameBelow(s, (strReal == "/" ? "" : strReal) + strPath.substr(nSlash));
}

void Remember(Shim& s, int fd) {
    if (fd < 0 || fd >= MAX_FDS) return;
    Watched& w = s.fds[fd];
    w = Watched{};
    const std::string strName = NameBelow(s, FdPath(fd));
    struct stat st;
    if (strName.empty() || fstat(fd, &st) != 0) return;
    w.fWatched = true;
    w.fFolder = S_ISDIR(st.st_mode);
    w.ino = st.st_ino;
    w.strName = strName;
}

const Watched* WatchedFd(Shim& s, int fd) {
    return fd >= 0 && fd < MAX_FDS && s.fds[fd].fWatched ? &s.fds[fd] : nullptr;
}

void RecordBytes(Shim& s, const Watched& w, uint64_t qwOffset, const void* p, size_t cb) {
    if (s.fdLog < 0) return;
    Log(s, "W\t" + std::to_string(w.ino) + "\t" + std::to_string(qwOffset) + "\t" + std::to_string(cb) + "\t" +
               std::to_string(s.qwDataEnd));
    WriteAll(s.fdData, p, cb);
    s.qwDataEnd += cb;
}

int OpenCommon(int dirfd, const char* pszPath, int nFlags, mode_t mode) {
    static auto realOpenat = Real<int (*)(int, const char*, int, ...)>("openat");
    Shim& s = TheShim();
    Lock lock(s);
    const std::string strName = NameOf(s, dirfd, pszPath);
    struct stat st;
    const bool fExisted = fstatat(dirfd, pszPath, &st, AT_SYMLINK_NOFOLLOW) == 0;
    const bool fCreates = !strName.empty() && (nFlags & O_CREAT) && !fExisted;
    const bool fTruncates = !strName.empty() && (nFlags & O_TRUNC) && fExisted && S_ISREG(st.st_mode) &&
                            (nFlags & O_ACCMODE) != O_RDONLY;
    if (fCreates || fTruncates) Count(s);
    const int fd = realOpenat(dirfd, pszPath, nFlags, mode);
    if (fd < 0) return fd;
    Remember(s, fd);
    if (const Watched* w = WatchedFd(s, fd)) {
        if (fCreates) Log(s, "C\t" + w->strName + "\t" + std::to_string(w->ino));
        if (fTruncates) Log(s, "T\t" + std::to_string(w->ino) + "\t0");
    }
    return fd;
}

mode_t ModeOf(int nFlags, va_list args) {
    return (nFlags & O_CREAT) || (nFlags & O_TMPFILE) == O_TMPFILE ? static_cast<mode_t>(va_arg(args, int)) : 0;
}

ssize_t AfterWrite(Shim& s, int fd, uint64_t qwOffset, const void* p, ssize_t n) {
    if (n > 0) {
        if (const Watched* w = WatchedFd(s, fd)) RecordBytes(s, *w, qwOffset, p, static_cast<size_t>(n));
    }
    return n;
}

int Sync(int fd, const char* pszReal) {
    using SyncFn = int (*)(int);
    static auto realFsync = Real<SyncFn>("fsync");
    static auto realFdatasync = Real<SyncFn>("fdatasync");
    Shim& s = TheShim();
    Lock lock(s);
    const Watched* w = WatchedFd(s, fd);
    if (!w) return strcmp(pszReal, "fsync") == 0 ? realFsync(fd) : realFdatasync(fd);
    Count(s);
    if (w->fFolder && ++s.nDirSyncs == s.nFailDirSyncAt) {
        errno = EIO;
        return -1;
    }
    const int n = strcmp(pszReal, "fsync") == 0 ? realFsync(fd) : realFdatasync(fd);
    if (n == 0) Log(s, w->fFolder ? "D\t" + w->strName : "F\t" + std::to_string(w->ino));
    return n;
}

// A removal, rename or new folder below the watched folder.
bool NamespaceOp(Shim& s, const std::string& strA) {
    if (strA.empty()) return false;
    Count(s);
    return true;
}

}  // namespace

extern "C" {

int open(const char* pszPath, int nFlags, ...) {
    va_list args;
    va_start(args, nFlags);
    const mode_t mode = ModeOf(nFlags, args);
    va_end(args);
    return OpenCommon(AT_FDCWD, pszPath, nFlags, mode);
}

int openat(int dirfd, const char* pszPath, int nFlags, ...) {
    va_list args;
    va_start(args, nFlags);
    const mode_t mode = ModeOf(nFlags, args);
    va_end(args);
    return OpenCommon(dirfd, pszPath, nFlags, mode);
}

int creat(const char* pszPath, mode_t mode) { return OpenCommon(AT_FDCWD, pszPath, O_WRONLY | O_CREAT | O_TRUNC, mode); }

// The 64-bit names are the same functions here (off_t is 64 bits).
int open64(const char* pszPath, int nFlags, ...) __attribute__((alias("open")));
int openat64(int dirfd, const char* pszPath, int nFlags, ...) __attribute__((alias("openat")));
int creat64(const char* pszPath, mode_t mode) __attribute__((alias("creat")));

int close(int fd) {
    static auto realClose = Real<int (*)(int)>("close");
    Shim& s = TheShim();
    {
        Lock lock(s);
        if (fd >= 0 && fd < MAX_FDS) s.fds[fd] = Watched{};
    }
    return realClose(fd);
}

ssize_t write(int fd, const void* p, size_t cb) {
    static auto realWrite = Real<ssize_t (*)(int, const void*, size_t)>("write");
    Shim& s = TheShim();
    Lock lock(s);
    if (!WatchedFd(s, fd)) return realWrite(fd, p, cb);
    Count(s);
    off_t offset = lseek(fd, 0, SEEK_CUR);
    if (fcntl(fd, F_GETFL) & O_APPEND) offset = lseek(fd, 0, SEEK_END);
    return AfterWrite(s, fd, static_cast<uint64_t>(offset), p, realWrite(fd, p, cb));
}

ssize_t pwrite(int fd, const void* p, size_t cb, off_t offset) {
    static auto realPwrite = Real<ssize_t (*)(int, const void*, size_t, off_t)>("pwrite");
    Shim& s = TheShim();
    Lock lock(s);
    if (!WatchedFd(s, fd)) return realPwrite(fd, p, cb, offset);
    Count(s);
    return AfterWrite(s, fd, static_cast<uint64_t>(offset), p, realPwrite(fd, p, cb, offset));
}

ssize_t pwrite64(int fd, const void* p, size_t cb, off_t offset) __attribute__((alias("pwrite")));

ssize_t writev(int fd, const struct iovec* pIov, int nIov) {
    std::string strAll;
    for (int i = 0; i < nIov; ++i) strAll.append(static_cast<const char*>(pIov[i].iov_base), pIov[i].iov_len);
    return write(fd, strAll.data(), strAll.size());
}

ssize_t pwritev(int fd, const struct iovec* pIov, int nIov, off_t offset) {
    std::string strAll;
    for (int i = 0; i < nIov; ++i) strAll.append(static_cast<const char*>(pIov[i].iov_base), pIov[i].iov_len);
    return pwrite(fd, strAll.data(), strAll.size(), offset);
}

ssize_t pwritev64(int fd, const struct iovec* pIov, int nIov, off_t offset) __attribute__((alias("pwritev")));

int ftruncate(int fd, off_t length) {
    static auto realFtruncate = Real<int (*)(int, off_t)>("ftruncate");
    Shim& s = TheShim();
    Lock lock(s);
    const Watched* w = WatchedFd(s, fd);
    if (w) Count(s);
    const int n = realFtruncate(fd, length);
    if (n == 0 && w) Log(s, "T\t" + std::to_string(w->ino) + "\t" + std::to_string(length));
    return n;
}

int ftruncate64(int fd, off_t length) __attribute__((alias("ftruncate")));

int fsync(int fd) { return Sync(fd, "fsync"); }

int fdatasync(int fd) { return Sync(fd, "fdatasync"); }

void sync() {
    static auto realSync = Real<void (*)()>("sync");
    Shim& s = TheShim();
    Lock lock(s);
    realSync();
    Log(s, "S");
}

int syncfs(int fd) {
    static auto realSyncfs = Real<int (*)(int)>("syncfs");
    Shim& s = TheShim();
    Lock lock(s);
    const int n = realSyncfs(fd);
    if (n == 0) Log(s, "S");
    return n;
}

int renameat2(int fromfd, const char* pszFrom, int tofd, const char* pszTo, unsigned nFlags) {
    static auto realRenameat2 = Real<int (*)(int, const char*, int, const char*, unsigned)>("renameat2");
    Shim& s = TheShim();
    Lock lock(s);
    const std::string strFrom = NameOf(s, fromfd, pszFrom), strTo = NameOf(s, tofd, pszTo);
    const bool fWatched = NamespaceOp(s, strFrom.empty() ? strTo : strFrom);
    const int n = realRenameat2(fromfd, pszFrom, tofd, pszTo, nFlags);
    if (n == 0 && fWatched) Log(s, "R\t" + strFrom + "\t" + strTo);
    return n;
}

int renameat(int fromfd, const char* pszFrom, int tofd, const char* pszTo) {
    return renameat2(fromfd, pszFrom, tofd, pszTo, 0);
}

int rename(const char* pszFrom, const char* pszTo) { return renameat2(AT_FDCWD, pszFrom, AT_FDCWD, pszTo, 0); }

int unlinkat(int dirfd, const char* pszPath, int nFlags) {
    static auto realUnlinkat = Real<int (*)(int, const char*, int)>("unlinkat");
    Shim& s = TheShim();
    Lock lock(s);
    const std::string strName = NameOf(s, dirfd, pszPath);
    const bool fWatched = NamespaceOp(s, strName);
    const int n = realUnlinkat(dirfd, pszPath, nFlags);
    if (n == 0 && fWatched) Log(s, "U\t" + strName);
    return n;
}

int unlink(const char* pszPath) { return unlinkat(AT_FDCWD, pszPath, 0); }

int rmdir(const char* pszPath) { return unlinkat(AT_FDCWD, pszPath, AT_REMOVEDIR); }

int mkdirat(int dirfd, const char* pszPath, mode_t mode) {
    static auto realMkdirat = Real<int (*)(int, const char*, mode_t)>("mkdirat");
    Shim& s = TheShim();
    Lock lock(s);
    const std::string strName = NameOf(s, dirfd, pszPath);
    const bool fWatched = NamespaceOp(s, strName);
    const int n = realMkdirat(dirfd, pszPath, mode);
    if (n == 0 && fWatched) Log(s, "M\t" + strName);
    return n;
}

int mkdir(const char* pszPath, mode_t mode) { return mkdirat(AT_FDCWD, pszPath, mode); }

ssize_t getrandom(void* p, size_t cb, unsigned nFlags) {
    static auto realGetrandom = Real<ssize_t (*)(void*, size_t, unsigned)>("getrandom");
    Shim& s = TheShim();
    {
        Lock lock(s);
        if (s.nZeroRandoms > 0) {
            --s.nZeroRandoms;
            memset(p, 0, cb);
            return static_cast<ssize_t>(cb);
        }
    }
    return realGetrandom(p, cb, nFlags);
}

}  // extern "C"
