// Tests of what the host does for a run that must end well: flushes of
// devices and files (counted, failing on request with fail-flush=N, and
// failing for good when the disk lost a write), and stop signals, after
// which every device and file request fails while closing, deleting and the
// storage manager's calls still work.

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/ce.h"
#include "port_linux/port_internal.h"
#include "port_linux/test_controls.h"
#include "tests/port_linux/host_fixtures.h"
#include "tests/support/loop_device.h"
#include "tests/support/tempdir.h"
#include "workstation/stop.h"

namespace {

using hosttest::OpenDevice;
using hosttest::ScopedEnv;
using hosttest::WidePath;
using testsupport::ReadFileBytes;
using testsupport::TempDir;
using testsupport::WriteFileBytes;

constexpr DWORD kSector = 512;

HANDLE OpenFile(const std::string& strPath, DWORD dwAccess, DWORD dwDisposition) {
    return CreateFileW(WidePath(strPath).c_str(), dwAccess, 0, nullptr, dwDisposition, FILE_ATTRIBUTE_NORMAL, nullptr);
}

// One IOCTL_DISK_READ or IOCTL_DISK_WRITE of whole sectors.
BOOL Transfer(HANDLE h, DWORD dwIoctl, DWORD dwStart, DWORD dwCount, void* pBuffer) {
    SG_REQ req{};
    req.sr_start = dwStart;
    req.sr_num_sec = dwCount;
    req.sr_num_sg = 1;
    req.sr_sglist[0].sb_buf = static_cast<BYTE*>(pBuffer);
    req.sr_sglist[0].sb_len = dwCount * kSector;
    DWORD dwReturned = 0;
    return DeviceIoControl(h, dwIoctl, &req, sizeof(req), nullptr, 0, &dwReturned, nullptr);
}

// A disk file of cSectors whose sector 0 is an MBR with a first partition
// (so that its store starts mounted).
std::string MakeDisk(const TempDir& dir, DWORD cSectors) {
    std::vector<uint8_t> bytes(static_cast<size_t>(cSectors) * kSector, 0x33);
    bytes[446 + 4] = 0x0E;
    bytes[446 + 8] = 32;
    bytes[446 + 12] = static_cast<uint8_t>(cSectors - 32);
    bytes[510] = 0x55;
    bytes[511] = 0xAA;
    const std::string strPath = dir.File("disk.img");
    WriteFileBytes(strPath, bytes);
    return strPath;
}

class HostFlush : public ::testing::Test {
  protected:
    void SetUp() override { port_linux::ResetDeviceState(); }
    void TearDown() override { port_linux::ResetDeviceState(); }
    TempDir m_dir;
};

TEST_F(HostFlush, FlushRequestsAreCountedAndTheNthFailsWhenAsked) {
    const std::string strDisk = MakeDisk(m_dir, 64);
    struct Case {
        const char* pszOptions;
        uint32_t dwInProcessNth;  // 0: the environment's
        std::vector<bool> results;
    } cases[] = {
        {"", 0, {true, true, true}},
        {",fail-flush=2", 0, {true, false, true}},
        {",fail-flush=2", 1, {false, true, true}},  // in-process faults replace the environment's
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.pszOptions) + " " + std::to_string(c.dwInProcessNth));
        port_linux::ResetDeviceState();
        ScopedEnv dsk3("PLXCE_DSK3", strDisk + c.pszOptions);
        if (c.dwInProcessNth) {
            port_linux::DeviceFaults faults;
            faults.dwFailFlushNth = c.dwInProcessNth;
            port_linux::SetDeviceFaults(3, faults);
        }
        // Two handles: the requests of the device count together.
        HANDLE h1 = OpenDevice(u"DSK3:");
        HANDLE h2 = OpenDevice(u"DSK3:");
        ASSERT_NE(h1, INVALID_HANDLE_VALUE);
        for (size_t i = 0; i < c.results.size(); ++i) {
            SetLastError(0);
            EXPECT_EQ(FlushFileBuffers(i % 2 ? h2 : h1) != FALSE, c.results[i]) << i;
            EXPECT_EQ(GetLastError(), c.results[i] ? ERROR_SUCCESS : ERROR_WRITE_FAULT);
        }
        EXPECT_EQ(port_linux::DeviceFlushRequests(3), c.results.size());
        EXPECT_EQ(port_linux::DeviceReadRequests(3), 0u);
        EXPECT_EQ(port_linux::DeviceWriteRequests(3), 0u);
        EXPECT_TRUE(CloseHandle(h1));
        EXPECT_TRUE(CloseHandle(h2));
    }
    EXPECT_FALSE(FlushFileBuffers(INVALID_HANDLE_VALUE));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST_F(HostFlush, AFileCreatedThroughAHandleIsFlushedWithItsFolder) {
    HANDLE h = OpenFile(m_dir.File("image.plx"), GENERIC_WRITE, CREATE_NEW);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    DWORD dwDone = 0;
    EXPECT_TRUE(WriteFile(h, "data", 4, &dwDone, nullptr));
    EXPECT_TRUE(FlushFileBuffers(h));
    EXPECT_TRUE(FlushFileBuffers(h));
    EXPECT_TRUE(CloseHandle(h));
    EXPECT_EQ(ReadFileBytes(m_dir.File("image.plx")), (std::vector<uint8_t>{'d', 'a', 't', 'a'}));
}

