// Child processes for the tests: fork and exec with pipes on the three
// standard descriptors, a poll loop that feeds standard input while it drains
// both outputs (so neither side can block the other), and a deadline after
// which the child's process group is killed. A child whose outputs go to
// files instead (fOutputsToFiles) is watched until it ends.
#include "tests/support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>

#include <gtest/gtest.h>

#include "tests/support/tempdir.h"
#include "tests/support/wine.h"

extern char** environ;

namespace testsupport {
namespace {

// A descriptor closed when it goes out of scope.
class Fd {
  public:
    Fd() = default;
    explicit Fd(int fd) : m_fd(fd) {}
    ~Fd() { Close(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int Get() const { return m_fd; }
    void Reset(int fd) {
        Close();
        m_fd = fd;
    }
    void Close() {
        if (m_fd >= 0) close(m_fd);
        m_fd = -1;
    }

  private:
    int m_fd = -1;
};

// pipe2 with close-on-exec on both ends; false on failure.
bool MakePipe(Fd& readEnd, Fd& writeEnd) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return false;
    readEnd.Reset(fds[0]);
    writeEnd.Reset(fds[1]);
    return true;
}

// The environment of the child: the test's, with options.unsetEnv removed and
// options.env added or replacing.
std::vector<std::string> ChildEnvironment(const ProcessOptions& options) {
    std::vector<std::string> env;
    for (char** p = environ; p && *p; ++p) {
        std::string strEntry = *p;
        std::string strName = strEntry.substr(0, strEntry.find('='));
        bool fDrop = options.env.count(strName) != 0 ||
                     std::find(options.unsetEnv.begin(), options.unsetEnv.end(), strName) != options.unsetEnv.end();
        if (!fDrop) env.push_back(strEntry);
    }
    for (const auto& [strName, strValue] : options.env) env.push_back(strName + "=" + strValue);
    return env;
}

// argv[0] when it holds a slash, else the first executable match on the
// child's PATH; empty when nothing matches.
std::string ResolveProgram(const std::string& strProgram, const std::vector<std::string>& env) {
    if (strProgram.find('/') != std::string::npos) return strProgram;
    std::string strPath = "/usr/local/bin:/usr/bin:/bin";
    for (const std::string& strEntry : env) {
        if (strEntry.rfind("PATH=", 0) == 0) strPath = strEntry.substr(5);
    }
    size_t pos = 0;
    while (pos <= strPath.size()) {
        size_t end = strPath.find(':', pos);
        if (end == std::string::npos) end = strPath.size();
        // An empty entry is the working directory.
        std::string strCandidate = end == pos ? std::string(".") : strPath.substr(pos, end - pos);
        strCandidate.append(1, '/').append(strProgram);
        if (access(strCandidate.c_str(), X_OK) == 0) return strCandidate;
        pos = end + 1;
    }
    return {};
}

// Marks every descriptor from 3 below nFdLimit close-on-exec. Runs in the
// forked child, so it makes system calls only.
void MarkAllCloseOnExec(int nFdLimit) {
#if defined(SYS_close_range) && defined(CLOSE_RANGE_CLOEXEC)
    if (syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
#endif
    for (int fd = 3; fd < nFdLimit; ++fd) fcntl(fd, F_SETFD, FD_CLOEXEC);
}

// Writes the errno of a failed step to the status pipe and ends the child.
[[noreturn]] void ChildFail(int fdStatus) {
    int nErr = errno;
    ssize_t nIgnored = write(fdStatus, &nErr, sizeof(nErr));
    (void)nIgnored;
    _exit(127);
}

void AppendRead(int fd, std::string& strOut, bool& fOpen) {
    char buffer[65536];
    ssize_t n = read(fd, buffer, sizeof(buffer));
    if (n > 0) {
        strOut.append(buffer, static_cast<size_t>(n));
    } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        fOpen = false;
    }
}

// The descriptors the child gets as its standard input, output and error,
// and the parent's ends of them.
struct ChildStreams {
    Fd inRead, inWrite, outRead, outWrite, errRead, errWrite;
    std::string strOutFile, strErrFile;  // with fOutputsToFiles
};

// Opens a file for the child's output (fOutputsToFiles): created empty,
// written by the child, read by the parent.
bool OpenOutputFile(const std::string& strPath, Fd& writeEnd) {
    writeEnd.Reset(open(strPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    return writeEnd.Get() >= 0;
}

// The whole file (for the outputs that went to files).
std::string ReadWhole(const std::string& strPath) {
    std::string text;
    Fd fd(open(strPath.c_str(), O_RDONLY | O_CLOEXEC));
    bool fOpen = fd.Get() >= 0;
    while (fOpen) AppendRead(fd.Get(), text, fOpen);
    return text;
}

// Writes what is left of the child's input when the pipe takes it; closes
// the pipe once all is written (unless it is to stay open) or the child
// closed its end.
void FeedStdin(const ProcessOptions& options, Fd& inWrite, size_t& nStdinDone, short revents) {
    if (revents & (POLLERR | POLLHUP)) {
        inWrite.Close();
        return;
    }
    if (nStdinDone >= options.strStdin.size()) return;
    ssize_t n = write(inWrite.Get(), options.strStdin.data() + nStdinDone, options.strStdin.size() - nStdinDone);
    if (n > 0) nStdinDone += static_cast<size_t>(n);
    if ((n < 0 && errno != EAGAIN && errno != EINTR) ||
        (nStdinDone == options.strStdin.size() && !options.fKeepStdinOpen))
        inWrite.Close();
}

// options.nSignal, sent to the child once its moment has come. Called
// while the child is not yet reaped, so that the signal cannot reach
// another process that took its pid.
class PendingSignal {
  public:
    PendingSignal(const ProcessOptions& options, std::chrono::steady_clock::time_point start)
        : m_nSignal(options.nSignal),
          m_at(start + std::chrono::microseconds(static_cast<int64_t>(options.dSignalAfterMs * 1000))) {}
    // Sends the signal when it is due; returns the milliseconds until it is
    // (a bound for a wait), or 1000 when none is left to send.
    int Check(pid_t pid) {
        if (m_nSignal == 0) return 1000;
        const auto now = std::chrono::steady_clock::now();
        if (now >= m_at) {
            kill(pid, m_nSignal);
            m_nSignal = 0;
            return 1000;
        }
        return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(m_at - now).count()) + 1;
    }

  private:
    int m_nSignal;
    std::chrono::steady_clock::time_point m_at;
};

// The pipes' side of a run: feeds standard input while it drains both
// outputs, until the child has closed them (or the deadline, fKilled).
void PumpPipes(pid_t pid, const ProcessOptions& options, ChildStreams& io, ProcessResult& result,
               std::chrono::steady_clock::time_point deadline, PendingSignal& pending, bool& fKilled) {
    size_t nStdinDone = 0;
    bool fOutOpen = true, fErrOpen = true;
    const bool fDeadline = options.nTimeoutSeconds > 0;
    while (fOutOpen || fErrOpen) {
        pollfd fds[3];
        nfds_t nfds = 0;
        int iOut = -1, iErr = -1, iIn = -1;
        if (fOutOpen) {
            iOut = static_cast<int>(nfds);
            fds[nfds++] = {io.outRead.Get(), POLLIN, 0};
        }
        if (fErrOpen) {
            iErr = static_cast<int>(nfds);
            fds[nfds++] = {io.errRead.Get(), POLLIN, 0};
        }
        if (io.inWrite.Get() >= 0) {
            iIn = static_cast<int>(nfds);
            // Once everything is written an input kept open is only watched
            // for the child closing it.
            const short events = nStdinDone < options.strStdin.size() ? POLLOUT : 0;
            fds[nfds++] = {io.inWrite.Get(), events, 0};
        }
        auto remaining =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (!fDeadline) remaining = std::chrono::milliseconds(1000);
        if (remaining.count() <= 0) {
            kill(-pid, SIGKILL);
            kill(pid, SIGKILL);
            fKilled = true;
            break;
        }
        const int nBound = std::min(pending.Check(pid), 1000);
        int nReady = poll(fds, nfds, static_cast<int>(std::min<int64_t>(remaining.count(), nBound)));
        if (nReady < 0) {
            if (errno == EINTR) continue;
            ADD_FAILURE() << "RunProcess: poll: " << strerror(errno);
            kill(-pid, SIGKILL);
            kill(pid, SIGKILL);
            break;
        }
        if (iOut >= 0 && fds[iOut].revents) AppendRead(io.outRead.Get(), result.strStdout, fOutOpen);
        if (iErr >= 0 && fds[iErr].revents) AppendRead(io.errRead.Get(), result.strStderr, fErrOpen);
        if (iOut >= 0 && fds[iOut].revents && options.onStdout) options.onStdout(pid, result.strStdout);
        if (iIn >= 0 && fds[iIn].revents) FeedStdin(options, io.inWrite, nStdinDone, fds[iIn].revents);
    }
}

// The files' side of a run: feeds standard input and watches the output
// file for onStdout (a bounded poll, every 2 ms) until the child ends or
// the deadline passes (fKilled). Returns with the child reaped.
void PumpFiles(pid_t pid, const ProcessOptions& options, ChildStreams& io, int& nWaitStatus,
               std::chrono::steady_clock::time_point deadline, PendingSignal& pending, bool& fKilled) {
    size_t nStdinDone = 0;
    off_t seen = 0;
    const bool fDeadline = options.nTimeoutSeconds > 0;
    for (;;) {
        pid_t done = waitpid(pid, &nWaitStatus, WNOHANG);
        if (done == pid || (done < 0 && errno != EINTR)) return;
        pending.Check(pid);
        if (options.onStdout) {
            struct stat st;
            if (fstat(io.outRead.Get(), &st) == 0 && st.st_size > seen) {
                seen = st.st_size;
                options.onStdout(pid, ReadWhole(io.strOutFile));
            }
        }
        if (fDeadline && std::chrono::steady_clock::now() >= deadline) {
            kill(-pid, SIGKILL);
            kill(pid, SIGKILL);
            fKilled = true;
            waitpid(pid, &nWaitStatus, 0);
            return;
        }
        if (io.inWrite.Get() < 0) {
            usleep(2000);
            continue;
        }
        pollfd in = {io.inWrite.Get(), static_cast<short>(nStdinDone < options.strStdin.size() ? POLLOUT : 0), 0};
        if (poll(&in, 1, 2) > 0) FeedStdin(options, io.inWrite, nStdinDone, in.revents);
    }
}

// Makes the child's streams: pipes, or with fOutputsToFiles a pipe for the
// input and files in strFilesDir for the outputs. False on failure (the
// test has failed).
bool MakeStreams(const ProcessOptions& options, const std::string& strFilesDir, ChildStreams& io) {
    if (!MakePipe(io.inRead, io.inWrite)) {
        ADD_FAILURE() << "RunProcess: pipe: " << strerror(errno);
        return false;
    }
    if (options.fOutputsToFiles) {
        io.strOutFile = strFilesDir + "/stdout";
        io.strErrFile = strFilesDir + "/stderr";
        if (!OpenOutputFile(io.strOutFile, io.outWrite) || !OpenOutputFile(io.strErrFile, io.errWrite)) {
            ADD_FAILURE() << "RunProcess: cannot create the output files in " << strFilesDir << ": "
                          << strerror(errno);
            return false;
        }
        io.outRead.Reset(open(io.strOutFile.c_str(), O_RDONLY | O_CLOEXEC));
        return io.outRead.Get() >= 0;
    }
    if (!MakePipe(io.outRead, io.outWrite) || !MakePipe(io.errRead, io.errWrite)) {
        ADD_FAILURE() << "RunProcess: pipe: " << strerror(errno);
        return false;
    }
    return true;
}

}  // namespace

ProcessResult RunProcess(const std::vector<std::string>& argv, const ProcessOptions& options) {
    ProcessResult result;
    if (argv.empty()) {
        ADD_FAILURE() << "RunProcess: no program given";
        return result;
    }
    std::vector<std::string> command = options.launcher;
    command.insert(command.end(), argv.begin(), argv.end());
    std::vector<std::string> env = ChildEnvironment(options);
    std::string strProgram = ResolveProgram(command[0], env);
    if (strProgram.empty()) {
        result.nExitCode = 127;
        result.strStderr = command[0] + ": not found on PATH\n";
        return result;
    }
    // Everything the child needs is built before the fork: it only makes
    // system calls between fork and exec.
    std::vector<char*> argvPtrs;
    for (const std::string& s : command) argvPtrs.push_back(const_cast<char*>(s.c_str()));
    argvPtrs.push_back(nullptr);
    std::vector<char*> envPtrs;
    for (const std::string& s : env) envPtrs.push_back(const_cast<char*>(s.c_str()));
    envPtrs.push_back(nullptr);
    long nOpenMax = sysconf(_SC_OPEN_MAX);
    const int nFdLimit = nOpenMax < 0 || nOpenMax > 65536 ? 65536 : static_cast<int>(nOpenMax);
    std::vector<int> inherit;
    for (int fd : options.inheritFds) {
        if (fd > 2) inherit.push_back(fd);
    }

    std::unique_ptr<TempDir> outputs;
    if (options.fOutputsToFiles) outputs = std::make_unique<TempDir>();
    ChildStreams io;
    Fd statusRead, statusWrite;
    if (!MakeStreams(options, outputs ? outputs->Path() : "", io)) return result;
    if (!MakePipe(statusRead, statusWrite)) {
        ADD_FAILURE() << "RunProcess: pipe: " << strerror(errno);
        return result;
    }

    // SIGPIPE is blocked in this thread while we write to the child's stdin, so
    // a child that exits without reading gives EPIPE instead of killing the test.
    sigset_t pipeSet, oldMask;
    sigemptyset(&pipeSet);
    sigaddset(&pipeSet, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSet, &oldMask);

    pid_t pid = fork();
    if (pid < 0) {
        int nErr = errno;
        pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
        ADD_FAILURE() << "RunProcess: fork: " << strerror(nErr);
        return result;
    }
    if (pid == 0) {
        int fdStatus = statusWrite.Get();
        setpgid(0, 0);
        struct sigaction dfl = {};
        dfl.sa_handler = SIG_DFL;
        sigaction(SIGPIPE, &dfl, nullptr);
        // A test runner started in the background ignores SIGINT; the
        // child gets the signals a program started from a terminal has.
        sigaction(SIGINT, &dfl, nullptr);
        sigaction(SIGTERM, &dfl, nullptr);
        sigaction(SIGHUP, &dfl, nullptr);
        sigset_t emptySet;
        sigemptyset(&emptySet);
        sigprocmask(SIG_SETMASK, &emptySet, nullptr);
        if (dup2(io.inRead.Get(), 0) < 0 || dup2(io.outWrite.Get(), 1) < 0 || dup2(io.errWrite.Get(), 2) < 0)
            ChildFail(fdStatus);
        MarkAllCloseOnExec(nFdLimit);
        for (int fd : inherit) {
            if (fcntl(fd, F_SETFD, 0) != 0) ChildFail(fdStatus);
        }
        if (!options.strWorkDir.empty() && chdir(options.strWorkDir.c_str()) != 0) ChildFail(fdStatus);
        execve(strProgram.c_str(), argvPtrs.data(), envPtrs.data());
        ChildFail(fdStatus);
    }
    // Also set here, so that the group exists before any kill below.
    setpgid(pid, pid);
    if (options.onStart) options.onStart(pid);
    io.inRead.Close();
    io.outWrite.Close();
    io.errWrite.Close();
    statusWrite.Close();

    int nExecErr = 0;
    ssize_t nStatus;
    do {
        nStatus = read(statusRead.Get(), &nExecErr, sizeof(nExecErr));
    } while (nStatus < 0 && errno == EINTR);
    bool fExecFailed = nStatus == static_cast<ssize_t>(sizeof(nExecErr));

    PendingSignal pending(options, std::chrono::steady_clock::now());
    fcntl(io.inWrite.Get(), F_SETFL, O_NONBLOCK);
    if ((options.strStdin.empty() && !options.fKeepStdinOpen) || fExecFailed) io.inWrite.Close();
    bool fKilled = false;
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(std::max(options.nTimeoutSeconds, 0));
    int nWaitStatus = 0;
    bool fReaped = false;
    if (options.fOutputsToFiles) {
        PumpFiles(pid, options, io, nWaitStatus, deadline, pending, fKilled);
        fReaped = true;
    } else {
        PumpPipes(pid, options, io, result, deadline, pending, fKilled);
    }
    io.inWrite.Close();

    // Take back a SIGPIPE raised by our writes before restoring the mask.
    timespec zero = {0, 0};
    while (sigtimedwait(&pipeSet, nullptr, &zero) > 0) {
    }
    pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);

