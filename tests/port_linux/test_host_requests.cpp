// How the host serves the tool's small requests in large ones: gathered
// writes and read-ahead never change what a request reads or what the disk
// or file ends up holding, the injected faults still hit the tool's own
// requests, and a gathered write that fails is never lost: a later request,
// the flush or the close fails for it.
#include <signal.h>
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "platform/ce.h"
#include "tests/port_linux/host_fixtures.h"
#include "tests/support/tempdir.h"
#include "port_linux/test_controls.h"

namespace {

using hosttest::OpenDevice;
using hosttest::ScopedEnv;
using hosttest::WidePath;
using testsupport::ReadFileBytes;
using testsupport::TempDir;
using testsupport::WriteFileBytes;

constexpr DWORD kSector = 512;
constexpr DWORD kMiBSectors = (1u << 20) / kSector;

// One IOCTL_DISK_READ or IOCTL_DISK_WRITE; the last error, or 0.
DWORD Transfer(HANDLE h, DWORD dwIoctl, DWORD dwStart, DWORD dwCount, void* pBuffer) {
    SG_REQ req{};
    req.sr_start = dwStart;
    req.sr_num_sec = dwCount;
    req.sr_num_sg = 1;
    req.sr_sglist[0].sb_buf = static_cast<BYTE*>(pBuffer);
    req.sr_sglist[0].sb_len = dwCount * kSector;
    DWORD dwReturned = 0;
    SetLastError(0);
    return DeviceIoControl(h, dwIoctl, &req, sizeof(req), nullptr, 0, &dwReturned, nullptr) ? 0 : GetLastError();
}

std::vector<uint8_t> Bytes(size_t cb, uint32_t dwSeed) {
    std::vector<uint8_t> bytes(cb);
    std::mt19937 rng(dwSeed);
    for (uint8_t& b : bytes) b = static_cast<uint8_t>(rng());
    return bytes;
}

class HostRequests : public ::testing::Test {
  protected:
    void SetUp() override { port_linux::ResetDeviceState(); }
    void TearDown() override { port_linux::ResetDeviceState(); }
    // A disk file of cSectors sectors of seeded bytes.
    std::string MakeDisk(DWORD cSectors) {
        const std::string strPath = m_dir.File("disk.img");
        WriteFileBytes(strPath, Bytes(static_cast<size_t>(cSectors) * kSector, 1));
        return strPath;
    }
    TempDir m_dir;
};

// Reads and writes in every pattern the operations make (runs that stream
// and cross 1 MiB boundaries, rewrites, jumps, requests too large to
// gather), through two devices that name the same disk: every read gives
// what a disk written request by request would give, and so does the file
// once the devices are closed.
TEST_F(HostRequests, GatheringAndReadAheadKeepEveryRequestsBytes) {
    constexpr DWORD cSectors = 6 * kMiBSectors;
    const std::string strDisk = MakeDisk(cSectors);
    std::vector<uint8_t> model = ReadFileBytes(strDisk);
    ScopedEnv dsk3("PLXCE_DSK3", strDisk);
    ScopedEnv dsk4("PLXCE_DSK4", strDisk);
    HANDLE rgh[2] = {OpenDevice(u"DSK3:"), OpenDevice(u"DSK4:")};
    ASSERT_NE(rgh[0], INVALID_HANDLE_VALUE);
    ASSERT_NE(rgh[1], INVALID_HANDLE_VALUE);

    std::mt19937 rng(14);
    DWORD dwNext = 0;  // where a streaming request goes on
    std::vector<uint8_t> buffer;
    for (int nStep = 0; nStep < 3000; ++nStep) {
        SCOPED_TRACE(nStep);
        const unsigned uPick = rng() % 16;
        // Mostly 16 or 32 sectors streaming on; now and then a jump, a
        // rewrite of the run just made, or a request of over 256 KiB.
        DWORD dwCount = uPick == 0 ? 520 + rng() % 600 : (rng() % 2 ? 16 : 32) - (uPick == 1 ? rng() % 15 : 0);
        DWORD dwStart = uPick == 2 ? rng() % cSectors : uPick == 3 && dwNext >= 64 ? dwNext - 40 : dwNext;
        if (dwStart + dwCount > cSectors) dwStart = cSectors - dwCount;
        const bool fWrite = rng() % 3 != 0;
        HANDLE h = rgh[rng() % 8 == 0 ? 1 : 0];
        const size_t cb = static_cast<size_t>(dwCount) * kSector;
        const size_t iAt = static_cast<size_t>(dwStart) * kSector;
        if (fWrite) {
            buffer = Bytes(cb, static_cast<uint32_t>(nStep) + 100);
            ASSERT_EQ(Transfer(h, IOCTL_DISK_WRITE, dwStart, dwCount, buffer.data()), 0u);
            std::copy(buffer.begin(), buffer.end(), model.begin() + static_cast<std::ptrdiff_t>(iAt));
        } else {
            buffer.assign(cb, 0);
            ASSERT_EQ(Transfer(h, IOCTL_DISK_READ, dwStart, dwCount, buffer.data()), 0u);
            ASSERT_TRUE(std::equal(buffer.begin(), buffer.end(), model.begin() + static_cast<std::ptrdiff_t>(iAt)));
        }
        dwNext = (dwStart + dwCount) % cSectors;
    }
    EXPECT_EQ(port_linux::DeviceWriteRequests(3) + port_linux::DeviceReadRequests(3) + port_linux::DeviceWriteRequests(4) +
                  port_linux::DeviceReadRequests(4),
              3000u);
    EXPECT_TRUE(CloseHandle(rgh[0]));
    EXPECT_TRUE(CloseHandle(rgh[1]));
    EXPECT_TRUE(ReadFileBytes(strDisk) == model);
}

// The storage manager reads the MBR the device has just written, before
// any flush.
TEST_F(HostRequests, TheStoreSeesAWriteNotYetFlushed) {
    const std::string strDisk = MakeDisk(4096);
    ScopedEnv dsk3("PLXCE_DSK3", strDisk);
    HANDLE h = OpenDevice(u"DSK3:");
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    std::vector<uint8_t> mbr(kSector, 0);
    mbr[446 + 4] = 0x0E;
    mbr[446 + 8] = 32;
    mbr[446 + 13] = 0x0F;  // 3,840 sectors
    mbr[510] = 0x55;
    mbr[511] = 0xAA;
    ASSERT_EQ(Transfer(h, IOCTL_DISK_WRITE, 0, 1, mbr.data()), 0u);
    HANDLE hStore = OpenStore(u"DSK3:");
    ASSERT_NE(hStore, INVALID_HANDLE_VALUE);
    PARTINFO info{};
    info.cbSize = sizeof(info);
    HANDLE hSearch = FindFirstPartition(hStore, &info);
    ASSERT_NE(hSearch, INVALID_HANDLE_VALUE);
    EXPECT_EQ(info.snNumSectors, 3840u);
    EXPECT_EQ(info.bPartType, 0x0E);
    FindClosePartition(hSearch);
    CloseHandle(hStore);
    CloseHandle(h);
}

// A window read ahead over sectors that a gathered write holds is read
// only once that write is issued: the window never holds older bytes.
TEST_F(HostRequests, ReadAheadNeverHoldsBytesOlderThanAGatheredWrite) {
    const std::string strDisk = MakeDisk(4096);
    ScopedEnv dsk3("PLXCE_DSK3", strDisk);
    HANDLE h = OpenDevice(u"DSK3:");
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    std::vector<uint8_t> written = Bytes(16 * kSector, 9), back(16 * kSector);
    ASSERT_EQ(Transfer(h, IOCTL_DISK_WRITE, 100, 16, written.data()), 0u);
    ASSERT_EQ(Transfer(h, IOCTL_DISK_READ, 0, 8, back.data()), 0u);
    ASSERT_EQ(Transfer(h, IOCTL_DISK_READ, 8, 8, back.data()), 0u);  // streams: reads ahead past 100
    ASSERT_EQ(Transfer(h, IOCTL_DISK_READ, 100, 16, back.data()), 0u);
    EXPECT_TRUE(back == written);
    CloseHandle(h);
}

// fail-read-at= and fail-write= hit the tool's requests, whatever was read
// ahead or gathered: a sector read ahead by an earlier request still fails
// the request that asks for it, and the writes before a failed one reach
// the disk.
TEST_F(HostRequests, InjectedFaultsHitTheToolsOwnRequests) {
    const std::string strDisk = MakeDisk(4096);
    const std::vector<uint8_t> before = ReadFileBytes(strDisk);
    ScopedEnv dsk3("PLXCE_DSK3", strDisk + ",fail-read-at=100,fail-write=5");
    HANDLE h = OpenDevice(u"DSK3:");
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    std::vector<uint8_t> buffer(8 * kSector);
    for (DWORD dwStart = 0; dwStart < 200; dwStart += 8) {
        const bool fHit = dwStart <= 100 && 100 < dwStart + 8;
        EXPECT_EQ(Transfer(h, IOCTL_DISK_READ, dwStart, 8, buffer.data()), fHit ? ERROR_READ_FAULT : 0u) << dwStart;
        if (!fHit) {
            EXPECT_EQ(0, memcmp(buffer.data(), before.data() + dwStart * kSector, buffer.size()));
        }
    }
    EXPECT_EQ(port_linux::DeviceReadRequests(3), 25u);
    std::vector<uint8_t> expected = before;
    for (DWORD n = 1; n <= 6; ++n) {
        const std::vector<uint8_t> data = Bytes(buffer.size(), n);
        const DWORD dwStart = 1000 + 8 * n;
        EXPECT_EQ(Transfer(h, IOCTL_DISK_WRITE, dwStart, 8, const_cast<uint8_t*>(data.data())),
                  n == 5 ? ERROR_WRITE_FAULT : 0u);
        if (n != 5) std::copy(data.begin(), data.end(), expected.begin() + dwStart * kSector);
    }
    EXPECT_TRUE(CloseHandle(h));
    EXPECT_TRUE(ReadFileBytes(strDisk) == expected);
}

// A file size limit makes the system refuse writes past 1 MiB, as a full
// disk would refuse them: gathered, they fail only when issued.
class WriteLimit {
  public:
    WriteLimit() {
        getrlimit(RLIMIT_FSIZE, &m_old);
        m_oldHandler = signal(SIGXFSZ, SIG_IGN);
        rlimit limit = m_old;
        limit.rlim_cur = 1u << 20;
        setrlimit(RLIMIT_FSIZE, &limit);
    }
    ~WriteLimit() {
        setrlimit(RLIMIT_FSIZE, &m_old);
        signal(SIGXFSZ, m_oldHandler);
    }
    WriteLimit(const WriteLimit&) = delete;
    WriteLimit& operator=(const WriteLimit&) = delete;

