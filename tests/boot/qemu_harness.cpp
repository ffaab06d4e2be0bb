// Runs qemu-system-i386 on a disk image and watches it through QMP.
#include "tests/boot/qemu_harness.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <sstream>
#include <thread>

namespace testsupport {
namespace {

using Clock = std::chrono::steady_clock;

// Guest physical address of the text buffer in colour VGA text modes, where each cell is a
// character byte followed by an attribute byte.
constexpr uint32_t VGA_TEXT_ADDRESS = 0xB8000;
constexpr int VGA_COLUMNS = 80;
constexpr int VGA_ROWS = 25;
// 80 * 25 * 2 = 4000 bytes. DumpMemory insists on exactly this size, and DecodeTextScreen indexes
// up to it without checking.
constexpr uint32_t VGA_TEXT_BYTES = VGA_COLUMNS * VGA_ROWS * 2;  // character and attribute per cell

constexpr int QMP_REPLY_TIMEOUT_MS = 5000;  // one monitor command
constexpr int QUIT_GRACE_MS = 3000;         // from "quit" to SIGKILL
constexpr auto EXIT_CHECK_INTERVAL = std::chrono::milliseconds(5);
// One byte of sun_path stays reserved for the terminating NUL, which Connect copies along with the
// path.
constexpr size_t UNIX_PATH_LIMIT = sizeof(sockaddr_un{}.sun_path) - 1;

// Milliseconds left until tp for poll(). A deadline already passed gives 0, because a negative
// timeout would make poll() wait forever.
int MsUntil(Clock::time_point tp) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(tp - Clock::now()).count();
    return ms < 0 ? 0 : static_cast<int>(ms);
}

// A file that is missing and one that is empty both give an empty string, so callers can poll the
// debug console file before QEMU has created it.
std::string ReadWholeFile(const std::string& strPath) {
    std::ifstream in(strPath, std::ios::binary);
    if (!in) return {};
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// QEMU option values separate suboptions with commas; a literal comma is doubled.
std::string EscapeOptionValue(const std::string& str) {
    // For example /tmp/a,b becomes /tmp/a,,b; a single comma would end the value and start a new
    // suboption.
    std::string strOut;
    for (char c : str) {
        strOut += c;
        if (c == ',') strOut += ',';
    }
    return strOut;
}

std::string JsonString(const std::string& str) {
    std::string strOut = "\"";
    for (unsigned char c : str) {
        if (c == '"' || c == '\\') {
            strOut += '\\';
            strOut += static_cast<char>(c);
        } else if (c < 0x20) {
            char buf[8];
            snprintf(buf, sizeof(buf), "\\u%04x", c);
            strOut += buf;
        } else {
            strOut += static_cast<char>(c);
        }
    }
    return strOut + "\"";
}

// Searches as a shell would. A name with a slash is returned unchecked, so a wrong path only shows
// up later as a failed exec in QemuProcess::Start.
std::string FindExecutable(const std::string& strName) {
    if (strName.find('/') != std::string::npos) return strName;
    const char* pszPath = getenv("PATH");
    std::string strPath = pszPath ? pszPath : "/usr/local/bin:/usr/bin:/bin";
    size_t pos = 0;
    // The comparison is <= so that an empty last entry is still visited: with "/bin:" the second
    // round starts at 5, the string's size, and yields the current directory.
    while (pos <= strPath.size()) {
        size_t end = strPath.find(':', pos);
        if (end == std::string::npos) end = strPath.size();
        std::string strDir = strPath.substr(pos, end - pos);
        std::string strCandidate = (strDir.empty() ? std::string(".") : strDir) + "/" + strName;
        if (access(strCandidate.c_str(), X_OK) == 0) return strCandidate;
        pos = end + 1;
    }
    return {};
}

// A private directory for one run, removed with its contents on destruction.
class RunDirectory {
  public:
    RunDirectory() {
        const char* pszTmp = getenv("TMPDIR");
        std::string strBase = (pszTmp && *pszTmp) ? pszTmp : "/tmp";
        // The monitor socket lives here: keep its path within sun_path.
        if (strBase.size() + 40 > UNIX_PATH_LIMIT) strBase = "/tmp";
        // The suffix takes 18 characters and "/qmp.sock" 9 more, 27 in all, which the 40 allowed
        // for above covers. A longer prefix or socket name has to stay within that allowance.
        std::string strTemplate = strBase + "/plxce-qemu-XXXXXX";
        // mkdtemp replaces the XXXXXX in place, so it needs a writable, NUL-terminated copy. On
        // failure m_strPath stays empty, which Valid() reports and the destructor takes as nothing
        // to remove.
        std::vector<char> buf(strTemplate.begin(), strTemplate.end());
        buf.push_back('\0');
        if (mkdtemp(buf.data())) m_strPath = buf.data();
    }
    ~RunDirectory() {
        if (m_strPath.empty()) return;
        const char* pszKeep = getenv("PLXCE_KEEP_TEMP");  // for looking at a failed run's files
        if (pszKeep && strcmp(pszKeep, "1") == 0) return;
        std::error_code ec;
        std::filesystem::remove_all(m_strPath, ec);
    }
    RunDirectory(const RunDirectory&) = delete;
    RunDirectory& operator=(const RunDirectory&) = delete;
    bool Valid() const { return !m_strPath.empty(); }
    std::string File(const char* pszName) const { return m_strPath + "/" + pszName; }

  private:
    std::string m_strPath;
};

// Owns a file descriptor.
class Fd {
  public:
    explicit Fd(int fd = -1) : m_fd(fd) {}
    ~Fd() { Reset(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int Get() const { return m_fd; }
    // Closes the descriptor held so far before taking over the new one; without an argument it
    // just closes.
    void Reset(int fd = -1) {
        if (m_fd >= 0) close(m_fd);
        m_fd = fd;
    }
    // Hands ownership to the caller: the descriptor stays open and the destructor no longer
    // touches it.
    int Release() {
        int fd = m_fd;
        m_fd = -1;
        return fd;
    }

  private:
    int m_fd;
};

// The QEMU process: killed and reaped on destruction unless already reaped.
class QemuProcess {
  public:
    ~QemuProcess() {
        // After the reap the kernel may give the same pid to another process, so no signal may be
        // sent once m_fReaped is set.
        if (m_pid > 0 && !m_fReaped) {
            kill(m_pid, SIGKILL);
            Reap(-1);
        }
    }
    // Starts argv[0] with stdin from /dev/null and stdout and stderr into
    // strLogPath. Returns an empty string, or why it could not start.
    std::string Start(const std::vector<std::string>& argv, const std::string& strLogPath) {
        // The pointer array is built before fork because the child must not allocate memory:
        // another thread may have held the allocator's lock at that moment. The pointers refer to
        // the strings in argv, which must stay unchanged until exec.
        std::vector<char*> args;
        for (const std::string& s : argv) args.push_back(const_cast<char*>(s.c_str()));
        args.push_back(nullptr);

        // Close-on-exec keeps these descriptors out of programs started by other threads. The dup2
        // copies in the child do not inherit the flag, so QEMU keeps its standard streams.
        Fd devNull(open("/dev/null", O_RDONLY | O_CLOEXEC));
        Fd log(open(strLogPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        int pipeFds[2];
        if (devNull.Get() < 0 || log.Get() < 0 || pipe2(pipeFds, O_CLOEXEC) != 0)
            return std::string("cannot prepare the QEMU process: ") + strerror(errno);
        // The pipe reports the outcome of exec: a successful exec closes the write end and the
        // parent reads end of file, a failed one sends errno through it.
        Fd execRead(pipeFds[0]);
        Fd execWrite(pipeFds[1]);

        pid_t parent = getpid();
        pid_t pid = fork();
        if (pid < 0) return std::string("fork failed: ") + strerror(errno);
        if (pid == 0) {
            // Only async-signal-safe calls from here to exec.
            prctl(PR_SET_PDEATHSIG, SIGKILL);  // QEMU never outlives the test
            // If the parent died before prctl took effect, no death signal would ever come, so the
            // child ends itself. The signal is tied to the thread that forked, which stays in
            // RunQemu until QEMU has been reaped.
            if (getppid() != parent) _exit(127);
            dup2(devNull.Get(), 0);
            dup2(log.Get(), 1);
            dup2(log.Get(), 2);
            int fdKeep = execWrite.Get();  // close-on-exec: reports a failed exec
            // The two calls close every descriptor from 3 up except fdKeep: with fdKeep 7 they
            // cover 3 to 6 and 8 upwards. With fdKeep 3 the first range would be inverted, hence
            // the test.
            if (fdKeep > 3) close_range(3, fdKeep - 1, 0);
            close_range(fdKeep + 1, ~0U, 0);
            execv(args[0], args.data());
            // Reached only when execv failed, since a successful one does not return.
            int nErr = errno;
            ssize_t n = write(fdKeep, &nErr, sizeof(nErr));
            (void)n;
            _exit(127);
        }
        m_pid = pid;
        // The parent must drop its own write end first; otherwise the read below would never see
        // end of file after a successful exec.
        execWrite.Reset();
        int nErr = 0;
        ssize_t n;
        do {
            n = read(execRead.Get(), &nErr, sizeof(nErr));
        } while (n < 0 && errno == EINTR);
        // A whole int arrived, so exec failed and nErr holds the child's errno. The child is
        // already exiting, so the unlimited wait is short.
        if (n == static_cast<ssize_t>(sizeof(nErr))) {
            Reap(-1);
            return "cannot run " + argv[0] + ": " + strerror(nErr);
        }
        return {};
    }
    // Waits up to nTimeoutMs (forever when negative) for QEMU to end.
    // Returns true once it has been reaped.
    bool Reap(int nTimeoutMs) {
        if (m_fReaped) return true;
        // A negative timeout leaves this deadline unused: waitpid then blocks. With 0 the loop
        // makes one non-blocking check, which is how Running() uses it.
        auto deadline = Clock::now() + std::chrono::milliseconds(nTimeoutMs < 0 ? 0 : nTimeoutMs);
        for (;;) {
            int nStatus = 0;
            pid_t r = waitpid(m_pid, &nStatus, nTimeoutMs < 0 ? 0 : WNOHANG);
            if (r == m_pid) {
                m_fReaped = true;
                // An end by signal leaves m_nExitStatus at -1.
                if (WIFEXITED(nStatus)) m_nExitStatus = WEXITSTATUS(nStatus);
                return true;
            }
            if (r < 0 && errno != EINTR) {
                m_fReaped = true;  // not our child any more: nothing left to wait for
                return true;
            }
            if (nTimeoutMs >= 0 && Clock::now() >= deadline) return false;
            if (r == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    void Kill() {
        if (m_pid > 0 && !m_fReaped) kill(m_pid, SIGKILL);
    }
    // Also reaps QEMU if it has just ended, storing the exit status for ExitStatus().
    bool Running() { return m_pid > 0 && !Reap(0); }
    // Exit status after a normal exit, -1 after a signal.
    int ExitStatus() const { return m_nExitStatus; }

  private:
    pid_t m_pid = -1;
    bool m_fReaped = false;
    int m_nExitStatus = -1;
};

// One QMP connection: JSON commands, one reply line each; events are skipped.
class QmpChannel {
  public:
    bool Connected() const { return m_fd.Get() >= 0; }

    // Connects and negotiates capabilities. Returns false when the socket
    // is not there yet or the handshake failed.
    bool Connect(const std::string& strSocket) {
        Fd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (fd.Get() < 0) return false;
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        if (strSocket.size() > UNIX_PATH_LIMIT) return false;
        memcpy(addr.sun_path, strSocket.c_str(), strSocket.size() + 1);
        if (connect(fd.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) return false;
        // m_fd takes the socket only once connected; on the earlier returns the local Fd closes
        // it.
        m_fd.Reset(fd.Release());
        std::string strGreeting;
        // QMP sends its greeting first and accepts other commands only after qmp_capabilities. A
        // failed handshake drops the socket and any buffered text, so the next attempt starts from
        // nothing.
        if (!ReadLine(&strGreeting, Clock::now() + std::chrono::milliseconds(QMP_REPLY_TIMEOUT_MS)) ||
            strGreeting.find("\"QMP\"") == std::string::npos || !Command("{\"execute\":\"qmp_capabilities\"}")) {
            m_fd.Reset();
            m_strPending.clear();
            return false;
        }
        return true;
    }

    // Sends one command and waits for its reply. Returns true on a "return" reply.
    bool Command(const std::string& strJson) {
        if (!Connected()) return false;
        std::string strLine = strJson + "\r\n";
        size_t done = 0;
        while (done < strLine.size()) {
            // MSG_NOSIGNAL turns a write to a QEMU that has gone into an error return instead of a
            // SIGPIPE that would end the test program.
            ssize_t n = send(m_fd.Get(), strLine.data() + done, strLine.size() - done, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                m_fd.Reset();
                return false;
            }
            done += static_cast<size_t>(n);
        }
        // One deadline covers the whole exchange, so a stream of events cannot prolong the wait.
        auto deadline = Clock::now() + std::chrono::milliseconds(QMP_REPLY_TIMEOUT_MS);
        std::string strReply;
        while (ReadLine(&strReply, deadline)) {
            // Only the start of the line decides. Events begin differently, match neither test and
            // are passed over.
            if (strReply.rfind("{\"return\"", 0) == 0) return true;
            if (strReply.rfind("{\"error\"", 0) == 0) return false;
        }
        return false;
    }

  private:
    // Reads one line (without its line end). Returns false on timeout, EOF or error.
    bool ReadLine(std::string* pstrLine, Clock::time_point deadline) {
        // A recv may bring half a line or several. Text is gathered in m_strPending, one line is
        // cut off per call, and the rest waits for the next call.
        for (;;) {
            size_t eol = m_strPending.find('\n');
            if (eol != std::string::npos) {
                *pstrLine = m_strPending.substr(0, eol);
                if (!pstrLine->empty() && pstrLine->back() == '\r') pstrLine->pop_back();
                m_strPending.erase(0, eol + 1);
                return true;
            }
            // Tested after the buffer, so complete lines received before the connection closed are
            // still delivered.
            if (!Connected()) return false;
            pollfd pfd{m_fd.Get(), POLLIN, 0};
            int r = poll(&pfd, 1, MsUntil(deadline));
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) return false;
            char buf[4096];
            ssize_t n = recv(m_fd.Get(), buf, sizeof(buf), 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                m_fd.Reset();
                return false;
            }
            m_strPending.append(buf, static_cast<size_t>(n));
        }
    }

    Fd m_fd;
    std::string m_strPending;
};

// Saves guest memory [dwAddress, dwAddress + dwLength) into strFile and reads it back.
bool DumpMemory(QmpChannel& qmp, uint32_t dwAddress, uint32_t dwLength, const std::string& strFile,
                std::vector<uint8_t>* pBytes) {
    std::ostringstream cmd;
    cmd << "{\"execute\":\"pmemsave\",\"arguments\":{\"val\":" << dwAddress << ",\"size\":" << dwLength
        << ",\"filename\":" << JsonString(strFile) << "}}";
    // QEMU itself writes the file and replies afterwards, so the file can be read as soon as the
    // command returns true.
    if (!qmp.Command(cmd.str())) return false;
    std::string strData = ReadWholeFile(strFile);
    // Removed before the size check, so a later dump under the same name cannot pick up this one's
    // bytes. On failure *pBytes is left as it was.
    unlink(strFile.c_str());
    if (strData.size() != dwLength) return false;
    pBytes->assign(strData.begin(), strData.end());
    return true;
}

// vga must hold at least VGA_TEXT_BYTES bytes. Row 1, column 0 is read from offset (1 * 80 + 0) *
// 2 = 160; the attribute bytes are skipped.
std::vector<std::string> DecodeTextScreen(const std::vector<uint8_t>& vga) {
    std::vector<std::string> lines;
    for (int row = 0; row < VGA_ROWS; ++row) {
        std::string strLine;
        for (int col = 0; col < VGA_COLUMNS; ++col) {
            uint8_t ch = vga[static_cast<size_t>(row * VGA_COLUMNS + col) * 2];
            strLine += (ch >= 0x20 && ch < 0x7F) ? static_cast<char>(ch) : ' ';
        }
        // On a blank row find_last_not_of returns npos, and npos + 1 wraps to 0, so the whole row
        // is erased.
        strLine.erase(strLine.find_last_not_of(' ') + 1);
        lines.push_back(strLine);
    }
    return lines;
}

// When the dump fails, *pLines keeps the screen of an earlier poll, so the last one seen survives
// QEMU's exit.
bool ReadScreen(QmpChannel& qmp, const RunDirectory& dir, std::vector<std::string>* pLines) {
    std::vector<uint8_t> vga;
    if (!DumpMemory(qmp, VGA_TEXT_ADDRESS, VGA_TEXT_BYTES, dir.File("vga.bin"), &vga)) return false;
    *pLines = DecodeTextScreen(vga);
    return true;
}

std::string JoinLines(const std::vector<std::string>& lines) {
    std::string str;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (i) str += '\n';
        str += lines[i];
    }
    return str;
}

// Builds the command line, starts QEMU, polls it until a wait text appears, the time runs out or
// QEMU exits, then collects the results. dir must outlive the call, since QEMU's files live there.
QemuBootResult RunQemu(const RunDirectory& dir, const std::string& strDisk, const QemuBootOptions& options) {
    QemuBootResult result;
    std::string strQemu = FindExecutable(options.strQemuBinary);
    if (strQemu.empty()) {
        result.strError = options.strQemuBinary + " not found on PATH";
        return result;
    }
    const std::string strDebugcon = dir.File("debugcon.txt");
    const std::string strSocket = dir.File("qmp.sock");
    const std::string strLog = dir.File("qemu.log");

    std::vector<std::string> argv = {strQemu};
    auto add = [&argv](std::initializer_list<std::string> args) { argv.insert(argv.end(), args); };
    add({"-accel", "tcg"});  // software emulation: no KVM assumed
    add({"-machine", "pc"});
    add({"-m", options.strMemory});
    add({"-display", "none"});
    add({"-monitor", "none"});
    add({"-serial", "none"});
    add({"-parallel", "none"});
    add({"-nic", "none"});
    add({"-no-reboot"});
    add({"-debugcon", "file:" + EscapeOptionValue(strDebugcon)});
    add({"-device", "isa-debug-exit,iobase=0xf4,iosize=0x04"});
    // With wait=off the guest starts without waiting for the monitor, so early output is not held
    // up and the socket may not exist yet at the first polls.
    add({"-qmp", "unix:" + EscapeOptionValue(strSocket) + ",server=on,wait=off"});
    if (!strDisk.empty()) {
        std::string strDrive = "if=ide,index=0,media=disk,driver=raw,";
        if (options.readErrors.empty()) {
            strDrive += "file.driver=file,file.filename=" + EscapeOptionValue(strDisk);
        } else {
            const std::string strConfig = dir.File("blkdebug.cfg");
            std::ofstream cfg(strConfig, std::ios::trunc);
            // Each fault becomes its own rule that fails reads of that sector with EIO; "once"
            // retires the rule after its first hit, letting a retry succeed.
            for (const QemuReadError& fault : options.readErrors) {
                cfg << "[inject-error]\nevent = \"read_aio\"\nerrno = \"" << EIO << "\"\nsector = \"" << fault.qwSector
                    << "\"\nonce = \"" << (fault.fOnce ? "on" : "off") << "\"\n\n";
            }
            // Closing first flushes the stream, so the test below also catches a write error that
            // only appears then.
            cfg.close();
            if (!cfg) {
                result.strError = "cannot write " + strConfig;
                return result;
            }
            // blkdebug sits between the raw format and the file, which is why the image path moves
            // one level down to file.image.
            strDrive += "file.driver=blkdebug,file.config=" + EscapeOptionValue(strConfig) +
                        ",file.image.driver=file,file.image.filename=" + EscapeOptionValue(strDisk);
        }
        if (options.fSnapshot) strDrive += ",snapshot=on";
        add({"-drive", strDrive});
    }
    argv.insert(argv.end(), options.extraArgs.begin(), options.extraArgs.end());

    QemuProcess qemu;
    result.strError = qemu.Start(argv, strLog);
    if (!result.strError.empty()) {
        result.strQemuOutput = ReadWholeFile(strLog);
        return result;
    }
    result.fStarted = true;

    const auto deadline = Clock::now() + std::chrono::milliseconds(options.nTimeoutMs);
    // An interval of zero or less becomes 1 ms.
    const auto pollInterval = std::chrono::milliseconds(options.nPollIntervalMs > 0 ? options.nPollIntervalMs : 1);
    QmpChannel qmp;
    bool fEndedByHarness = false;
    for (;;) {
        if (!qemu.Running()) break;
        // Failure is expected while QEMU is still creating the socket; the next poll tries again.
        if (!qmp.Connected()) qmp.Connect(strSocket);
        if (qmp.Connected()) ReadScreen(qmp, dir, &result.screenLines);
        if (!options.strWaitForScreen.empty() &&
            JoinLines(result.screenLines).find(options.strWaitForScreen) != std::string::npos) {
            result.fWaitMatched = true;
        }
        if (!options.strWaitForDebugcon.empty() &&
            ReadWholeFile(strDebugcon).find(options.strWaitForDebugcon) != std::string::npos) {
            result.fWaitMatched = true;
        }
        // A match takes precedence over the timeout when both hold in the same poll, and the check
        // comes after the reads, so a text that appears just before the deadline still counts.
        if (result.fWaitMatched || Clock::now() >= deadline) {
            result.fTimedOut = !result.fWaitMatched;
            fEndedByHarness = true;
            break;
        }
        // Until the next poll, notice QEMU's own exit within a few milliseconds.
        const auto nextPoll = std::min(Clock::now() + pollInterval, deadline);
        // With the default 200 ms interval this makes up to about 40 checks 5 ms apart, so a guest
        // that exits early does not cost the rest of the interval.
        while (Clock::now() < nextPoll && qemu.Running()) {
            std::this_thread::sleep_for(std::min<Clock::duration>(EXIT_CHECK_INTERVAL, nextPoll - Clock::now()));
        }
    }

    if (fEndedByHarness) {
        if (!qmp.Connected()) qmp.Connect(strSocket);
        if (qmp.Connected()) {
            // Read again because a match on the debug console may have come after this poll's
            // screen was taken.
            ReadScreen(qmp, dir, &result.screenLines);
            for (const QemuMemoryRange& range : options.memoryDumps) {
                std::vector<uint8_t> bytes;
                if (!DumpMemory(qmp, range.dwAddress, range.dwLength, dir.File("dump.bin"), &bytes) &&
                    result.strError.empty()) {
                    result.strError = "memory dump failed";
                }
                // Pushed even when the dump failed, as an empty entry, so that result index i
                // still belongs to options.memoryDumps[i].
                result.memoryDumps.push_back(std::move(bytes));
            }
            qmp.Command("{\"execute\":\"quit\"}");
        } else {
            result.strError = "no monitor connection";
            result.memoryDumps.resize(options.memoryDumps.size());
        }
        // Reaping before the files are read below means QEMU has finished writing them.
        if (!qemu.Reap(QUIT_GRACE_MS)) {
            qemu.Kill();
            qemu.Reap(-1);
        }
    } else {
        // Running() has already reaped QEMU here, so this returns at once.
        qemu.Reap(-1);
        result.nExitStatus = qemu.ExitStatus();
        // The exit device turns a value v into status 2 * v + 1: status 33 gives (33 - 1) / 2 =
        // 16. Even statuses and -1 leave nDebugExitValue at -1.
        if (result.nExitStatus > 0 && (result.nExitStatus & 1)) result.nDebugExitValue = (result.nExitStatus - 1) / 2;
        result.memoryDumps.resize(options.memoryDumps.size());
    }
    result.strDebugcon = ReadWholeFile(strDebugcon);
    result.strQemuOutput = ReadWholeFile(strLog);
    return result;
}

}  // namespace

QemuBootResult BootDisk(const std::string& strDisk, const QemuBootOptions& options) {
    RunDirectory dir;
    if (!dir.Valid()) {
        QemuBootResult result;
        result.strError = std::string("cannot create a temporary directory: ") + strerror(errno);
        return result;
    }
    // The result holds copies of everything read, so the directory can be removed when dir goes
    // out of scope.
    return RunQemu(dir, strDisk, options);
}

QemuBootResult BootDiskBytes(const std::vector<uint8_t>& disk, const QemuBootOptions& options) {
    RunDirectory dir;
    QemuBootResult result;
    if (!dir.Valid()) {
        result.strError = std::string("cannot create a temporary directory: ") + strerror(errno);
        return result;
    }
    const std::string strDisk = dir.File("disk.img");
    {
        // The enclosing block closes the stream, and so flushes it, before QEMU opens the image.
        std::ofstream out(strDisk, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(disk.data()), static_cast<std::streamsize>(disk.size()));
        if (!out) {
            result.strError = "cannot write the disk image " + strDisk;
            return result;
        }
    }
    return RunQemu(dir, strDisk, options);
}

std::string ScreenText(const QemuBootResult& result) { return JoinLines(result.screenLines); }

// Rows are joined by '\n' with trailing blanks cut, so a text that wraps onto the next row is
// found only if strText has the line break too.
bool ScreenContains(const QemuBootResult& result, const std::string& strText) {
    return ScreenText(result).find(strText) != std::string::npos;
}

std::string DescribeRun(const QemuBootResult& result) {
    std::ostringstream out;
    out << "QEMU run: started=" << result.fStarted << " timedOut=" << result.fTimedOut
        << " waitMatched=" << result.fWaitMatched << " exitStatus=" << result.nExitStatus
        << " debugExit=" << result.nDebugExitValue << "\n";
    if (!result.strError.empty()) out << "harness error: " << result.strError << "\n";
    out << "debugcon:\n" << result.strDebugcon << "\n";
    // Works on a copy so that the empty rows at the bottom can be dropped from the message without
    // changing the result.
    std::vector<std::string> lines = result.screenLines;
    while (!lines.empty() && lines.back().empty()) lines.pop_back();
    out << "screen:\n" << JoinLines(lines) << "\n";
    if (!result.strQemuOutput.empty()) out << "qemu output:\n" << result.strQemuOutput << "\n";
    return out.str();
}

}  // namespace testsupport