    // The child may still run after closing its outputs: it gets the rest of
    // the deadline, then is killed.
    const bool fDeadline = options.nTimeoutSeconds > 0;
    while (!fReaped) {
        pid_t done = waitpid(pid, &nWaitStatus, fKilled ? 0 : WNOHANG);
        if (done == pid || (done < 0 && errno != EINTR)) break;
        if (done == 0) {
            if (fDeadline && std::chrono::steady_clock::now() >= deadline) {
                kill(-pid, SIGKILL);
                kill(pid, SIGKILL);
                fKilled = true;
            } else {
                pending.Check(pid);
                usleep(2000);
            }
        }
    }
    if (options.fOutputsToFiles) {
        result.strStdout = ReadWhole(io.strOutFile);
        result.strStderr = ReadWhole(io.strErrFile);
    }
    if (fExecFailed) {
        result.nExitCode = 127;
        result.strStderr += strProgram + ": cannot run: " + strerror(nExecErr) + "\n";
    } else if (WIFEXITED(nWaitStatus)) {
        result.nExitCode = WEXITSTATUS(nWaitStatus);
    } else if (WIFSIGNALED(nWaitStatus)) {
        result.nSignal = WTERMSIG(nWaitStatus);
        result.nExitCode = 128 + result.nSignal;
    }
    if (fKilled) {
        result.strStderr += "\n[killed after " + std::to_string(options.nTimeoutSeconds) + " s]\n";
    }
    return result;
}

std::string PlxcePath() { return PLXCE_BINARY; }
std::string SourceDir() { return PLXCE_SOURCE_DIR; }
std::string RecordShimPath() { return PLXCE_RECORD_SHIM; }

void PreloadRecordShim(ProcessOptions* pOptions, const std::string& strUnder) {
    pOptions->env["LD_PRELOAD"] = RecordShimPath();
    pOptions->env["PLXCE_SHIM_UNDER"] = strUnder;
    const char* pszAsan = getenv("ASAN_OPTIONS");
    pOptions->env["ASAN_OPTIONS"] =
        std::string(pszAsan ? pszAsan : "") + (pszAsan && *pszAsan ? ":" : "") + "verify_asan_link_order=0";
}
std::string PlxceImagePath() { return PLXCE_IMAGE_BINARY; }

ProcessResult RunPlxceImage(const std::vector<std::string>& args, const ProcessOptions& options) {
    std::vector<std::string> argv;
    argv.push_back(PlxceImagePath());
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProcess(argv, options);
}

ProcessResult RunPlxce(const std::vector<std::string>& args, const ProcessOptions& options) {
    return TestingWin32() ? RunPlxceExe(args, options) : RunLinuxPlxce(args, options);
}

ProcessResult RunLinuxPlxce(const std::vector<std::string>& args, const ProcessOptions& options) {
    std::vector<std::string> argv;
    argv.push_back(PlxcePath());
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProcess(argv, options);
}

ProcessResult RunShell(const std::string& strCommand, const ProcessOptions& options) {
    ProcessResult result = RunProcess({"/bin/sh", "-c", strCommand}, options);
    if (result.nExitCode != 0) {
        ADD_FAILURE() << "command failed with exit code " << result.nExitCode << ": " << strCommand
                      << "\n--- stdout ---\n"
                      << result.strStdout << "\n--- stderr ---\n"
                      << result.strStderr;
    }
    return result;
}

}  // namespace testsupport