// A disk that cannot keep what was written to it: a loop device whose
// backing file lies on a file system too small for it. Writing is accepted
// into the cache; a flush finds the loss and fails, and so does every
// later flush, although the kernel reports the loss only once.
TEST_F(HostFlush, ADiskThatLostAWriteFailsEveryFlushAfter) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for mount and losetup";
    const std::string strMount = m_dir.File("small");
    ASSERT_EQ(mkdir(strMount.c_str(), 0755), 0);
    if (mount("tmpfs", strMount.c_str(), "tmpfs", 0, "size=1m") != 0) GTEST_SKIP() << "tmpfs: " << strerror(errno);
    struct Unmount {
        std::string strPath;
        ~Unmount() { umount2(strPath.c_str(), MNT_DETACH); }
    } unmount{strMount};
    const std::string strBacking = strMount + "/backing.img";
    testsupport::MakeSparseFile(strBacking, 16ull << 20);
    testsupport::LoopDevice loop(strBacking);
    if (loop.Device().empty()) GTEST_SKIP() << loop.Why();
    ScopedEnv dsk3("PLXCE_DSK3", loop.Device());
    HANDLE h = OpenDevice(u"DSK3:");
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    std::vector<uint8_t> chunk(4u << 20, 0xA5);
    ASSERT_TRUE(Transfer(h, IOCTL_DISK_WRITE, 0, static_cast<DWORD>(chunk.size() / kSector), chunk.data()));
    // The disk's first flush runs beside what follows it (it orders the
    // writes; it is no success): the loss shows at the next flush, and at
    // every one after.
    (void)FlushFileBuffers(h);
    for (int i = 0; i < 2; ++i) {
        SetLastError(0);
        EXPECT_FALSE(FlushFileBuffers(h)) << i;
        EXPECT_EQ(GetLastError(), ERROR_WRITE_FAULT);
    }
    EXPECT_TRUE(CloseHandle(h));
}

class HostStop : public ::testing::TestWithParam<int> {
  protected:
    void SetUp() override { port_linux::ResetDeviceState(); }
    void TearDown() override {
        port_linux::ResetStopRequest();
        port_linux::ResetDeviceState();
    }
    TempDir m_dir;
};