  private:
    rlimit m_old{};
    sighandler_t m_oldHandler;
};

// Each way a gathered device write is issued reports its failure: the next
// request that does not follow on, the flush, a read of the same sectors,
// the close; and every later flush of the disk fails, since the bytes are
// lost.
TEST_F(HostRequests, AGatheredDeviceWriteThatFailsIsNeverLost) {
    const std::string strDisk = MakeDisk(4 * kMiBSectors);
    ScopedEnv dsk3("PLXCE_DSK3", strDisk);
    std::vector<uint8_t> buffer(16 * kSector, 0x5A);
    const DWORD dwPast = 2 * kMiBSectors;  // a write there fails when issued
    enum Issue { NEXT_REQUEST, FLUSH, READ, CLOSE };
    for (Issue issue : {NEXT_REQUEST, FLUSH, READ, CLOSE}) {
        SCOPED_TRACE(static_cast<int>(issue));
        port_linux::ResetDeviceState();
        HANDLE h = OpenDevice(u"DSK3:");
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        WriteLimit limit;
        ASSERT_EQ(Transfer(h, IOCTL_DISK_WRITE, dwPast, 16, buffer.data()), 0u);
        switch (issue) {
            case NEXT_REQUEST:
                EXPECT_NE(Transfer(h, IOCTL_DISK_WRITE, 0, 16, buffer.data()), 0u);
                break;
            case FLUSH:
                EXPECT_FALSE(FlushFileBuffers(h));
                break;
            case READ:
                EXPECT_NE(Transfer(h, IOCTL_DISK_READ, dwPast + 8, 1, buffer.data()), 0u);
                break;
            case CLOSE:
                EXPECT_FALSE(CloseHandle(h));
                h = OpenDevice(u"DSK3:");  // the disk is still held by nobody else
                ASSERT_NE(h, INVALID_HANDLE_VALUE);
                break;
        }
        // The lost bytes keep the disk from ever being flushed as if whole,
        // unless the close let go of the disk.
        if (issue != CLOSE) {
            EXPECT_FALSE(FlushFileBuffers(h));
        }
        CloseHandle(h);
    }
}

// The same for a host file: its gathered writes fail at the flush or at
// the close, never silently.
TEST_F(HostRequests, AGatheredFileWriteThatFailsIsNeverLost) {
    const std::string strPath = m_dir.File("image.plx");
    const std::vector<uint8_t> data(64 * 1024, 0xA5);
    for (bool fFlush : {true, false}) {
        SCOPED_TRACE(fFlush);
        HANDLE h = CreateFileW(WidePath(strPath).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        WriteLimit limit;
        DWORD dwDone = 0;
        for (int i = 0; i < 20; ++i) ASSERT_TRUE(WriteFile(h, data.data(), data.size(), &dwDone, nullptr)) << i;
        DWORD dwHigh = 0;
        EXPECT_EQ(GetFileSize(h, &dwHigh), 20u * data.size());  // what is gathered counts
        if (fFlush) {
            EXPECT_FALSE(FlushFileBuffers(h));
            EXPECT_FALSE(FlushFileBuffers(h));
            EXPECT_TRUE(CloseHandle(h));
        } else {
            EXPECT_FALSE(CloseHandle(h));
        }
    }
}

// A file read back while it is written gives what was written; a position
// moved by SetFilePointer is where the next request goes, with no lseek.
TEST_F(HostRequests, AFileReadsWhatWasJustWrittenThroughIt) {
    const std::string strPath = m_dir.File("image.plx");
    HANDLE h = CreateFileW(WidePath(strPath).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    std::vector<uint8_t> model;
    std::mt19937 rng(3);
    DWORD dwDone = 0;
    for (int nStep = 0; nStep < 400; ++nStep) {
        SCOPED_TRACE(nStep);
        const DWORD dwPos =
            model.empty() || rng() % 4 ? static_cast<DWORD>(model.size()) : static_cast<DWORD>(rng() % model.size());
        ASSERT_EQ(SetFilePointer(h, static_cast<LONG>(dwPos), nullptr, FILE_BEGIN), dwPos);
        const size_t cb = 1 + rng() % 40000;
        if (rng() % 3 == 0) {
            std::vector<uint8_t> back(cb, 0);
            ASSERT_TRUE(ReadFile(h, back.data(), static_cast<DWORD>(cb), &dwDone, nullptr));
            const size_t cbHave = dwPos < model.size() ? std::min(cb, model.size() - dwPos) : 0;
            ASSERT_EQ(dwDone, cbHave);
            ASSERT_TRUE(std::equal(back.begin(), back.begin() + cbHave, model.begin() + dwPos));
        } else {
            const std::vector<uint8_t> data = Bytes(cb, static_cast<uint32_t>(nStep));
            ASSERT_TRUE(WriteFile(h, data.data(), static_cast<DWORD>(cb), &dwDone, nullptr));
            if (model.size() < dwPos + cb) model.resize(dwPos + cb);
            std::copy(data.begin(), data.end(), model.begin() + dwPos);
        }
    }
    EXPECT_EQ(SetFilePointer(h, 0, nullptr, FILE_END), model.size());
    EXPECT_TRUE(CloseHandle(h));
    EXPECT_TRUE(ReadFileBytes(strPath) == model);
}

}  // namespace
