// Booting raw disk images in qemu-system-i386 from tests.
//
// Each run starts one QEMU (software emulation, no display) on a private
// temporary directory: the disk as the first IDE hard disk, the debug console
// on port 0xE9 captured to a file, an isa-debug-exit device at port 0xF4 (a
// guest that writes v there ends the run with exit status (v << 1) | 1),
// -no-reboot (a guest reset ends the run), and a QMP monitor on a unix socket
// through which the harness reads VGA text memory, dumps guest memory and
// quits. Every run ends with QEMU reaped (quit, else SIGKILL) and the
// temporary directory removed (kept when PLXCE_KEEP_TEMP=1); QEMU also dies
// with the process that started it. Runs share no state, so several may go on at once from different threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace testsupport {

// The test boot sector (test_pbr.asm), whose assembled file is named by the
// compile definition PLXCE_TEST_PBR_BIN of every target linking plxce_qemu.
// Usable as a PBR boot-code file: it keeps only bytes 0-2 and 62-509 of its
// own. When run it writes one line to port 0xE9,
//   "PLXCE-PBR OK DL=80 HID=0000003F M=00 DS=0000 SI=07BE ENT=<32 hex digits>\n"
// (DL as handed over, the BPB hidden sectors of the loaded sector, the marker
// byte, the DS:SI it was handed and the 16 bytes there, all in upper-case hex),
// then writes TEST_PBR_EXIT_VALUE to the exit device.
constexpr size_t TEST_PBR_MARKER_OFFSET = 509;  // byte echoed as M=; free for tests to patch
constexpr int TEST_PBR_EXIT_VALUE = 0x10;       // QEMU exit status 33

// A range of guest physical memory to save when the run ends.
struct QemuMemoryRange {
    uint32_t dwAddress = 0;  // guest physical address
    uint32_t dwLength = 0;   // bytes
};

// Reads of the disk that touch qwSector fail with an I/O error (QEMU's
// blkdebug driver): every such read, or only the first one when fOnce.
struct QemuReadError {
    uint64_t qwSector = 0;  // 512-byte sector of the disk image
    bool fOnce = false;
};

struct QemuBootOptions {
    int nTimeoutMs = 30000;  // the harness ends the run after this long (fTimedOut)
    // When not empty, the harness ends the run as soon as the VGA text screen
    // (lines joined with '\n') contains this text: for boot code that halts.
    std::string strWaitForScreen;
    // When not empty, the harness ends the run as soon as the debug console
    // output contains this text.
    std::string strWaitForDebugcon;
    int nPollIntervalMs = 200;  // screen and debug console polling
    // Saved when the harness ends the run (wait matched or timeout), after
    // the last screen; a run the guest ends itself has no dumps.
    std::vector<QemuMemoryRange> memoryDumps;
    std::vector<QemuReadError> readErrors;  // faults injected into the disk's reads
    std::vector<std::string> extraArgs;     // appended to QEMU's command line
    std::string strMemory = "32M";          // guest RAM (-m)
    // Guest writes go to a throw-away overlay. Without it QEMU locks the image
    // for writing, so one file cannot be booted by two runs at once.
    bool fSnapshot = false;
    std::string strQemuBinary = "qemu-system-i386";  // searched on PATH when it has no slash
};

struct QemuBootResult {
    bool fStarted = false;      // QEMU was started (it may still have failed at once)
    bool fTimedOut = false;     // the timeout ended the run
    bool fWaitMatched = false;  // a wait text appeared and ended the run
    // QEMU's exit status when it ended by itself (guest exit device, guest
    // reset or power-off, a QEMU error); -1 when the harness ended the run or
    // QEMU did not start.
    int nExitStatus = -1;
    // The value the guest wrote to the exit device: (nExitStatus - 1) / 2 for
    // an odd exit status, else -1. Status 1 is also QEMU's own failure status,
    // so a guest should write a non-zero value.
    int nDebugExitValue = -1;
    std::string strDebugcon;  // everything written to port 0xE9
    // The 80 x 25 VGA text screen, characters only (printable ASCII; other
    // bytes as blanks), trailing blanks removed: taken when the harness ended
    // the run, else the last poll before QEMU exited (empty when there was none).
    std::vector<std::string> screenLines;
    // One entry per requested range, in order; an entry is empty when QEMU
    // exited by itself or the dump failed (strError says so).
    std::vector<std::vector<uint8_t>> memoryDumps;
    std::string strQemuOutput;  // QEMU's own standard output and error
    std::string strError;       // what went wrong in the harness, empty when nothing did
};

// Boots the raw disk image file strDisk (no disk at all when empty) and
// returns what the run showed. Failures of QEMU or of the harness are
// reported in the result (fStarted, nExitStatus, strError), never thrown.
QemuBootResult BootDisk(const std::string& strDisk, const QemuBootOptions& options = {});
// Writes the bytes to a raw image in the run's temporary directory and boots it.
QemuBootResult BootDiskBytes(const std::vector<uint8_t>& disk, const QemuBootOptions& options = {});

// The screen lines joined with '\n'.
std::string ScreenText(const QemuBootResult& result);
// True when ScreenText(result) contains strText.
bool ScreenContains(const QemuBootResult& result, const std::string& strText);
// A one-paragraph summary (status, flags, debug console, screen, QEMU output,
// harness error) for test failure messages.
std::string DescribeRun(const QemuBootResult& result);

}  // namespace testsupport
