// Tests of the host platform: DSKn: devices and their options and faults,
// the storage manager's mount state, files by wide path, the wide string
// helpers, console and debug output, message boxes on the console,
// resources, and window messages between threads and to a controlling
// program's descriptor.

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/ce.h"
#include "platform/suspend.h"
#include "port_linux/files.h"
#include "port_linux/own_windows.h"
#include "port_linux/port_internal.h"
#include "port_linux/resources.h"
#include "port_linux/test_controls.h"
#include "tests/port_linux/host_fixtures.h"
#include "tests/support/tempdir.h"
#include "workstation/text.h"

// The resource table of this test program.
namespace {
// The resource tests compare the address that LockResource returns with these arrays, so the
// contents matter little, but a lookup has to hand back the array itself and not a copy.
const BYTE kDialogBytes[] = {1, 2, 3};
const BYTE kBinaryBytes[] = {0xEB, 0x3C, 0x90, 0x55, 0xAA};
}  // namespace
// An entry has either a number for its type and a null name, or 0 and a type name. Resource 106 is
// found through RT_DIALOG, and 105 through its type name. The table stands outside the unnamed
// namespace so that it has a name the resource lookup can link to.
const HostResource g_rgHostResources[] = {
    {5, nullptr, 106, kDialogBytes, sizeof(kDialogBytes)},
    {0, u"Binary", 105, kBinaryBytes, sizeof(kBinaryBytes)},
};
// The count is derived from the array, so an added entry is counted without a change here.
const size_t g_cHostResources = sizeof(g_rgHostResources) / sizeof(g_rgHostResources[0]);

namespace {

using testsupport::TempDir;

// The sector size of a device configured without a sector= option. MakeDisk, WriteMbr and the
// default of Transfer rely on it.
constexpr DWORD kSector = 512;
constexpr int kDev = 3;  // the device number most tests configure
// Must name the same device as kDev, and as the variable PLXCE_DSK3 that the tests spell out. The
// three change together.
constexpr LPCWSTR kDevName = u"DSK3:";

using hosttest::OpenDevice;
using hosttest::ScopedEnv;
using hosttest::WidePath;

// The i / 251 term keeps neighbouring sectors apart: i * 7 alone repeats after 256 bytes, so every
// 512-byte sector would look the same. With seed 1, sector 0 starts with 1, while sector 1 starts
// with 1 + 512 * 7 + 512 / 251 = 3587, which is 3 as a byte. A transfer that hits the wrong
// neighbour therefore shows up in a comparison.
std::vector<uint8_t> Pattern(size_t cb, uint8_t bSeed) {
    std::vector<uint8_t> bytes(cb);
    for (size_t i = 0; i < cb; ++i) bytes[i] = static_cast<uint8_t>(bSeed + i * 7 + i / 251);
    return bytes;
}

// An SG_REQ with room for several buffers, laid out as the unit passes it.
class SgRequest {
  public:
    // The request is built inside m_storage, so the entries can follow it directly in memory.
    // Value initialisation starts sr_num_sg at 0, which Add counts up. The odd start value of
    // sr_status lets Transfer see that the device really stored a status.
    explicit SgRequest(DWORD dwStart, DWORD dwCount) {
        m_pReq = new (m_storage) SG_REQ{};
        m_pReq->sr_start = dwStart;
        m_pReq->sr_num_sec = dwCount;
        m_pReq->sr_status = 0xDEADBEEF;
    }
    // Places the next entry right behind the ones already added, at index sr_num_sg, and then
    // counts it. The storage has room for four entries beyond SG_REQ itself, and this is not
    // checked here, so callers stay within it. The buffer is kept by pointer and must live until
    // Send returns. cb is taken as given, which lets tests pass lengths that do not fit the sector
    // count.
    void Add(void* pBuffer, DWORD cb) {
        SG_BUF* pBuf = new (m_storage + offsetof(SG_REQ, sr_sglist) + m_pReq->sr_num_sg * sizeof(SG_BUF)) SG_BUF{};
        pBuf->sb_buf = static_cast<BYTE*>(pBuffer);
        pBuf->sb_len = cb;
        ++m_pReq->sr_num_sg;
    }
    // Header plus entries in bytes. An empty list is still counted as one entry; two buffers give
    // the offset of sr_sglist plus two SG_BUF.
    DWORD Size() const {
        DWORD dwEntries = m_pReq->sr_num_sg ? m_pReq->sr_num_sg : 1;
        return static_cast<DWORD>(offsetof(SG_REQ, sr_sglist) + dwEntries * sizeof(SG_BUF));
    }
    SG_REQ* Req() { return m_pReq; }
    // A dwInSize of 0 stands for the exact size of the request. Tests pass another value to claim
    // an input that ends within the list. There is no output buffer: the outcome comes back in
    // sr_status and the last error.
    BOOL Send(HANDLE h, DWORD dwIoctl, DWORD dwInSize = 0) {
        DWORD dwReturned = 0;
        return DeviceIoControl(h, dwIoctl, m_pReq, dwInSize ? dwInSize : Size(), nullptr, 0, &dwReturned, nullptr);
    }

  private:
    // Raw bytes have no alignment of their own, so the array is given that of the SG_REQ that is
    // built in it.
    alignas(SG_REQ) unsigned char m_storage[sizeof(SG_REQ) + 4 * sizeof(SG_BUF)];
    SG_REQ* m_pReq;
};

// One-buffer transfer of dwCount sectors; the last error on failure, else 0.
DWORD Transfer(HANDLE h, DWORD dwIoctl, DWORD dwStart, DWORD dwCount, void* pBuffer, DWORD cbSector = kSector) {
    SgRequest req(dwStart, dwCount);
    // cbSector sets the length of the buffer, not the sector size of the device. A value below the
    // device's sector size makes a request whose buffer is too small.
    req.Add(pBuffer, dwCount * cbSector);
    // Cleared first, so an error left by an earlier call cannot pass for the one of this transfer.
    SetLastError(0);
    if (req.Send(h, dwIoctl)) return 0;
    // A failed transfer has to report the same code in the request and as the last error. As
    // sr_status starts as 0xDEADBEEF, a device that leaves it untouched fails here.
    EXPECT_EQ(req.Req()->sr_status, GetLastError());
    return GetLastError();
}

// Faults, request counters and the mount state belong to the process and not to a handle. They are
// reset before and after a test so that no test sees what another one left.
class HostDevice : public ::testing::Test {
  protected:
    void SetUp() override { port_linux::ResetDeviceState(); }
    void TearDown() override { port_linux::ResetDeviceState(); }

    // A disk file of cSectors sectors with a recognisable pattern.
    std::string MakeDisk(DWORD cSectors, uint8_t bSeed = 1) {
        // The running number gives a new file at each call, so one test can use several disks
        // without overwriting the first.
        std::string strPath = m_dir.File("disk" + std::to_string(m_nDisks++) + ".img");
        testsupport::WriteFileBytes(strPath, Pattern(static_cast<size_t>(cSectors) * kSector, bSeed));
        return strPath;
    }