// After a stop signal: transfers, flushes, file reads and writes, creates
// and renames fail with ERROR_OPERATION_ABORTED, before they change
// anything; closing, deleting and the storage manager still work, so that
// an operation can clean up; a disk written before the stop is named on
// standard error as incomplete, once; no reset is made.
TEST_P(HostStop, RequestsFailAndTheCleanUpStillWorks) {
    const std::string strDisk = MakeDisk(m_dir, 256);
    ScopedEnv dsk3("PLXCE_DSK3", strDisk);
    WriteFileBytes(m_dir.File("source.plx"), std::vector<uint8_t>(4096, 0x11));
    HANDLE hDevice = OpenDevice(u"DSK3:");
    ASSERT_NE(hDevice, INVALID_HANDLE_VALUE);
    std::vector<uint8_t> sector(kSector, 0xC3);
    ASSERT_TRUE(Transfer(hDevice, IOCTL_DISK_WRITE, 5, 1, sector.data()));
    ASSERT_TRUE(FlushFileBuffers(hDevice));  // the write is in the file
    HANDLE hImage = OpenFile(m_dir.File("new.plx"), GENERIC_READ | GENERIC_WRITE, CREATE_ALWAYS);
    ASSERT_NE(hImage, INVALID_HANDLE_VALUE);
    FILE* pSource = _wfopen(WidePath(m_dir.File("source.plx")).c_str(), u"rb");
    ASSERT_NE(pSource, nullptr);
    const std::vector<uint8_t> diskBefore = ReadFileBytes(strDisk);

    ws::InstallStopHandlers();
    testing::internal::CaptureStderr();
    ASSERT_EQ(raise(GetParam()), 0);
    ASSERT_TRUE(ws::StopRequested());
    auto expectAborted = [](BOOL fResult, const char* pszWhat) {
        EXPECT_FALSE(fResult) << pszWhat;
        EXPECT_EQ(GetLastError(), ERROR_OPERATION_ABORTED) << pszWhat;
    };
    expectAborted(Transfer(hDevice, IOCTL_DISK_WRITE, 6, 1, sector.data()), "device write");
    expectAborted(Transfer(hDevice, IOCTL_DISK_READ, 0, 1, sector.data()), "device read");
    expectAborted(FlushFileBuffers(hDevice), "device flush");
    DWORD dwDone = 0;
    expectAborted(WriteFile(hImage, "x", 1, &dwDone, nullptr), "file write");
    expectAborted(ReadFile(hImage, sector.data(), 1, &dwDone, nullptr), "file read");
    expectAborted(FlushFileBuffers(hImage), "file flush");
    expectAborted(OpenFile(m_dir.File("other.plx"), GENERIC_WRITE, CREATE_NEW) != INVALID_HANDLE_VALUE, "create");
    expectAborted(OpenFile(m_dir.File("source.plx"), GENERIC_WRITE, TRUNCATE_EXISTING) != INVALID_HANDLE_VALUE,
                  "truncation");
    expectAborted(MoveFileExW(WidePath(m_dir.File("new.plx")).c_str(), WidePath(m_dir.File("moved.plx")).c_str(),
                              MOVEFILE_REPLACE_EXISTING),
                  "rename");
    errno = 0;
    EXPECT_EQ(_wfopen(WidePath(m_dir.File("other.plx")).c_str(), u"wb"), nullptr);
    EXPECT_EQ(errno, ECANCELED);
    EXPECT_EQ(fread(sector.data(), 1, sector.size(), pSource), 0u);
    EXPECT_TRUE(ferror(pSource));
    char c = 0;
    EXPECT_EQ(read(STDIN_FILENO, &c, 1), 0);  // a prompt gets no answer
    EXPECT_EQ(SetSystemPowerState(nullptr, POWER_STATE_RESET, 0), ERROR_OPERATION_ABORTED);
    EXPECT_EQ(port_linux::ResetRequestCount(), 0);

    // What an operation's clean-up needs still works.
    EXPECT_EQ(fclose(pSource), 0);
    EXPECT_TRUE(CloseHandle(hImage));
    EXPECT_TRUE(DeleteFileW(WidePath(m_dir.File("new.plx")).c_str()));
    HANDLE hStore = OpenStore(u"DSK3:");
    ASSERT_NE(hStore, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(DismountStore(hStore));
    PARTINFO info{};
    info.cbSize = sizeof(info);
    HANDLE hSearch = FindFirstPartition(hStore, &info);
    ASSERT_NE(hSearch, INVALID_HANDLE_VALUE);
    HANDLE hPartition = OpenPartition(hStore, info.szPartitionName);
    ASSERT_NE(hPartition, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(MountPartition(hPartition));
    EXPECT_TRUE(port_linux::IsStoreMounted(3));
    EXPECT_TRUE(FindClosePartition(hSearch));
    EXPECT_TRUE(CloseHandle(hPartition));
    EXPECT_TRUE(CloseHandle(hStore));
    EXPECT_TRUE(CloseHandle(hDevice));

    const char* pszName = GetParam() == SIGINT ? "SIGINT" : GetParam() == SIGTERM ? "SIGTERM" : "SIGHUP";
    EXPECT_EQ(
        testing::internal::GetCapturedStderr(),
        "plxce: DSK3: " + strDisk + " was not written completely (stopped by " + pszName + ") and must not be used\n");
    EXPECT_EQ(ReadFileBytes(strDisk), diskBefore);
    struct stat st;
    EXPECT_NE(stat(m_dir.File("other.plx").c_str(), &st), 0);
    EXPECT_EQ(ReadFileBytes(m_dir.File("source.plx")).size(), 4096u);
}

// A stop before anything was written leaves no disk incomplete: nothing is
// said. After the stop is forgotten the same requests work again.
TEST_P(HostStop, NoDiskWrittenNothingSaid) {
    const std::string strDisk = MakeDisk(m_dir, 64);
    ScopedEnv dsk3("PLXCE_DSK3", strDisk);
    HANDLE hDevice = OpenDevice(u"DSK3:");
    ASSERT_NE(hDevice, INVALID_HANDLE_VALUE);
    std::vector<uint8_t> sector(kSector);
    ws::InstallStopHandlers();
    testing::internal::CaptureStderr();
    ASSERT_EQ(raise(GetParam()), 0);
    EXPECT_FALSE(Transfer(hDevice, IOCTL_DISK_READ, 1, 1, sector.data()));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    port_linux::ResetStopRequest();
    EXPECT_TRUE(Transfer(hDevice, IOCTL_DISK_READ, 1, 1, sector.data()));
    EXPECT_TRUE(CloseHandle(hDevice));
}

INSTANTIATE_TEST_SUITE_P(Signals, HostStop, ::testing::Values(SIGINT, SIGTERM, SIGHUP), [](const auto& info) {
    return std::string(info.param == SIGINT ? "Int" : info.param == SIGTERM ? "Term" : "Hup");
});

// A signal that whoever started the run ignores (nohup, a background job)
// stays ignored: the run goes on.
TEST(HostStopIgnored, ASignalIgnoredAtTheStartDoesNotStopTheRun) {
    struct sigaction ignore {
    }, old{};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(sigaction(SIGHUP, &ignore, &old), 0);
    ws::InstallStopHandlers();
    EXPECT_EQ(raise(SIGHUP), 0);
    EXPECT_FALSE(ws::StopRequested());
    port_linux::ResetStopRequest();
    sigaction(SIGHUP, &old, nullptr);
}

}  // namespace