    TempDir m_dir;
    int m_nDisks = 0;
};

// ---------------------------------------------------------------------------
// Devices: geometry and options
// ---------------------------------------------------------------------------

struct GeometryCase {
    // Appended directly to the path of the backing file, which is why the strings begin with a
    // comma.
    const char* pszOptions;
    uint64_t cbFile;
    // In the order total sectors, bytes per sector, cylinders, heads, sectors per track, flags.
    DISK_INFO expected;
};

TEST_F(HostDevice, GeometryFromOptionsAndSizeInBothArrangements) {
    // Cylinders are the whole quotient: 1000000 / (255 * 63) gives 62, and the rest is cut. With
    // nothing given, 250 * 50 = 12500 divides 1000000 into exactly 80. A partial sector at the end
    // of the file is not counted, so 512 * 100 + 511 bytes are 100 sectors, and 100 becomes 2 x 50
    // rather than 4 x 25. More sectors than 32 bits can hold are reported as 0xFFFFFFFF. Empty
    // options, as in the doubled comma, are passed over.
    const GeometryCase cases[] = {
        // Given in full, 0 included: reported as given, whatever it cuts.
        {",heads=255,spt=63", 1000000ull * 512, {1000000, 512, 62, 255, 63, 0}},
        {",spt=32,heads=4,,", 512ull * 1000, {1000, 512, 7, 4, 32, 0}},
        {",heads=0,spt=0", 512ull * 131072, {131072, 512, 0, 0, 0, 0}},
        // Not given: a geometry that loses no sector. The unit's 4 x 32 first,
        {"", 512ull * 131072, {131072, 512, 1024, 4, 32, 0}},
        {"", 0, {0, 512, 0, 4, 32, 0}},
        // then 16 x 63,
        {"", 512ull * 16 * 63 * 1001, {16 * 63 * 1001, 512, 1001, 16, 63, 0}},
        // then the largest product of heads <= 255 and sectors <= 63 that
        // divides the size (more sectors per track among equal products).
        {"", 1000000ull * 512, {1000000, 512, 80, 250, 50, 0}},
        {"", 512ull * 100 + 511, {100, 512, 1, 2, 50, 0}},
        {",sector=4096", 4096ull * 1000 + 100, {1000, 4096, 1, 20, 50, 0}},
        {"", 1000003ull * 512, {1000003, 512, 1000003, 1, 1, 0}},  // a prime
        {",sector=512", 512ull * 0x100000000ull + 4096, {0xFFFFFFFFu, 512, 0xFFFFFFFFu / 255, 5, 51, 0}},
        // One given: the other is chosen to lose nothing, or 0 (the tool's
        // default) when no value does.
        {",heads=16", 512ull * 131072, {131072, 512, 256, 16, 32, 0}},
        {",heads=16", 512ull * 5000, {5000, 512, 0, 16, 0, 0}},
        {",spt=63", 512ull * 16065 * 10, {160650, 512, 10, 255, 63, 0}},
        {",spt=63", 1000000ull * 512, {1000000, 512, 0, 0, 63, 0}},
        {",heads=0", 512ull * 131072, {131072, 512, 0, 0, 0, 0}},
    };
    for (const GeometryCase& c : cases) {
        SCOPED_TRACE(c.pszOptions);
        std::string strPath = m_dir.File("geometry.img");
        // Sparse, because the largest case is a little over 2 TiB long. Only the length matters to
        // the geometry.
        testsupport::MakeSparseFile(strPath, c.cbFile);
        ScopedEnv env("PLXCE_DSK3", strPath + c.pszOptions);
        HANDLE h = OpenDevice(kDevName);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        DISK_INFO out, in;
        // Both structures start with junk, so a field that the device does not fill, di_flags
        // included, cannot look like a correct 0.
        memset(&out, 0xCC, sizeof(out));
        memset(&in, 0xCC, sizeof(in));
        DWORD dwReturned = 0;
        ASSERT_TRUE(DeviceIoControl(h, IOCTL_DISK_GETINFO, nullptr, 0, &out, sizeof(out), &dwReturned, nullptr));
        EXPECT_EQ(dwReturned, sizeof(DISK_INFO));
        // The second arrangement: the structure is passed as the input buffer and yet receives the
        // result. Both must give the same values.
        ASSERT_TRUE(DeviceIoControl(h, IOCTL_DISK_GETINFO, &in, sizeof(in), nullptr, 0, &dwReturned, nullptr));
        for (const DISK_INFO* p : {&out, &in}) {
            EXPECT_EQ(p->di_total_sectors, c.expected.di_total_sectors);
            EXPECT_EQ(p->di_bytes_per_sect, c.expected.di_bytes_per_sect);
            EXPECT_EQ(p->di_cylinders, c.expected.di_cylinders);
            EXPECT_EQ(p->di_heads, c.expected.di_heads);
            EXPECT_EQ(p->di_sectors, c.expected.di_sectors);
            EXPECT_EQ(p->di_flags, 0u);
        }
        EXPECT_TRUE(CloseHandle(h));
    }
}

TEST_F(HostDevice, GetInfoArrangementsAndUnknownRequests) {
    // The option leaves the input-buffer arrangement as the one accepted way to ask.
    ScopedEnv env("PLXCE_DSK3", MakeDisk(64) + ",getinfo=in");
    HANDLE h = OpenDevice(kDevName);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    DISK_INFO info{};
    DWORD dwReturned = 0;
    // Under getinfo=in the output-buffer arrangement is refused.
    EXPECT_FALSE(DeviceIoControl(h, IOCTL_DISK_GETINFO, nullptr, 0, &info, sizeof(info), &dwReturned, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    ASSERT_TRUE(DeviceIoControl(h, IOCTL_DISK_GETINFO, &info, sizeof(info), nullptr, 0, &dwReturned, nullptr));
    EXPECT_EQ(info.di_total_sectors, 64u);
    // Buffers too small, or both given, are refused in every configuration.
    EXPECT_FALSE(DeviceIoControl(h, IOCTL_DISK_GETINFO, &info, sizeof(info) - 1, nullptr, 0, &dwReturned, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_FALSE(
        DeviceIoControl(h, IOCTL_DISK_GETINFO, &info, sizeof(info), &info, sizeof(info), &dwReturned, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    // An unknown control code is told apart from a known one with bad buffers: not supported here,
    // invalid parameter above.
    EXPECT_FALSE(DeviceIoControl(h, 0x00070000u, nullptr, 0, &info, sizeof(info), &dwReturned, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
    EXPECT_TRUE(CloseHandle(h));

    // A configuration without getinfo=in is needed for the next check. Under that option the
    // output buffer is refused whatever its size, so a size one byte short would prove nothing.
    ScopedEnv plain("PLXCE_DSK3", MakeDisk(64));
    h = OpenDevice(kDevName);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_FALSE(DeviceIoControl(h, IOCTL_DISK_GETINFO, nullptr, 0, &info, sizeof(info) - 1, &dwReturned, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_TRUE(CloseHandle(h));
    // A closed device handle is no handle at all.
    EXPECT_FALSE(DeviceIoControl(h, IOCTL_DISK_GETINFO, nullptr, 0, &info, sizeof(info), &dwReturned, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST_F(HostDevice, DeviceNames) {
    // The letters match in either case, and one to three decimal digits and a colon follow.
    // DSK010: is device 10, not octal, while DSK0003: has a digit too many although its value
    // would fit. 255 is the highest number, and nothing may stand before the name or after the
    // colon.
    const struct {
        const char16_t* pszName;
        int nExpected;  // -1: not a device name
    } cases[] = {
        {u"DSK1:", 1},    {u"dsk7:", 7},   {u"Dsk0:", 0},   {u"DSK255:", 255}, {u"DSK010:", 10},
        {u"DSK256:", -1}, {u"DSK3", -1},   {u"DSK:", -1},   {u"DSK3:x", -1},   {u"DSK0003:", -1},
        {u"xDSK1:", -1},  {u"DSK 1:", -1}, {u"DSK-1:", -1},
    };
    for (const auto& c : cases) {
        // n is looked at only when the parser accepts the name; on a refusal -1 stands for the
        // result.
        int n = -1;
        const bool fDevice = port_linux::ParseDeviceName(c.pszName, &n);
        EXPECT_EQ(fDevice ? n : -1, c.nExpected) << ws::Utf16ToUtf8(c.pszName);
    }
}

TEST_F(HostDevice, MissingOrUnsuitableBackingIsNotFound) {
    // An unset variable, an empty one, a directory, a device node and a missing file end in the
    // same error. The directory with an option after it shows that options do not change this.
    const std::optional<std::string> values[] = {
        std::nullopt,
        std::string(),
        m_dir.Path(),
        std::string("/dev/null"),
        m_dir.File("missing.img"),
        m_dir.Path() + ",heads=2",
    };
    for (const auto& value : values) {
        SCOPED_TRACE(value ? *value : "(unset)");
        ScopedEnv env("PLXCE_DSK3", value);
        // Cleared so that the expected code must come from the open that follows and not from the
        // previous round.
        SetLastError(0);
        EXPECT_EQ(OpenDevice(kDevName), INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
        // The storage manager goes by the same backing file, so a device that cannot be opened has
        // no store and does not count as mounted.
        EXPECT_EQ(OpenStore(kDevName), INVALID_HANDLE_VALUE);
        EXPECT_FALSE(port_linux::IsStoreMounted(kDev));
    }
}

TEST_F(HostDevice, BadOptionFailsWithOneLineNamingIt) {
    const std::string strDisk = MakeDisk(8);
    // An unknown name, values that are no number, sector sizes that are refused, an empty value, a
    // value given to an option that takes none, and a value outside those an option knows.
    const char* options[] = {"bogus", "heads=x",    "sector=1000", "sector=64",
                             "spt=",  "readonly=1", "getinfo=out", "fail-read=-1"};
    for (const char* pszOption : options) {
        SCOPED_TRACE(pszOption);
        // The bad option comes after a good one, so the message has to name the option that failed
        // and not just the first of the list.
        ScopedEnv env("PLXCE_DSK3", strDisk + ",heads=2," + pszOption);
        testing::internal::CaptureStderr();
        SetLastError(0);
        HANDLE h = OpenDevice(kDevName);
        const std::string strErr = testing::internal::GetCapturedStderr();
        EXPECT_EQ(h, INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
        EXPECT_NE(strErr.find("PLXCE_DSK3"), std::string::npos) << strErr;
        EXPECT_NE(strErr.find(pszOption), std::string::npos) << strErr;
        // Exactly one line of output: a message printed twice, or without its line end, fails.
        EXPECT_EQ(std::count(strErr.begin(), strErr.end(), '\n'), 1) << strErr;
    }
}

// ---------------------------------------------------------------------------
// Devices: transfers, faults, write protection
// ---------------------------------------------------------------------------

TEST_F(HostDevice, ScatterGatherRoundTripAndRangeChecks) {
    const std::string strDisk = MakeDisk(100);
    ScopedEnv env("PLXCE_DSK3", strDisk);
    HANDLE h = OpenDevice(kDevName);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);

    // Three sectors from two buffers land at sectors 10..12 of the file.
    std::vector<uint8_t> first = Pattern(kSector, 0x40), second = Pattern(2 * kSector, 0x90);
    // One request of three sectors spread over two buffers, one sector and two sectors long. The
    // split between buffers must leave no trace in the file.
    SgRequest write(10, 3);
    write.Add(first.data(), kSector);
    write.Add(second.data(), 2 * kSector);
    ASSERT_TRUE(write.Send(h, IOCTL_DISK_WRITE));
    EXPECT_EQ(write.Req()->sr_status, ERROR_SUCCESS);
    std::vector<uint8_t> expected(3 * kSector);
    std::copy(first.begin(), first.end(), expected.begin());
    std::copy(second.begin(), second.end(), expected.begin() + kSector);
    // Gathered writes reach the file at the latest with the flush.
    ASSERT_TRUE(FlushFileBuffers(h));
    EXPECT_EQ(testsupport::ReadFileRange(strDisk, 10 * kSector, 3 * kSector), expected);

    std::vector<uint8_t> back(3 * kSector, 0);
    EXPECT_EQ(Transfer(h, IOCTL_DISK_READ, 10, 3, back.data()), 0u);
    EXPECT_EQ(back, expected);
    // Sector 99 is the last of the 100, so this read touches the upper limit of the range from
    // inside.
    std::vector<uint8_t> last(kSector);
    EXPECT_EQ(Transfer(h, IOCTL_DISK_READ, 99, 1, last.data()), 0u);
    EXPECT_EQ(last, testsupport::ReadFileRange(strDisk, 99 * kSector, kSector));

    // Beyond the last sector, also where start + count wraps in 32 bits.
    const std::vector<uint8_t> before = testsupport::ReadFileBytes(strDisk);
    std::vector<uint8_t> buffer(4 * kSector, 0x5A);
    // 98 + 3 is 101 and so one sector too far, although the transfer starts inside the disk. The
    // read below starts at 0xFFFFFFFF: plus 2 that is 1 in 32 bits, which a check of the wrapped
    // sum would let through.
    EXPECT_EQ(Transfer(h, IOCTL_DISK_WRITE, 98, 3, buffer.data()), ERROR_SECTOR_NOT_FOUND);
    EXPECT_EQ(Transfer(h, IOCTL_DISK_WRITE, 100, 1, buffer.data()), ERROR_SECTOR_NOT_FOUND);
    EXPECT_EQ(Transfer(h, IOCTL_DISK_READ, 0xFFFFFFFFu, 2, buffer.data()), ERROR_SECTOR_NOT_FOUND);

    // Buffers one byte short of the sectors, or entries beyond the input size.
    SgRequest shortBuffers(0, 2);
    shortBuffers.Add(buffer.data(), kSector);
    // The two buffers hold 1023 bytes where two sectors need 1024. The sum over the list is what
    // counts.
    shortBuffers.Add(buffer.data() + kSector, kSector - 1);
    EXPECT_FALSE(shortBuffers.Send(h, IOCTL_DISK_WRITE));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    SgRequest truncated(0, 2);
    truncated.Add(buffer.data(), kSector);
    truncated.Add(buffer.data() + kSector, kSector);
    // The request states two entries, but the input size ends one byte before the end of the
    // second one. The count must not be believed beyond the size that was passed.
    EXPECT_FALSE(truncated.Send(h, IOCTL_DISK_WRITE, truncated.Size() - 1));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    SgRequest nullBuffer(0, 1);
    nullBuffer.Add(nullptr, kSector);
    EXPECT_FALSE(nullBuffer.Send(h, IOCTL_DISK_READ));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    DWORD dwReturned = 0;
    EXPECT_FALSE(DeviceIoControl(h, IOCTL_DISK_READ, nullptr, 0, nullptr, 0, &dwReturned, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

    EXPECT_EQ(testsupport::ReadFileBytes(strDisk), before);  // nothing written, nothing grown
    EXPECT_TRUE(CloseHandle(h));
}

TEST_F(HostDevice, LargeSectorsMoveWholeSectors) {
    const std::string strDisk = m_dir.File("big.img");
    // Eight sectors of 4096 bytes, so 7 is the last one. Counted in 512-byte units the file would
    // have 64, and sector 8 would exist; its refusal below shows that the range is counted in the
    // configured size.
    testsupport::WriteFileBytes(strDisk, Pattern(4096 * 8, 3));
    ScopedEnv env("PLXCE_DSK3", strDisk + ",sector=4096");
    HANDLE h = OpenDevice(kDevName);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    std::vector<uint8_t> buffer(4096);
    // A 512-byte buffer cannot hold one 4096-byte sector.
    EXPECT_EQ(Transfer(h, IOCTL_DISK_READ, 0, 1, buffer.data(), 512), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(Transfer(h, IOCTL_DISK_READ, 7, 1, buffer.data(), 4096), 0u);
    EXPECT_EQ(buffer, testsupport::ReadFileRange(strDisk, 7 * 4096, 4096));
    EXPECT_EQ(Transfer(h, IOCTL_DISK_READ, 8, 1, buffer.data(), 4096), ERROR_SECTOR_NOT_FOUND);
    EXPECT_TRUE(CloseHandle(h));
}

// One transfer and the error it should end in. The steps of a case build on each other, since the
// device counts its requests.
struct FaultStep {
    bool fWrite;
    DWORD dwStart;
    DWORD dwCount;
    DWORD dwError;  // 0: succeeds
};

struct FaultCase {
    const char* pszOptions;
    std::vector<FaultStep> steps;
};

TEST_F(HostDevice, EnvironmentFaultsFailExactlyTheirRequestsAndTransferNothing) {
    // fail-read=2 hits the second read alone: the write between the two reads is not counted with
    // them, and the third read succeeds. An -at option hits requests that cover the sector and not
    // just those that start there: a read of 4 from sector 3 covers 3 to 6 and fails for sector 5,
    // while a read of 5 from sector 0 ends at 4 and succeeds. Faults for reads leave writes alone.
    const FaultCase cases[] = {
        {",fail-read=2", {{false, 0, 1, 0}, {true, 0, 1, 0}, {false, 0, 1, ERROR_READ_FAULT}, {false, 0, 1, 0}}},
        {",fail-write=1", {{true, 4, 2, ERROR_WRITE_FAULT}, {true, 4, 2, 0}, {false, 4, 2, 0}}},
        {",fail-read-at=5",
         {{false, 0, 5, 0},
          {false, 3, 4, ERROR_READ_FAULT},
          {false, 5, 1, ERROR_READ_FAULT},
          {false, 6, 2, 0},
          {true, 5, 1, 0}}},
        {",fail-write-at=5", {{true, 4, 2, ERROR_WRITE_FAULT}, {true, 6, 1, 0}, {true, 0, 5, 0}, {false, 5, 1, 0}}},
    };
    for (const FaultCase& c : cases) {
        SCOPED_TRACE(c.pszOptions);
        // Needed in each round: the request counters outlive the handle, so the n-th request would
        // otherwise be counted from the previous case.
        port_linux::ResetDeviceState();
        const std::string strDisk = MakeDisk(16);
        ScopedEnv env("PLXCE_DSK3", strDisk + c.pszOptions);
        HANDLE h = OpenDevice(kDevName);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        uint32_t dwReads = 0, dwWrites = 0;
        for (size_t i = 0; i < c.steps.size(); ++i) {
            const FaultStep& s = c.steps[i];
            SCOPED_TRACE("step " + std::to_string(i));
            // Taken before each step, because successful writes change the file from step to step.
            const std::vector<uint8_t> before = testsupport::ReadFileBytes(strDisk);
            // A filler that a failed read must leave as it is. For writes it is the data that must
            // not reach the file when the step fails.
            std::vector<uint8_t> buffer(s.dwCount * kSector, 0xE7);
            const DWORD dwError =
                Transfer(h, s.fWrite ? IOCTL_DISK_WRITE : IOCTL_DISK_READ, s.dwStart, s.dwCount, buffer.data());
            EXPECT_EQ(dwError, s.dwError);
            (s.fWrite ? dwWrites : dwReads)++;
            if (s.dwError != 0) {
                EXPECT_EQ(testsupport::ReadFileBytes(strDisk), before);
                if (!s.fWrite) {
                    EXPECT_EQ(buffer, std::vector<uint8_t>(s.dwCount * kSector, 0xE7));
                }
            }
        }
        // Failed requests are counted too: the counters match the number of steps, not of
        // successes.
        EXPECT_EQ(port_linux::DeviceReadRequests(kDev), dwReads);
        EXPECT_EQ(port_linux::DeviceWriteRequests(kDev), dwWrites);
        EXPECT_TRUE(CloseHandle(h));
    }
}

TEST_F(HostDevice, InProcessFaultsOverrideTheEnvironmentAndCountAcrossHandles) {
    ScopedEnv env("PLXCE_DSK3", MakeDisk(16) + ",fail-read=1");
    HANDLE hFirst = OpenDevice(kDevName);
    HANDLE hSecond = OpenDevice(kDevName);  // the same device opened twice at once
    ASSERT_NE(hFirst, INVALID_HANDLE_VALUE);
    ASSERT_NE(hSecond, INVALID_HANDLE_VALUE);
    std::vector<uint8_t> buffer(kSector);
    // The first read of the device fails and the next one succeeds, though it comes through
    // another handle whose first read it is. The counter belongs to the device.
    EXPECT_EQ(Transfer(hFirst, IOCTL_DISK_READ, 0, 1, buffer.data()), ERROR_READ_FAULT);
    EXPECT_EQ(Transfer(hSecond, IOCTL_DISK_READ, 0, 1, buffer.data()), 0u);

    // No faults at all in-process: the environment's fail-read is gone and
    // the counters start again.
    port_linux::SetDeviceFaults(kDev, port_linux::DeviceFaults{});
    EXPECT_EQ(port_linux::DeviceReadRequests(kDev), 0u);
    EXPECT_EQ(Transfer(hFirst, IOCTL_DISK_READ, 0, 1, buffer.data()), 0u);

    port_linux::DeviceFaults faults;
    // The second read and a write that covers sector 9 should fail. One read has already been made
    // since the previous call to SetDeviceFaults, so the next read succeeds only because this call
    // starts the count again.
    faults.dwFailReadNth = 2;
    faults.llFailWriteAt = 9;
    port_linux::SetDeviceFaults(kDev, faults);
    EXPECT_EQ(Transfer(hFirst, IOCTL_DISK_READ, 0, 1, buffer.data()), 0u);
    EXPECT_EQ(Transfer(hSecond, IOCTL_DISK_READ, 0, 1, buffer.data()), ERROR_READ_FAULT);  // the 2nd, either handle
    EXPECT_EQ(Transfer(hFirst, IOCTL_DISK_READ, 0, 1, buffer.data()), 0u);
    // Sector 8 alone succeeds; the next write covers 8 and 9 and fails. Both count, which gives
    // the two write requests below, as the three reads include the failed one.
    EXPECT_EQ(Transfer(hFirst, IOCTL_DISK_WRITE, 8, 1, buffer.data()), 0u);
    EXPECT_EQ(Transfer(hSecond, IOCTL_DISK_WRITE, 8, 2, buffer.data()), ERROR_WRITE_FAULT);
    EXPECT_EQ(port_linux::DeviceReadRequests(kDev), 3u);
    EXPECT_EQ(port_linux::DeviceWriteRequests(kDev), 2u);

    // Reset: the environment's fault counts again from the first request.
    port_linux::ResetDeviceState();
    EXPECT_EQ(Transfer(hSecond, IOCTL_DISK_READ, 0, 1, buffer.data()), ERROR_READ_FAULT);
    EXPECT_TRUE(CloseHandle(hFirst));
    EXPECT_TRUE(CloseHandle(hSecond));
}

TEST_F(HostDevice, ReadOnlyDevicesRefuseWrites) {
    const std::string strDisk = MakeDisk(8);
    const std::vector<uint8_t> original = testsupport::ReadFileBytes(strDisk);
    std::vector<uint8_t> buffer(kSector, 0x11);
    {
        ScopedEnv env("PLXCE_DSK3", strDisk + ",readonly");
        HANDLE h = OpenDevice(kDevName);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        // ERROR_WRITE_PROTECT is the refusal of the device. The handle that was opened for reading
        // further down gets ERROR_ACCESS_DENIED instead, so callers can tell the two apart.
        EXPECT_EQ(Transfer(h, IOCTL_DISK_WRITE, 1, 1, buffer.data()), ERROR_WRITE_PROTECT);
        EXPECT_EQ(Transfer(h, IOCTL_DISK_READ, 1, 1, buffer.data()), 0u);
        EXPECT_TRUE(CloseHandle(h));
    }
    {
        ScopedEnv env("PLXCE_DSK3", strDisk);
        port_linux::DeviceFaults faults;
        faults.fReadOnly = true;
        // Here the protection comes from the in-process faults; the variable itself has no
        // readonly option.
        port_linux::SetDeviceFaults(kDev, faults);
        HANDLE h = OpenDevice(kDevName);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        EXPECT_EQ(Transfer(h, IOCTL_DISK_WRITE, 1, 1, buffer.data()), ERROR_WRITE_PROTECT);
        EXPECT_TRUE(CloseHandle(h));
        // A handle opened for reading only may not write either.
        port_linux::ResetDeviceState();
        h = OpenDevice(kDevName, GENERIC_READ);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        EXPECT_EQ(Transfer(h, IOCTL_DISK_WRITE, 1, 1, buffer.data()), ERROR_ACCESS_DENIED);
        EXPECT_TRUE(CloseHandle(h));
    }
    EXPECT_EQ(testsupport::ReadFileBytes(strDisk), original);
}

// ---------------------------------------------------------------------------
// Storage manager
// ---------------------------------------------------------------------------

// Writes an MBR into sector 0 of a disk file: first entry type and sector
// count, and the boot signature when fSignature.
void WriteMbr(const std::string& strDisk, bool fSignature, uint8_t bType, uint32_t dwSectors) {
    std::vector<uint8_t> mbr(kSector, 0);
    // The first partition entry starts at byte 446: the active flag, the type at +4, the first
    // sector at +8 and the sector count at +12. The two numbers are 32-bit little-endian; 63 fits
    // in its low byte, and the others stay 0. A count of 1985 is 0x7C1 and is stored as C1 07 00
    // 00.
    mbr[446] = 0x80;
    mbr[446 + 4] = bType;
    mbr[446 + 8] = 63;
    for (int i = 0; i < 4; ++i) mbr[446 + 12 + i] = static_cast<uint8_t>(dwSectors >> (8 * i));
    if (fSignature) {
        mbr[510] = 0x55;
        mbr[511] = 0xAA;
    }
    // Replaces sector 0 only and leaves the pattern in the rest of the disk.
    testsupport::PatchFile(strDisk, 0, mbr);
}

TEST_F(HostDevice, StoresStartMountedOnlyWithAFirstPartition) {
    // The first case has the signature, a type and a sector count, and the others each lack one of
    // them. The count is not held against the size of the disk: 1000 sectors on a disk of 64 still
    // count as a partition.
    const struct {
        bool fSignature;
        uint8_t bType;
        uint32_t dwSectors;
        bool fMounted;
    } cases[] = {
        {true, 0x0E, 1000, true},
        {false, 0x0E, 1000, false},
        {true, 0x00, 1000, false},
        {true, 0x0E, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.fSignature) + " " + std::to_string(c.bType) + " " + std::to_string(c.dwSectors));
        // The mount state is kept in the process, so without the reset a round would see the state
        // of the disk before it.
        port_linux::ResetDeviceState();
        const std::string strDisk = MakeDisk(64);
        WriteMbr(strDisk, c.fSignature, c.bType, c.dwSectors);
        ScopedEnv env("PLXCE_DSK3", strDisk);
        // Asked before the store is opened: the state comes from the disk and needs no handle.
        EXPECT_EQ(port_linux::IsStoreMounted(kDev), c.fMounted);
        HANDLE hStore = OpenStore(u"dsk3:");
        ASSERT_NE(hStore, INVALID_HANDLE_VALUE);
        PARTINFO info{};
        info.cbSize = sizeof(info);
        // A store can be opened without a partition on it. It is the search that reports that
        // there is none, with ERROR_NO_MORE_ITEMS.
        HANDLE hSearch = FindFirstPartition(hStore, &info);
        if (c.fMounted) {
            ASSERT_NE(hSearch, INVALID_HANDLE_VALUE);
            EXPECT_TRUE(FindClosePartition(hSearch));
        } else {
            EXPECT_EQ(hSearch, INVALID_HANDLE_VALUE);
            EXPECT_EQ(GetLastError(), ERROR_NO_MORE_ITEMS);
        }
        EXPECT_TRUE(CloseHandle(hStore));
    }
}

TEST_F(HostDevice, DismountAndMountThroughTheStorageManager) {
    const std::string strDisk = MakeDisk(2048);
    // 63 sectors before the partition and 1985 in it make up the 2048 of the disk.
    WriteMbr(strDisk, true, 0x0E, 1985);
    ScopedEnv env("PLXCE_DSK3", strDisk);
    HANDLE hStore = OpenStore(kDevName);
    ASSERT_NE(hStore, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(port_linux::IsStoreMounted(kDev));
    EXPECT_TRUE(DismountStore(hStore));
    EXPECT_FALSE(port_linux::IsStoreMounted(kDev));

    PARTINFO info;
    // Junk first, so that the empty volume name below proves that the field was written.
    memset(&info, 0xCC, sizeof(info));
    // The caller states the size of the structure, and a size one byte short is refused. The field
    // has to be set before each search.
    info.cbSize = sizeof(info) - 1;
    EXPECT_EQ(FindFirstPartition(hStore, &info), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    info.cbSize = sizeof(info);
    // The store is dismounted at this point and its partitions can still be listed. Mounting needs
    // this, as the name for OpenPartition comes from the search.
    HANDLE hSearch = FindFirstPartition(hStore, &info);
    ASSERT_NE(hSearch, INVALID_HANDLE_VALUE);
    EXPECT_EQ(std::u16string(info.szPartitionName), u"Part00");
    EXPECT_EQ(std::u16string(info.szFileSys), u"FATFS");
    EXPECT_EQ(std::u16string(info.szVolumeName), u"");
    EXPECT_EQ(info.snNumSectors, 1985u);
    EXPECT_EQ(info.bPartType, 0x0E);

    EXPECT_EQ(OpenPartition(hStore, u"Part01"), INVALID_HANDLE_VALUE);
    HANDLE hPartition = OpenPartition(hStore, info.szPartitionName);
    ASSERT_NE(hPartition, INVALID_HANDLE_VALUE);
    // Opening the partition does not mount it; only the MountPartition call that follows changes
    // the state.
    EXPECT_FALSE(port_linux::IsStoreMounted(kDev));
    EXPECT_TRUE(MountPartition(hPartition));
    EXPECT_TRUE(port_linux::IsStoreMounted(kDev));

    // A search ends with FindClosePartition only; each handle closes once.
    EXPECT_FALSE(CloseHandle(hSearch));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_FALSE(FindClosePartition(hStore));
    // The search still closes properly here, so neither the failed CloseHandle nor the wrong call
    // on the store handle has used it up.
    EXPECT_TRUE(FindClosePartition(hSearch));
    EXPECT_FALSE(FindClosePartition(hSearch));
    EXPECT_TRUE(CloseHandle(hPartition));
    EXPECT_TRUE(CloseHandle(hStore));
    EXPECT_FALSE(CloseHandle(hStore));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);

    // The state is the process's, not the handle's; a reset reads the MBR again.
    hStore = OpenStore(kDevName);
    EXPECT_TRUE(DismountStore(hStore));
    EXPECT_TRUE(CloseHandle(hStore));
    EXPECT_FALSE(port_linux::IsStoreMounted(kDev));
    port_linux::ResetDeviceState();
    EXPECT_TRUE(port_linux::IsStoreMounted(kDev));
}

// ---------------------------------------------------------------------------
// Files
// ---------------------------------------------------------------------------

class HostFiles : public ::testing::Test {
  protected:
    // The path as the unit passes it: wide and with backslashes, for a file in the temporary
    // directory.
    std::u16string Path(const std::string& strName) { return WidePath(m_dir.File(strName)); }
    // The sharing mode is 0 and the attribute normal. Tests that need another attribute call
    // CreateFileW themselves.
    HANDLE Open(const std::u16string& path, DWORD dwAccess, DWORD dwDisposition) {
        return CreateFileW(path.c_str(), dwAccess, 0, nullptr, dwDisposition, FILE_ATTRIBUTE_NORMAL, nullptr);
    }
    TempDir m_dir;
};

TEST_F(HostFiles, CreateDispositionsThroughBackslashPaths) {
    const std::u16string path = Path("image file.plx");
    // Makes sure that a backslash is really there; without one the test would say nothing about
    // the translation of paths.
    ASSERT_NE(path.find(u'\\'), std::u16string::npos);
    HANDLE h = Open(path, GENERIC_WRITE, CREATE_NEW);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    DWORD dwDone = 0;
    EXPECT_TRUE(WriteFile(h, "hello", 5, &dwDone, nullptr));
    EXPECT_EQ(dwDone, 5u);
    // A handle opened for writing only does not read.
    char szBuffer[16] = {};
    EXPECT_FALSE(ReadFile(h, szBuffer, sizeof(szBuffer), &dwDone, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_TRUE(CloseHandle(h));
    EXPECT_EQ(testsupport::ReadFileBytes(m_dir.File("image file.plx")),
              std::vector<uint8_t>({'h', 'e', 'l', 'l', 'o'}));

    // CREATE_NEW is the disposition that refuses a file that already exists, and the file keeps
    // its content, as the next open reads it.
    EXPECT_EQ(Open(path, GENERIC_WRITE, CREATE_NEW), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_FILE_EXISTS);

    h = Open(path, GENERIC_READ, OPEN_ALWAYS);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    // The last error is set although the open succeeded: this is how a caller learns that the file
    // was there before. It has to be read before another call changes it.
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    EXPECT_TRUE(ReadFile(h, szBuffer, sizeof(szBuffer), &dwDone, nullptr));
    EXPECT_EQ(std::string(szBuffer, dwDone), "hello");
    // Reading at the end is a success with 0 bytes, not an error. A loop that reads a file must
    // look at the count.
    EXPECT_TRUE(ReadFile(h, szBuffer, sizeof(szBuffer), &dwDone, nullptr));
    EXPECT_EQ(dwDone, 0u);  // the end of the file
    EXPECT_TRUE(CloseHandle(h));

    h = Open(path, GENERIC_READ | GENERIC_WRITE, TRUNCATE_EXISTING);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    // A start value other than 0, so that the high part must really be written.
    DWORD dwHigh = 7;
    EXPECT_EQ(GetFileSize(h, &dwHigh), 0u);
    EXPECT_EQ(dwHigh, 0u);
    EXPECT_TRUE(CloseHandle(h));

    h = Open(path, GENERIC_WRITE, CREATE_ALWAYS);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    EXPECT_TRUE(CloseHandle(h));
    h = Open(Path("fresh.bin"), GENERIC_WRITE, CREATE_ALWAYS);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    // The call that just preceded with this disposition left ERROR_ALREADY_EXISTS behind. A file
    // that is new has to clear the last error itself, or the caller would take it for an old one.
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
    EXPECT_TRUE(CloseHandle(h));
    EXPECT_FALSE(CloseHandle(h));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST_F(HostFiles, MissingDirectoriesAndNonFilesFailAsNotFound) {
    ASSERT_EQ(mkdir(m_dir.File("folder").c_str(), 0755), 0);
    // A missing last part gives ERROR_FILE_NOT_FOUND, a missing directory before it
    // ERROR_PATH_NOT_FOUND. A directory or a device node counts as a file that is not there, even
    // with dispositions that would create one.
    const struct {
        std::u16string path;
        DWORD dwDisposition;
        DWORD dwError;
    } cases[] = {
        {Path("missing.img"), OPEN_EXISTING, ERROR_FILE_NOT_FOUND},
        {Path("missing.img"), TRUNCATE_EXISTING, ERROR_FILE_NOT_FOUND},
        {Path("no dir\\missing.img"), OPEN_EXISTING, ERROR_PATH_NOT_FOUND},
        {Path("no dir\\new.img"), CREATE_ALWAYS, ERROR_PATH_NOT_FOUND},
        {Path("folder"), OPEN_EXISTING, ERROR_FILE_NOT_FOUND},
        {Path("folder"), CREATE_ALWAYS, ERROR_FILE_NOT_FOUND},
        {Path("folder"), OPEN_ALWAYS, ERROR_FILE_NOT_FOUND},
        {u"\\dev\\null", OPEN_EXISTING, ERROR_FILE_NOT_FOUND},
        {u"\\Hard Disk\\IMAGE.INI", OPEN_EXISTING, ERROR_PATH_NOT_FOUND},
        {u"\\hard disk\\IMAGE.INI", OPEN_ALWAYS, ERROR_PATH_NOT_FOUND},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(ws::Utf16ToUtf8(c.path));
        SetLastError(0);
        EXPECT_EQ(Open(c.path, GENERIC_READ | GENERIC_WRITE, c.dwDisposition), INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), c.dwError);
    }
    // The stream functions report through errno, and do not separate a missing file from a missing
    // directory: both are ENOENT. A mode string that is not understood is EINVAL.
    const struct {
        std::u16string path;
        const char16_t* pszMode;
        int nErrno;
    } streams[] = {
        {Path("folder"), u"rb", ENOENT},
        {Path("folder"), u"wb", ENOENT},
        {u"\\dev\\null", u"rb", ENOENT},
        {Path("missing.img"), u"r+b", ENOENT},
        {u"\\Hard Disk\\IMAGE.INI", u"r", ENOENT},
        {Path("x.bin"), u"q", EINVAL},
        {Path("x.bin"), u"rz", EINVAL},
    };
    for (const auto& c : streams) {
        SCOPED_TRACE(ws::Utf16ToUtf8(c.path) + " " + ws::Utf16ToUtf8(c.pszMode));
        // A successful call need not clear errno, so an old value has to be removed before each
        // try.
        errno = 0;
        EXPECT_EQ(_wfopen(c.path.c_str(), c.pszMode), nullptr);
        EXPECT_EQ(errno, c.nErrno);
    }
    // The calls with a bad mode must not have created the file.
    struct stat st;
    EXPECT_NE(stat(m_dir.File("x.bin").c_str(), &st), 0);
}

TEST_F(HostFiles, StreamsOpenReadAndUpdateInPlace) {
    const std::u16string path = Path("IMAGE.INI");
    FILE* pFile = _wfopen(path.c_str(), u"wb");
    ASSERT_NE(pFile, nullptr);
    EXPECT_GE(fputs("ModDate=20240101\r\n", pFile), 0);
    EXPECT_EQ(fclose(pFile), 0);
    pFile = _wfopen(path.c_str(), u"r+b");
    ASSERT_NE(pFile, nullptr);
    // "ModDate=" is 8 characters long, so the write starts at the year. Four digits replace four
    // digits, and the rest of the line stays in place because r+b does not truncate.
    ASSERT_EQ(fseek(pFile, 8, SEEK_SET), 0);
    EXPECT_EQ(fwrite("2025", 1, 4, pFile), 4u);
    EXPECT_EQ(fclose(pFile), 0);
    pFile = _wfopen(path.c_str(), u"r");
    ASSERT_NE(pFile, nullptr);
    char szLine[64] = {};
    ASSERT_NE(fgets(szLine, sizeof(szLine), pFile), nullptr);
    // The line end comes back as \r\n although this stream was opened without b: there is no
    // translation of line ends.
    EXPECT_STREQ(szLine, "ModDate=20250101\r\n");
    EXPECT_EQ(fclose(pFile), 0);
}

TEST_F(HostFiles, FilePointerBeyondFourGiB) {
    const std::string strPath = m_dir.File("sparse.img");
    testsupport::MakeSparseFile(strPath, 16);
    HANDLE h = Open(WidePath(strPath), GENERIC_READ | GENERIC_WRITE, OPEN_EXISTING);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    LONG lHigh = 1;
    // The position is the high part times 4 GiB plus the low part, here 0x100000005. Two bytes
    // written there make the file 0x100000007 long, hence the 7 and 1 from GetFileSize.
    EXPECT_EQ(SetFilePointer(h, 5, &lHigh, FILE_BEGIN), 5u);
    EXPECT_EQ(lHigh, 1);
    DWORD dwDone = 0;
    EXPECT_TRUE(WriteFile(h, "xy", 2, &dwDone, nullptr));
    DWORD dwHigh = 0;
    EXPECT_EQ(GetFileSize(h, &dwHigh), 7u);
    EXPECT_EQ(dwHigh, 1u);
    // Relative moves take the high part as well; backwards is negative.
    lHigh = -1;
    // High -1 and low 1 together are the distance 1 - 0x100000000. From position 0x100000007 that
    // leads to 8, with a high part of 0.
    EXPECT_EQ(SetFilePointer(h, 1, &lHigh, FILE_CURRENT), 8u);
    EXPECT_EQ(lHigh, 0);
    // Without a high part the distance is a signed 32-bit value, and a
    // position above 4 GiB cannot be returned: refused, position kept.
    EXPECT_EQ(SetFilePointer(h, -2, nullptr, FILE_CURRENT), 6u);
    EXPECT_EQ(SetFilePointer(h, 0, nullptr, FILE_END), INVALID_SET_FILE_POINTER);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    char sz[2] = {};
    // Shows that the refused move kept position 6. Two zero bytes from the start of the sparse
    // file are read; at the end of the file there would be nothing to read.
    EXPECT_TRUE(ReadFile(h, sz, 2, &dwDone, nullptr));
    EXPECT_EQ(std::string(sz, 2), std::string("\0\0", 2));
    // A position before the start of the file is refused. The high part is not needed to give a
    // negative distance.
    EXPECT_EQ(SetFilePointer(h, -10, nullptr, FILE_BEGIN), INVALID_SET_FILE_POINTER);
    EXPECT_TRUE(CloseHandle(h));
    EXPECT_EQ(testsupport::ReadFileRange(strPath, 0x100000005ull, 2), std::vector<uint8_t>({'x', 'y'}));
}

TEST_F(HostFiles, AttributesFollowTheWritePermission) {
    const std::string strFile = m_dir.File("flash.img");
    testsupport::WriteFileBytes(strFile, {1, 2, 3});
    const std::u16string path = WidePath(strFile);
    EXPECT_EQ(GetFileAttributesW(path.c_str()), FILE_ATTRIBUTE_NORMAL);
    EXPECT_EQ(GetFileAttributesW(WidePath(m_dir.Path()).c_str()), FILE_ATTRIBUTE_DIRECTORY);
    EXPECT_EQ(GetFileAttributesW(Path("missing").c_str()), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(GetFileAttributesW(Path("missing\\deeper").c_str()), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
    EXPECT_EQ(GetFileAttributesW(u"\\dev\\null"), FILE_ATTRIBUTE_DEVICE);  // a device, not a file
    EXPECT_EQ(GetFileAttributesW(u"\\Hard Disk\\IMAGE.INI"), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
    EXPECT_FALSE(SetFileAttributesW(u"\\Hard Disk\\IMAGE.INI", FILE_ATTRIBUTE_NORMAL));

    // The archive bit is accepted but does not come back. The read-only state is carried by the
    // write permission of the file, as the check of st_mode shows.
    ASSERT_TRUE(SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_ARCHIVE));
    EXPECT_EQ(GetFileAttributesW(path.c_str()), FILE_ATTRIBUTE_READONLY);
    struct stat st;
    ASSERT_EQ(stat(strFile.c_str(), &st), 0);
    // No write permission may be left for the owner, the group or others.
    EXPECT_EQ(st.st_mode & 0222, 0u);
    // A read-only file is not opened for writing nor deleted, whoever asks.
    EXPECT_EQ(CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    errno = 0;
    EXPECT_EQ(_wfopen(path.c_str(), u"r+"), nullptr);
    EXPECT_EQ(errno, EACCES);
    EXPECT_FALSE(DeleteFileW(path.c_str()));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(CloseHandle(h));

    // The read-only state has to be taken back before the file can be deleted.
    ASSERT_TRUE(SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL));
    EXPECT_EQ(GetFileAttributesW(path.c_str()), FILE_ATTRIBUTE_NORMAL);
    // DeleteFileW is for files and refuses a directory.
    EXPECT_FALSE(DeleteFileW(WidePath(m_dir.Path()).c_str()));
    EXPECT_TRUE(DeleteFileW(path.c_str()));
    EXPECT_EQ(GetFileAttributesW(path.c_str()), INVALID_FILE_ATTRIBUTES);
    EXPECT_FALSE(DeleteFileW(path.c_str()));
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);

    // Creating with the read-only attribute makes a read-only file.
    h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_READONLY, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(CloseHandle(h));
    EXPECT_EQ(GetFileAttributesW(path.c_str()), FILE_ATTRIBUTE_READONLY);
}

TEST_F(HostFiles, DeviceHandlesTakeNoFileCalls) {
    port_linux::ResetDeviceState();
    const std::string strDisk = m_dir.File("disk.img");
    testsupport::MakeSparseFile(strDisk, 8 * kSector);
    // The device is backed by a plain file, so a ReadFile passed on to it would work. The refusal
    // has to come from the kind of the handle.
    ScopedEnv env("PLXCE_DSK3", strDisk);
    HANDLE h = OpenDevice(kDevName);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    char sz[4];
    DWORD dwDone = 0;
    EXPECT_FALSE(ReadFile(h, sz, sizeof(sz), &dwDone, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
    EXPECT_EQ(GetFileSize(h, nullptr), INVALID_FILE_SIZE);
    EXPECT_TRUE(CloseHandle(h));
    // A value that no open returned gives ERROR_INVALID_HANDLE, unlike the real device handle
    // above, which gives ERROR_NOT_SUPPORTED.
    EXPECT_FALSE(ReadFile(reinterpret_cast<HANDLE>(0x12345), sz, sizeof(sz), &dwDone, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_FALSE(CloseHandle(INVALID_HANDLE_VALUE));
    EXPECT_FALSE(CloseHandle(nullptr));
}

// A file held in memory: stands in for a file of the flash volume behind
// the stream seam.
class MemoryFile : public port_linux::FileObject {
  public:
    // Reads up to the end of the data and succeeds with 0 bytes there, which the stream takes as
    // the end of the file.
    bool Read(void* pBuffer, DWORD cb, DWORD* pcbRead) override {
        // Seek may set a position beyond the end. The comparison keeps the unsigned subtraction
        // from wrapping to a huge rest in that case.
        const size_t cbLeft = m_ullPos < m_data.size() ? m_data.size() - m_ullPos : 0;
        *pcbRead = static_cast<DWORD>(std::min<size_t>(cb, cbLeft));
        if (*pcbRead) memcpy(pBuffer, m_data.data() + m_ullPos, *pcbRead);
        m_ullPos += *pcbRead;
        return true;
    }
    bool Write(const void* pBuffer, DWORD cb, DWORD* pcbWritten) override {
        // Writes stay within the file's size, as on the flash volume.
        if (m_ullPos + cb > m_data.size()) {
            *pcbWritten = 0;
            // A write that does not fit is refused as a whole: nothing is stored, the position
            // stays and the count is 0.
            SetLastError(ERROR_DISK_FULL);
            return false;
        }
        memcpy(m_data.data() + m_ullPos, pBuffer, cb);
        m_ullPos += cb;
        *pcbWritten = cb;
        return true;
    }
    // Any method other than FILE_BEGIN and FILE_CURRENT counts from the end. A position before the
    // start is refused and the old one kept, while one beyond the end is accepted, so Read and
    // Write check the size themselves.
    bool Seek(int64_t llDistance, DWORD dwMethod, uint64_t* pullPosition) override {
        int64_t llBase = dwMethod == FILE_BEGIN     ? 0
                         : dwMethod == FILE_CURRENT ? static_cast<int64_t>(m_ullPos)
                                                    : static_cast<int64_t>(m_data.size());
        if (llBase + llDistance < 0) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return false;
        }
        m_ullPos = static_cast<uint64_t>(llBase + llDistance);
        *pullPosition = m_ullPos;
        return true;
    }
    bool Size(uint64_t* pullSize) override {
        *pullSize = m_data.size();
        return true;
    }
    DWORD Attributes() override { return FILE_ATTRIBUTE_ARCHIVE; }
    bool SetAttributes(DWORD) override { return true; }
    bool Flush() override { return true; }

    // "[Image]" with its line end is 9 bytes and "ModDate=" another 8, so the year stands at
    // offset 17, where the stream test writes.
    std::string m_data = "[Image]\r\nModDate=20240101\r\n";
    // One position for reading and writing, moved by Read, Write and Seek.
    uint64_t m_ullPos = 0;
};

TEST(HostStreams, StreamOverAFileObjectReadsSeeksWritesAndReleases) {
    auto pFile = std::make_shared<MemoryFile>();
    FILE* pStream = port_linux::OpenStreamOver(pFile, "r+");
    ASSERT_NE(pStream, nullptr);
    // The stream holds a reference of its own, so the object would live on even if the caller let
    // go of it. fclose gives the reference back, which the count of 1 at the end shows.
    EXPECT_EQ(pFile.use_count(), 2);
    char szLine[64];
    ASSERT_NE(fgets(szLine, sizeof(szLine), pStream), nullptr);
    EXPECT_STREQ(szLine, "[Image]\r\n");
    ASSERT_EQ(fseek(pStream, 17, SEEK_SET), 0);
    EXPECT_EQ(ftell(pStream), 17);
    EXPECT_EQ(fwrite("2025", 1, 4, pStream), 4u);
    // fwrite may leave the digits in the buffer of the stream. The flush brings them to the
    // object, so it has to come before the look at m_data.
    ASSERT_EQ(fflush(pStream), 0);
    EXPECT_EQ(pFile->m_data, "[Image]\r\nModDate=20250101\r\n");
    // A write past the end is refused by the object and fails the stream.
    ASSERT_EQ(fseek(pStream, 0, SEEK_END), 0);
    // The result is not checked, since the text may just be buffered. The refusal by Write
    // surfaces in the flush that follows.
    fputs("more", pStream);
    EXPECT_NE(fflush(pStream), 0);
    fclose(pStream);
    EXPECT_EQ(pFile.use_count(), 1);
    EXPECT_EQ(pFile->m_data, "[Image]\r\nModDate=20250101\r\n");
}

// ---------------------------------------------------------------------------
// Strings
// ---------------------------------------------------------------------------

TEST(HostStrings, WcstolTable) {
    // cchUsed is the distance of the end pointer from the start, and 0 means that no number was
    // found, even if blanks were skipped. Values beyond 32 bits are held at the limit, but their
    // digits are still consumed, 23 of them in the longest case. "0x" without a digit after it is
    // the number 0 with the x left over, and "018" in base 0 is octal and stops before the 8. Base
    // 1 is not valid and converts nothing.
    const struct {
        const char16_t* psz;
        int nBase;
        LONG lExpected;
        size_t cchUsed;
    } cases[] = {
        {u"3", 10, 3, 1},
        {u"  \t-42xyz", 10, -42, 6},
        {u"+17", 10, 17, 3},
        {u"", 10, 0, 0},
        {u"abc", 10, 0, 0},
        {u"-", 10, 0, 0},
        {u"   ", 10, 0, 0},
        {u"2147483647", 10, INT32_MAX, 10},
        {u"2147483648", 10, INT32_MAX, 10},
        {u"-2147483648", 10, INT32_MIN, 11},
        {u"-2147483649", 10, INT32_MIN, 11},
        {u"99999999999999999999999", 10, INT32_MAX, 23},
        {u"0x1F", 0, 31, 4},
        {u"0X1f", 16, 31, 4},
        {u"1f", 16, 31, 2},
        {u"0x", 16, 0, 1},
        {u"0xg", 0, 0, 1},
        {u"017", 0, 15, 3},
        {u"018", 0, 1, 2},
        {u"-0x80000000", 0, INT32_MIN, 11},
        {u"0xFFFFFFFF", 0, INT32_MAX, 10},
        {u"12", 1, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(ws::Utf16ToUtf8(c.psz) + " base " + std::to_string(c.nBase));
        WCHAR* pEnd = nullptr;
        EXPECT_EQ(wcstol(c.psz, &pEnd, c.nBase), c.lExpected);
        EXPECT_EQ(static_cast<size_t>(pEnd - c.psz), c.cchUsed);
    }
    // The end pointer may be null when the caller does not need it.
    EXPECT_EQ(wcstol(u"-9", nullptr, 10), -9);
}

TEST(HostStrings, CaseAndComparison) {
    // Accented Latin-1 letters are mapped as well as ASCII ones. 0xF7 lies among them but is a
    // sign and stays, 0xFF maps to a capital outside Latin-1, and 0xDF and the Greek 0x3B1 stay as
    // they are.
    const std::pair<WCHAR, WCHAR> upper[] = {
        {u'a', u'A'}, {u'z', u'Z'}, {u'A', u'A'}, {u'1', u'1'},  {u'{', u'{'}, {0xE9, 0xC9},
        {0xE0, 0xC0}, {0xFE, 0xDE}, {0xF7, 0xF7}, {0xFF, 0x178}, {0xDF, 0xDF}, {0x3B1, 0x3B1},
    };
    for (const auto& [c, expected] : upper) EXPECT_EQ(towupper(c), expected) << static_cast<int>(c);
    EXPECT_EQ(_wcsicmp(u"FlatCopy", u"flatcopy"), 0);
    EXPECT_EQ(_wcsicmp(u"\u00e9t\u00e9", u"\u00c9T\u00c9"), 0);
    EXPECT_LT(_wcsicmp(u"abc", u"abd"), 0);
    // The shorter string sorts first when it is the beginning of the longer one.
    EXPECT_GT(_wcsicmp(u"abcd", u"ABC"), 0);
    EXPECT_EQ(_wcsnicmp(u"targetdev:3", u"TARGETDEV:", 10), 0);
    // The end of a string counts within the limit, so "td" does not match the three characters of
    // "td:". This matters where option names are compared by prefix. A limit of 0 compares nothing
    // and gives equality.
    EXPECT_NE(_wcsnicmp(u"td", u"td:", 3), 0);
    EXPECT_EQ(_wcsnicmp(u"x", u"y", 0), 0);
    EXPECT_LT(wcscmp(u"a", u"b"), 0);
    EXPECT_EQ(wcscmp(u"same", u"same"), 0);
    EXPECT_GT(wcscmp(u"ab", u"a"), 0);
    EXPECT_EQ(wcslen(u"DSK1:"), 5u);
    EXPECT_EQ(wcslen(u""), 0u);
}

TEST(HostStrings, CommandLineFromArguments) {
    // An argument with a blank in it, or an empty one, is put in quotes so that the line can be
    // split again; a tab brings no quotes. The arguments are UTF-8 and the line is UTF-16.
    const struct {
        std::vector<std::string> args;
        std::u16string expected;
    } cases[] = {
        {{}, u""},
        {{"-y", "FLASH.IMG"}, u"-y FLASH.IMG"},
        {{"-icmbr:my boot.bin", "-td:1"}, u"\"-icmbr:my boot.bin\" -td:1"},
        {{"", "x"}, u"\"\" x"},
        {{"\xC3\xA9t\xC3\xA9.img"}, u"\u00e9t\u00e9.img"},
        {{"a\tb"}, u"a\tb"},
    };
    for (const auto& c : cases) {
        // The program name takes the first place of argv and does not appear in the command line.
        std::vector<std::string> storage = {"plxce"};
        storage.insert(storage.end(), c.args.begin(), c.args.end());
        std::vector<char*> argv;
        // argv points into the strings of storage, so storage must be complete before this loop
        // and must not grow after it.
        for (std::string& s : storage) argv.push_back(s.data());
        argv.push_back(nullptr);
        EXPECT_EQ(port_linux::BuildCommandLine(static_cast<int>(storage.size()), argv.data()), c.expected);
    }
}

// ---------------------------------------------------------------------------
// Console, debug output, message boxes, system
// ---------------------------------------------------------------------------

TEST(HostConsole, WprintfWritesUtf8AtOnceWhateverTheLength) {
    testing::internal::CaptureStdout();
    EXPECT_EQ(wprintf(u"\r%d%% completed.", 50), 15);
    // Long enough to outgrow a small fixed buffer, and followed by two characters that take more
    // than one byte each, so a cut would show at the end of the output.
    const std::u16string longText(5000, u'x');
    // The result counts UTF-16 units, 5000 + 1 + 1, while the output is 5005 bytes long, because
    // the two last characters take 2 and 3 bytes in UTF-8.
    EXPECT_EQ(wprintf(u"%s\u00e9%s", longText.c_str(), u"\u20ac"), 5002);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "\r50% completed." + std::string(5000, 'x') + "\xC3\xA9\xE2\x82\xAC");
}

TEST(HostConsole, DebugOutputOnlyWithPlxceDebug) {
    for (const auto& value :
         {std::optional<std::string>(), std::optional<std::string>("0"), std::optional<std::string>("1")}) {
        // An unset variable and "0" both mean no output; "1" turns it on.
        ScopedEnv env("PLXCE_DEBUG", value);
        testing::internal::CaptureStderr();
        OutputDebugStringW(u"***ERROR*** Failed to open \"DSK1:\" (00000002)!\n");
        // Debug text is written as it is, with no line end added, so the next trace follows on the
        // same line in the expected text.
        OutputDebugStringW(u"no newline \u00e9");
        QVPreventSuspend();
        QVAllowSuspend();
        const std::string err = testing::internal::GetCapturedStderr();
        if (value == "1") {
            EXPECT_EQ(err,
                      "***ERROR*** Failed to open \"DSK1:\" (00000002)!\nno newline \xC3\xA9"
                      "QVPreventSuspend\nQVAllowSuspend\n");
        } else {
            EXPECT_EQ(err, "");
        }
    }
}

TEST(HostConsole, MessageBoxFallsBackToTheConsole) {
    // cPrompts is how often the question has to appear. An answer that is not understood asks
    // again, and the end of the input counts as IDCANCEL unless OK is the only button. Case and
    // surrounding blanks do not matter. The line of 300 characters must be taken as one wrong
    // answer and lead to one more prompt, not to several.
    const struct {
        UINT uType;
        std::string input;
        int nExpected;
        size_t cPrompts;
    } cases[] = {
        {MB_OK, "", IDOK, 1},
        {MB_OK, "\n", IDOK, 1},
        {MB_OK, "cancel\nok\n", IDOK, 1},  // OK alone: any line is OK
        {MB_OKCANCEL, "maybe\n Cancel \n", IDCANCEL, 2},
        {MB_OKCANCEL, "O\n", IDCANCEL, 2},   // only the word confirms; then the end of input
        {MB_OKCANCEL, "\r\n", IDCANCEL, 2},  // an empty answer asks again
        {MB_OKCANCEL, "\n oK \n", IDOK, 2},
        {MB_OKCANCEL, "c", IDCANCEL, 1},
        {MB_OKCANCEL, "what\n", IDCANCEL, 2},  // then the end of input
        {MB_OKCANCEL | MB_ICONWARNING, std::string(300, 'k') + "\nok\n", IDOK, 2},
    };
    TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        const std::string strInput = dir.File("stdin.txt");
        testsupport::WriteFileBytes(strInput, std::vector<uint8_t>(c.input.begin(), c.input.end()));
        // The console fallback reads standard input, so the answers are put in a file that takes
        // its place.
        ASSERT_NE(freopen(strInput.c_str(), "r", stdin), nullptr);
        testing::internal::CaptureStdout();
        const int nResult = MessageBoxW(nullptr, u"The system will now be rebooted.\r\n", u"Caption \u00e9", c.uType);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(nResult, c.nExpected);
        // rfind with position 0 can match at the very start only, so this checks how the output
        // begins. What follows depends on the number of prompts.
        EXPECT_EQ(out.rfind("\n[Caption \xC3\xA9]\nThe system will now be rebooted.\r\n", 0), 0u) << out;
        // The low four bits of the type choose the buttons. The icon bits lie above them and must
        // not change the question.
        const std::string prompt = (c.uType & 0x0F) == MB_OK ? "Press <enter> for OK: " : "Type OK or CANCEL: ";
        size_t cPrompts = 0;
        for (size_t i = out.find(prompt); i != std::string::npos; i = out.find(prompt, i + 1)) ++cPrompts;
        EXPECT_EQ(cPrompts, c.cPrompts) << out;
    }
    // Leaves standard input at its end instead of on a temporary file for the tests that follow.
    ASSERT_NE(freopen("/dev/null", "r", stdin), nullptr);
    // A set of buttons the fallback does not offer gives 0 and no choice on behalf of the user.
    EXPECT_EQ(MessageBoxW(nullptr, u"x", u"y", 4 /* yes/no */), 0);
}

TEST(HostSystem, FixedLocalTimeForTests) {
    {
        ScopedEnv env("PLXCE_LOCAL_TIME", "2024-02-29 13:45:07");
        SYSTEMTIME st{};
        GetLocalTime(&st);
        EXPECT_EQ(st.wYear, 2024);
        EXPECT_EQ(st.wMonth, 2);
        EXPECT_EQ(st.wDay, 29);
        // The day of the week is not part of the variable and has to be worked out from the date;
        // 0 is Sunday.
        EXPECT_EQ(st.wDayOfWeek, 4);  // a Thursday
        EXPECT_EQ(st.wHour, 13);
        EXPECT_EQ(st.wMinute, 45);
        EXPECT_EQ(st.wSecond, 7);
        EXPECT_EQ(st.wMilliseconds, 0);
    }
    // A day that does not exist, as 2023 is no leap year, a month with one digit, and a T in place
    // of the blank. The format is fixed and is checked for real dates too.
    for (const char* pszBad : {"2023-02-29 00:00:00", "2024-1-01 00:00:00", "2024-01-01T00:00:00"}) {
        ScopedEnv env("PLXCE_LOCAL_TIME", pszBad);
        testing::internal::CaptureStderr();
        SYSTEMTIME st{};
        GetLocalTime(&st);
        EXPECT_NE(testing::internal::GetCapturedStderr().find("PLXCE_LOCAL_TIME"), std::string::npos);
        EXPECT_GE(st.wYear, 2024);  // the clock instead
    }
}

TEST(HostSystem, ResetIsTracedAndCountedButNeverHappens) {
    // The count belongs to the process and other tests may have raised it, so the difference is
    // compared and not the value.
    const int nBefore = port_linux::ResetRequestCount();
    // Without PLXCE_DEBUG the trace is silent, yet the line about the reset must appear: it does
    // not depend on that variable. The comparison also shows that FlushFileSystems prints nothing.
    ScopedEnv env("PLXCE_DEBUG", std::nullopt);
    testing::internal::CaptureStderr();
    FlushFileSystems();
    EXPECT_EQ(SetSystemPowerState(nullptr, POWER_STATE_RESET, 1), ERROR_SUCCESS);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "plxce: reset requested\n");
    EXPECT_EQ(port_linux::ResetRequestCount(), nBefore + 1);
    EXPECT_EQ(RegFlushKey(HKEY_LOCAL_MACHINE), static_cast<LONG>(ERROR_SUCCESS));
}

// ---------------------------------------------------------------------------
// Resources
// ---------------------------------------------------------------------------

TEST(HostResources, LookupByIdAndType) {
    HINSTANCE hInstance = reinterpret_cast<HINSTANCE>(0x400000);
    // The type is asked for in capitals and stored as "Binary", so type names are compared without
    // regard to case.
    HRSRC hMbr = FindResourceW(hInstance, MAKEINTRESOURCE(105), u"BINARY");
    ASSERT_NE(hMbr, nullptr);
    EXPECT_EQ(SizeofResource(hInstance, hMbr), sizeof(kBinaryBytes));
    HGLOBAL hData = LoadResource(hInstance, hMbr);
    ASSERT_NE(hData, nullptr);
    EXPECT_EQ(LockResource(hData), kBinaryBytes);
    HRSRC hDialog = FindResourceW(hInstance, MAKEINTRESOURCE(106), RT_DIALOG);
    ASSERT_NE(hDialog, nullptr);
    EXPECT_EQ(LockResource(LoadResource(hInstance, hDialog)), kDialogBytes);

    // The id and the type have to match together. The id written as a string is not the same as
    // the number, and the beginning of a type name is not enough.
    const std::pair<LPCWSTR, LPCWSTR> missing[] = {
        {MAKEINTRESOURCE(105), RT_DIALOG},
        {MAKEINTRESOURCE(106), u"Binary"},
        {u"105", u"Binary"},
        {MAKEINTRESOURCE(101), RT_GROUP_ICON},
        {MAKEINTRESOURCE(105), u"Binar"},
        {MAKEINTRESOURCE(106), MAKEINTRESOURCE(0)},
    };
    for (const auto& [pszName, pszType] : missing) {
        SetLastError(0);
        EXPECT_EQ(FindResourceW(hInstance, pszName, pszType), nullptr);
        EXPECT_EQ(GetLastError(), ERROR_RESOURCE_NAME_NOT_FOUND);
    }
    // The address of a local variable stands for a handle that FindResourceW did not return.
    // LoadResource has to recognise that it is not an entry of the table.
    int nNotAResource = 0;
    EXPECT_EQ(LoadResource(hInstance, reinterpret_cast<HRSRC>(&nNotAResource)), nullptr);
    EXPECT_EQ(SizeofResource(hInstance, nullptr), 0u);
}

// ---------------------------------------------------------------------------
// Windows
// ---------------------------------------------------------------------------

constexpr UINT WM_TEST_TEXT = WM_USER + 101;
constexpr UINT WM_TEST_ASK = WM_USER + 1;
constexpr UINT WM_TEST_POSTED = WM_USER + 2;

// What the owner thread's window saw.
struct Seen {
    // Set by the thread that creates the window, and before it does so, since the window procedure
    // compares against it from the first message on.
    std::thread::id owner;
    // Atomic because a call on the wrong thread would set it while others read it, and because one
    // test reads it while the window thread still runs.
    std::atomic<bool> fWrongThread{false};
    std::u16string text;
    // Without a lock: the owner thread appends, and the tests read after that thread has ended or
    // on the owner thread itself.
    std::vector<UINT> messages;
    HWND hwndPeer = nullptr;  // a window of another thread to ask back
};

// The window procedure of the tests. The data pointer given to CreateHostWindow comes back here as
// the Seen of the window, so windows on different threads can share this procedure. It records the
// message before acting on it, including those it does not handle, such as WM_DESTROY.
LRESULT TestWndProc(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam) {
    Seen* pSeen = static_cast<Seen*>(port_linux::GetHostWindowData(hWnd));
    if (std::this_thread::get_id() != pSeen->owner) pSeen->fWrongThread = true;
    pSeen->messages.push_back(uMsg);
    switch (uMsg) {
        case WM_TEST_TEXT:
            pSeen->text = reinterpret_cast<LPCWSTR>(lParam);  // valid only during the call
            return 7;
        // Without a peer the answer is wParam * 10, so 4 gives 40. With one, the answer depends on
        // a nested send to the other thread, and 1 is added so that the result shows both calls
        // took place. The peer has no peer itself, which ends the chain.
        case WM_TEST_ASK:
            // Asks a window of the sending thread while that thread waits.
            return pSeen->hwndPeer ? SendMessageW(pSeen->hwndPeer, WM_TEST_ASK, wParam + 1, 0) + 1
                                   : static_cast<LRESULT>(wParam * 10);
        case WM_CLOSE:
            // Only ends the message loop; 3 comes out as m_nQuitCode. The window is destroyed by
            // its thread after the loop, so WM_DESTROY is recorded after WM_CLOSE.
            PostQuitMessage(3);
            return 0;
        default:
            return 0;
    }
}

// Runs a window on its own thread with a message loop until WM_QUIT.
class WindowThread {
  public:
    // Starts the thread and returns once its window exists, so a test can send to Hwnd() at once.
    // Creation and loop are on the same thread, because messages go to the thread that owns the
    // window.
    explicit WindowThread(HWND hwndPeer = nullptr) {
        // Set before the thread starts, so the window procedure can read it without a lock.
        m_seen.hwndPeer = hwndPeer;
        m_thread = std::thread([this] {
            m_seen.owner = std::this_thread::get_id();
            HWND hWnd = port_linux::CreateHostWindow(TestWndProc, &m_seen);
            m_hwnd.store(hWnd);
            MSG msg;
            BOOL fGot;
            // GetMessageW gives 0 for WM_QUIT and a negative value for an error; the comparison
            // with 0 ends the loop for both.
            while ((fGot = GetMessageW(&msg, nullptr, 0, 0)) > 0) {
                TranslateMessage(&msg);
                DispatchMessageW(&msg);
            }
            m_nQuitCode = static_cast<int>(msg.wParam);
            // Runs on the owner thread, after the loop. m_hwnd keeps the old value, which lets a
            // test check that the handle is no longer a window.
            port_linux::DestroyHostWindow(hWnd);
        });
        while (m_hwnd.load() == nullptr) std::this_thread::yield();
    }
    // A std::thread that is still joinable must not be destroyed, as that ends the program. A test
    // may have called Join already, hence the check.
    ~WindowThread() {
        if (m_thread.joinable()) Join();
    }
    HWND Hwnd() const { return m_hwnd.load(); }
    // The posted WM_CLOSE queues behind messages posted earlier, so those are handled before the
    // thread ends. After the join, m_seen and m_nQuitCode can be read without a lock.
    void Join() {
        PostMessageW(Hwnd(), WM_CLOSE, 0, 0);
        m_thread.join();
    }
    Seen m_seen;
    int m_nQuitCode = -1;

  private:
    // Written by the window thread and polled by the constructor, so it is the signal that the
    // window is ready.
    std::atomic<HWND> m_hwnd{nullptr};
    std::thread m_thread;
};

TEST(HostWindows, SendToAnotherThreadsWindowWaitsForItsAnswer) {
    WindowThread window;
    const HWND hWnd = window.Hwnd();
    ASSERT_TRUE(port_linux::IsHostWindow(hWnd));
    // Descriptor numbers also serve as window handles for controlling programs. A host window has
    // to lie above such small numbers to be told apart from them.
    EXPECT_GE(reinterpret_cast<uintptr_t>(hWnd), 0x10000u);
    WCHAR szText[] = u"Copying... 10%";
    EXPECT_EQ(SendMessageW(hWnd, WM_TEST_TEXT, 0, reinterpret_cast<LPARAM>(szText)), 7);
    EXPECT_EQ(SendMessageW(hWnd, WM_TEST_ASK, 4, 0), 40);
    // The post returns without waiting. Join posts WM_CLOSE after it, which fixes the order of the
    // list below.
    EXPECT_TRUE(PostMessageW(hWnd, WM_TEST_POSTED, 0, 0));
    window.Join();
    EXPECT_EQ(window.m_nQuitCode, 3);
    EXPECT_FALSE(window.m_seen.fWrongThread);
    EXPECT_EQ(window.m_seen.text, u"Copying... 10%");
    EXPECT_EQ(window.m_seen.messages,
              (std::vector<UINT>{WM_TEST_TEXT, WM_TEST_ASK, WM_TEST_POSTED, WM_CLOSE, WM_DESTROY}));
    // The window is gone: messages to it are lost.
    EXPECT_FALSE(port_linux::IsHostWindow(hWnd));
    EXPECT_EQ(SendMessageW(hWnd, WM_TEST_ASK, 4, 0), 0);
    EXPECT_FALSE(PostMessageW(hWnd, WM_TEST_POSTED, 0, 0));
}

TEST(HostWindows, ThreadsSendingToEachOtherDoNotDeadlock) {
    // This window belongs to the test thread, which has no message loop. Its procedure can run
    // only while the thread waits inside SendMessageW.
    Seen mine;
    mine.owner = std::this_thread::get_id();
    HWND hwndMine = port_linux::CreateHostWindow(TestWndProc, &mine);
    ASSERT_NE(hwndMine, nullptr);
    {
        WindowThread other(hwndMine);
        // Its procedure asks this thread's window (2 -> 3 * 10 = 30) while
        // this thread waits for the answer, and adds one.
        EXPECT_EQ(SendMessageW(other.Hwnd(), WM_TEST_ASK, 2, 0), 31);
        EXPECT_FALSE(other.m_seen.fWrongThread);
    }
    EXPECT_FALSE(mine.fWrongThread);
    // Checked before the window is destroyed, because destroying it records WM_DESTROY as well.
    EXPECT_EQ(mine.messages, std::vector<UINT>{WM_TEST_ASK});
    EXPECT_TRUE(port_linux::DestroyHostWindow(hwndMine));
}

TEST(HostWindows, OwnerThatStopsWithoutAnsweringGivesZero) {
    // Repeated because the outcome of the race varies: the message may arrive before the window
    // goes or after it. Both must end in 0.
    for (int nRound = 0; nRound < 20; ++nRound) {
        Seen seen;
        std::atomic<HWND> hwnd{nullptr};
        std::atomic<bool> fRelease{false};
        std::thread owner([&] {
            seen.owner = std::this_thread::get_id();
            hwnd.store(port_linux::CreateHostWindow(TestWndProc, &seen));
            while (!fRelease.load()) std::this_thread::yield();
            // Ends without a message loop: the window goes with the thread.
        });
        while (hwnd.load() == nullptr) std::this_thread::yield();
        // Starts as -1, so the 0 expected below must have come from SendMessageW.
        std::atomic<LRESULT> lResult{-1};
        std::thread sender([&] { lResult.store(SendMessageW(hwnd.load(), WM_TEST_ASK, 5, 0)); });
        // The owner is released without waiting for the sender, which leaves the order of the two
        // threads open.
        fRelease.store(true);
        owner.join();
        sender.join();
        EXPECT_EQ(lResult.load(), 0);
        // The owner ran no loop, so the window procedure was not called for the message, whether
        // it was queued or not.
        EXPECT_TRUE(seen.messages.empty());
    }
}

// Reads exactly cb bytes from fd; false at EOF or on error.
bool ReadExactly(int fd, void* pBuffer, size_t cb) {
    size_t cbDone = 0;
    while (cbDone < cb) {
        // A socket or pipe may deliver less than was asked for, so the loop goes on behind the
        // bytes already received. An end of the stream in the middle counts as a failure.
        ssize_t n = read(fd, static_cast<char*>(pBuffer) + cbDone, cb - cbDone);
        if (n <= 0) return false;
        cbDone += static_cast<size_t>(n);
    }
    return true;
}

// The low byte comes first, as on the wire: 0x465 becomes 65 04 00 00.
std::vector<uint8_t> Le32Bytes(uint32_t v) {
    return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
            static_cast<uint8_t>(v >> 24)};
}

// A request as the controlling program receives it.
std::vector<uint8_t> ReadRequest(int fd) {
    // A request is a header of three 32-bit little-endian numbers, the message, wParam and the
    // length of the text, followed by the text. An empty result means that the stream ended or
    // failed before the request was complete.
    std::vector<uint8_t> request(12);
    if (!ReadExactly(fd, request.data(), 12)) return {};
    const uint32_t n =
        request[8] | (request[9] << 8) | (request[10] << 16) | (static_cast<uint32_t>(request[11]) << 24);
    // The length counts UTF-16 units, so the text takes twice as many bytes; 11 units make a
    // request of 12 + 22 = 34 bytes.
    request.resize(12 + 2 * n);
    if (n && !ReadExactly(fd, request.data() + 12, 2 * n)) return {};
    return request;
}

TEST(HostWindows, ControllerProtocolOverASocketPair) {
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    // Called after the descriptors are made and before the first message, so that the new
    // descriptor is among those found.
    port_linux::RescanControllers();
    // The number of the descriptor itself is the window handle of a controlling program. The other
    // end, fds[1], plays the program.
    const HWND hwndController = reinterpret_cast<HWND>(static_cast<uintptr_t>(fds[0]));
    WCHAR szStatus[] = u"Restoring \u00e9";
    const struct {
        UINT uMsg;
        WPARAM wParam;
        LPARAM lParam;
        std::vector<uint8_t> text;  // UTF-16LE as expected on the wire
        int32_t nAnswer;
    } cases[] = {
        {0x465,
         0,
         reinterpret_cast<LPARAM>(szStatus),
         {'R', 0, 'e', 0, 's', 0, 't', 0, 'o', 0, 'r', 0, 'i', 0, 'n', 0, 'g', 0, ' ', 0, 0xE9, 0},
         1},
        {0x464, 42, 0, {}, -5},
        {0x464, 43, 12345, {}, 0},  // lParam is no text for this message
        {0x466, 0, reinterpret_cast<LPARAM>(u"\U0001F600"), {0x3D, 0xD8, 0x00, 0xDE}, 0x7FFFFFFF},
        {WM_SETTEXT, 0, 0, {}, 9},
        {0x46E, 0xFFFFFFFFu, 0, {}, INT32_MIN},
    };
    std::vector<std::vector<uint8_t>> received;
    // Takes the cases in the same order as the sender. If an answer cannot be written, the thread
    // stops, and the size check after the join reports it.
    std::thread controller([&] {
        for (const auto& c : cases) {
            received.push_back(ReadRequest(fds[1]));
            std::vector<uint8_t> answer = Le32Bytes(static_cast<uint32_t>(c.nAnswer));
            if (write(fds[1], answer.data(), answer.size()) != 4) return;
        }
    });
    std::vector<LRESULT> results;
    // Each call waits for the four bytes of its answer before the next request goes out, so
    // requests and answers alternate. The negative cases show that the answer is read as a signed
    // number.
    for (const auto& c : cases) results.push_back(SendMessageW(hwndController, c.uMsg, c.wParam, c.lParam));
    controller.join();
    // Checked before the loop, which indexes both lists.
    ASSERT_EQ(received.size(), std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(i);
        std::vector<uint8_t> expected = Le32Bytes(cases[i].uMsg);
        for (uint8_t b : Le32Bytes(static_cast<uint32_t>(cases[i].wParam))) expected.push_back(b);
        // The length goes out in units and not in bytes. The character beyond the 16-bit range in
        // the cases counts as two.
        for (uint8_t b : Le32Bytes(static_cast<uint32_t>(cases[i].text.size() / 2))) expected.push_back(b);
        expected.insert(expected.end(), cases[i].text.begin(), cases[i].text.end());
        EXPECT_EQ(received[i], expected);
        EXPECT_EQ(results[i], cases[i].nAnswer);
    }
    close(fds[0]);
    close(fds[1]);
}

// The write end of a pipe cannot carry an answer, so a send there returns 0 without waiting for
// one.
TEST(HostWindows, PipeWriteEndGetsRequestsWithoutAnswers) {
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    port_linux::RescanControllers();
    const HWND hwndPipe = reinterpret_cast<HWND>(static_cast<uintptr_t>(fds[1]));
    EXPECT_EQ(SendMessageW(hwndPipe, 0x464, 77, 0), 0);
    EXPECT_EQ(SendMessageW(hwndPipe, 0x465, 0, reinterpret_cast<LPARAM>(u"ok")), 0);
    std::vector<uint8_t> expected = {0x64, 0x04, 0, 0, 77, 0, 0, 0, 0, 0, 0,   0, 0x65, 0x04,
                                     0,    0,    0, 0, 0,  0, 2, 0, 0, 0, 'o', 0, 'k',  0};
    // Both requests are read in one piece: 12 bytes, then 12 and 4 of text. Nothing may stand
    // between them.
    std::vector<uint8_t> got(expected.size());
    ASSERT_TRUE(ReadExactly(fds[0], got.data(), got.size()));
    EXPECT_EQ(got, expected);
    close(fds[0]);
    close(fds[1]);
}

TEST(HostWindows, LostControllerGivesZeroAndTheProcessGoesOn) {
    // Run as the tool would without main's SIGPIPE setting: the default
    // action would kill the process on a write to a broken pipe.
    struct sigaction previous;
    struct sigaction dflt {};
    dflt.sa_handler = SIG_DFL;
    sigemptyset(&dflt.sa_mask);
    // The previous action is kept and put back at the end, since the setting applies to the whole
    // process.
    ASSERT_EQ(sigaction(SIGPIPE, &dflt, &previous), 0);
    WCHAR szText[] = u"status";
    const LPARAM lText = reinterpret_cast<LPARAM>(szText);

    int sock[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sock), 0);
    port_linux::RescanControllers();
    // Closed after the scan, so the descriptor was found as a controller and the loss shows only
    // when the message is written.
    close(sock[1]);  // the controller is gone
    EXPECT_EQ(SendMessageW(reinterpret_cast<HWND>(static_cast<uintptr_t>(sock[0])), 0x465, 0, lText), 0);
    close(sock[0]);

    int pipeFds[2];
    ASSERT_EQ(pipe2(pipeFds, O_CLOEXEC), 0);
    port_linux::RescanControllers();
    close(pipeFds[0]);  // nobody reads the pipe
    EXPECT_EQ(SendMessageW(reinterpret_cast<HWND>(static_cast<uintptr_t>(pipeFds[1])), 0x465, 0, lText), 0);
    EXPECT_EQ(SendMessageW(reinterpret_cast<HWND>(static_cast<uintptr_t>(pipeFds[1])), 0x464, 1, 0), 0);
    close(pipeFds[1]);
    // A signal that was merely blocked during the write would still be pending and strike later.
    // It has to be gone altogether.
    sigset_t pending;
    ASSERT_EQ(sigpending(&pending), 0);
    EXPECT_FALSE(sigismember(&pending, SIGPIPE));

    // The controller reads the request and closes without answering, or
    // answers with fewer than four bytes.
    for (size_t cbAnswer : {size_t{0}, size_t{3}}) {
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sock), 0);
        port_linux::RescanControllers();
        std::thread controller([&] {
            ReadRequest(sock[1]);
            // Three bytes that would read as 1 if the missing one were taken as 0. An incomplete
            // answer must give 0 instead.
            const uint8_t rgb[3] = {1, 0, 0};
            if (cbAnswer) {
                EXPECT_EQ(write(sock[1], rgb, cbAnswer), static_cast<ssize_t>(cbAnswer));
            }
            close(sock[1]);
        });
        // Waits until the controller closes its end, so it returns without depending on the
        // time-out.
        EXPECT_EQ(SendMessageW(reinterpret_cast<HWND>(static_cast<uintptr_t>(sock[0])), 0x464, 9, 0), 0);
        controller.join();
        close(sock[0]);
    }

    // A descriptor number that is not open at all.
    const int fdClosed = dup(0);
    // Duplicating a descriptor and closing the copy gives a number that was valid a moment ago and
    // is now free.
    ASSERT_GE(fdClosed, 0);
    close(fdClosed);
    EXPECT_EQ(SendMessageW(reinterpret_cast<HWND>(static_cast<uintptr_t>(fdClosed)), 0x465, 0, lText), 0);
    EXPECT_FALSE(PostMessageW(reinterpret_cast<HWND>(static_cast<uintptr_t>(fdClosed)), 0x465, 0, lText));
    EXPECT_EQ(SendMessageW(nullptr, 0x465, 0, lText), 0);
    ASSERT_EQ(sigaction(SIGPIPE, &previous, nullptr), 0);
}

TEST(HostWindows, SilentControllerCountsAsGoneAfterTheTimeOut) {
    // Short, so that the test does not take long. The limit holds for the process and is set to
    // 10000 at the end for the tests that follow.
    port_linux::SetControllerTimeoutMs(300);
    int sock[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sock), 0);
    // A regular file, and a descriptor made after the scan, are no controllers.
    const int fdFile = open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fdFile, 0);
    port_linux::RescanControllers();
    const HWND hwndController = reinterpret_cast<HWND>(static_cast<uintptr_t>(sock[0]));
    EXPECT_TRUE(IsWindow(hwndController));
    EXPECT_FALSE(IsWindow(reinterpret_cast<HWND>(static_cast<uintptr_t>(fdFile))));
    EXPECT_FALSE(IsWindow(reinterpret_cast<HWND>(static_cast<uintptr_t>(0))));
    EXPECT_FALSE(IsWindow(reinterpret_cast<HWND>(static_cast<uintptr_t>(2))));  // the console is none
    const DWORD dwStart = GetTickCount();
    EXPECT_EQ(SendMessageW(hwndController, 0x464, 5, 0), 0);  // read, never answered
    // The unsigned difference stays right even if the tick count wraps between the two calls.
    const DWORD dwWaited = GetTickCount() - dwStart;
    // A little below the 300 ms that were set, to allow for the coarseness of the clock. The upper
    // limit is wide, so a busy machine does not fail the test.
    EXPECT_GE(dwWaited, 250u);
    EXPECT_LT(dwWaited, 5000u);
    EXPECT_FALSE(IsWindow(hwndController));
    // Gone: the next message is not even written.
    EXPECT_EQ(SendMessageW(hwndController, 0x464, 6, 0), 0);
    uint8_t rgb[64];
    // Twelve bytes are one request without text, and its fifth byte is the low byte of wParam, 5
    // and not 6. MSG_DONTWAIT makes the second call return -1 at once when nothing is left. It
    // relies on sock[0] still being open, as a closed peer would give 0.
    EXPECT_EQ(recv(sock[1], rgb, sizeof(rgb), MSG_DONTWAIT), 12);
    EXPECT_EQ(rgb[4], 5);
    EXPECT_EQ(recv(sock[1], rgb, sizeof(rgb), MSG_DONTWAIT), -1);
    port_linux::SetControllerTimeoutMs(10000);
    close(sock[0]);
    close(sock[1]);
    close(fdFile);
}

}  // namespace
