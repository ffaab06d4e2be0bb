// The host's physical-memory mapping: reservations and the BIOS window from
// PLXCE_BIOS or /dev/mem.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/ce.h"
#include "tests/support/tempdir.h"
#include "port_linux/test_controls.h"

namespace {

constexpr DWORD kWindowBytes = 0x10000;
void* const kBiosSource = reinterpret_cast<void*>(static_cast<uintptr_t>(0xF00));  // 0xF0000 / 256
constexpr DWORD kPhysRead = PAGE_PHYSICAL | PAGE_NOCACHE | PAGE_READONLY;

// Distinct bytes per position, so that an offset mistake shows.
std::vector<uint8_t> Pattern(size_t cb, uint8_t bSeed) {
    std::vector<uint8_t> bytes(cb);
    for (size_t i = 0; i < cb; ++i) bytes[i] = static_cast<uint8_t>((i * 7 + (i >> 8) + bSeed) & 0xFF);
    return bytes;
}

class HostMemory : public ::testing::Test {
  protected:
    void TearDown() override { unsetenv("PLXCE_BIOS"); }

    // Points PLXCE_BIOS at a file holding bytes.
    void UseBiosFile(const std::vector<uint8_t>& bytes) {
        std::string strPath = m_temp.File("bios.bin");
        testsupport::WriteFileBytes(strPath, bytes);
        setenv("PLXCE_BIOS", strPath.c_str(), 1);
    }

    // Reserves and maps the BIOS window; nullptr (with the error in
    // m_dwError) when the mapping fails.
    const uint8_t* MapWindow() {
        void* p = VirtualAlloc(nullptr, kWindowBytes, MEM_RESERVE, PAGE_READONLY);
        EXPECT_NE(p, nullptr);
        if (p == nullptr) return nullptr;
        SetLastError(ERROR_SUCCESS);
        if (!VirtualCopy(p, kBiosSource, kWindowBytes, kPhysRead)) {
            m_dwError = GetLastError();
            return nullptr;
        }
        return static_cast<const uint8_t*>(p);
    }

    testsupport::TempDir m_temp;
    DWORD m_dwError = ERROR_SUCCESS;
};

TEST_F(HostMemory, FileOfAnyLengthGivesExactly64KiB) {
    struct Case {
        size_t cbFile;
    } cases[] = {{0}, {100}, {kWindowBytes}, {kWindowBytes + 4096}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cbFile);
        std::vector<uint8_t> file = Pattern(c.cbFile, 0x5A);
        UseBiosFile(file);
        const uint8_t* pWindow = MapWindow();
        ASSERT_NE(pWindow, nullptr) << m_dwError;
        std::vector<uint8_t> expected(kWindowBytes, 0);
        std::copy_n(file.begin(), std::min<size_t>(c.cbFile, kWindowBytes), expected.begin());
        EXPECT_EQ(0, memcmp(pWindow, expected.data(), kWindowBytes));
    }
}

TEST_F(HostMemory, SourceWithinTheWindowStartsAtItsOffset) {
    UseBiosFile(Pattern(kWindowBytes, 1));
    void* p = VirtualAlloc(nullptr, 0x2000, MEM_RESERVE, PAGE_READONLY);
    ASSERT_NE(p, nullptr);
    // Physical 0xFE000 is file offset 0xE000.
    ASSERT_TRUE(VirtualCopy(p, reinterpret_cast<void*>(static_cast<uintptr_t>(0xFE0)), 0x2000, kPhysRead));
    EXPECT_EQ(0, memcmp(p, Pattern(kWindowBytes, 1).data() + 0xE000, 0x2000));
}

// The window is read-only, and a read one byte past either end faults: the
// bounds tests of the SMBIOS walk rely on that.
TEST_F(HostMemory, WindowIsReadOnlyAndGuarded) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    UseBiosFile(Pattern(kWindowBytes, 3));
    const uint8_t* pWindow = MapWindow();
    ASSERT_NE(pWindow, nullptr);
    // Each child runs the test again up to its statement, with a folder of
    // its own: it removes that before it faults (the window is mapped).
    volatile uint8_t* pWritable = const_cast<uint8_t*>(pWindow);
    EXPECT_DEATH(
        {
            m_temp.Remove();
            pWritable[100] = 1;
        },
        "");
    const volatile uint8_t* pRead = pWindow;
    EXPECT_DEATH((m_temp.Remove(), (void)pRead[kWindowBytes]), "");
    EXPECT_DEATH((m_temp.Remove(), (void)pRead[-1]), "");
    EXPECT_EQ(pWindow[kWindowBytes - 1], Pattern(kWindowBytes, 3)[kWindowBytes - 1]);
}

TEST_F(HostMemory, InvalidArgumentsAreRefused) {
    UseBiosFile(Pattern(kWindowBytes, 0));
    uint8_t* pReserved = static_cast<uint8_t*>(VirtualAlloc(nullptr, kWindowBytes, MEM_RESERVE, PAGE_READONLY));
    uint8_t* pSmall = static_cast<uint8_t*>(VirtualAlloc(nullptr, 0x8000, MEM_RESERVE, PAGE_READONLY));
    ASSERT_NE(pReserved, nullptr);
    ASSERT_NE(pSmall, nullptr);
    alignas(4096) static uint8_t abyNotReserved[kWindowBytes];
    struct Case {
        const char* pszWhat;
        void* pDest;
        uintptr_t uSource;
        DWORD dwSize;
        DWORD flProtect;
    } cases[] = {
        {"destination not reserved", abyNotReserved, 0xF00, kWindowBytes, kPhysRead},
        {"reservation too small", pSmall, 0xF00, kWindowBytes, kPhysRead},
        {"runs past the reservation", pReserved + 0x1000, 0xF00, kWindowBytes, kPhysRead},
        {"destination not page-aligned", pReserved + 16, 0xF00, 0x1000, kPhysRead},
        {"source not physical", pReserved, 0xF00, kWindowBytes, PAGE_NOCACHE | PAGE_READONLY},
        {"writable physical mapping", pReserved, 0xF00, kWindowBytes, PAGE_PHYSICAL | PAGE_READWRITE},
        {"below the BIOS window", pReserved, 0xE00, kWindowBytes, kPhysRead},
        {"runs past the BIOS window", pReserved, 0xF80, kWindowBytes, kPhysRead},
        {"source address overflows", pReserved, ~static_cast<uintptr_t>(0), 0x1000, kPhysRead},
        {"size 0", pReserved, 0xF00, 0, kPhysRead},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pszWhat);
        SetLastError(ERROR_SUCCESS);
        EXPECT_FALSE(VirtualCopy(c.pDest, reinterpret_cast<void*>(c.uSource), c.dwSize, c.flProtect));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    }
    // The refusals left the reservation usable.
    EXPECT_TRUE(VirtualCopy(pReserved, kBiosSource, kWindowBytes, kPhysRead));

    struct AllocCase {
        const char* pszWhat;
        void* pAddress;
        DWORD dwSize;
        DWORD flType;
        DWORD flProtect;
    } allocCases[] = {
        {"size 0", nullptr, 0, MEM_RESERVE, PAGE_READONLY},
        {"commit", nullptr, 0x1000, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE},
        {"fixed address", pReserved, 0x1000, MEM_RESERVE, PAGE_READONLY},
        {"unknown protection", nullptr, 0x1000, MEM_RESERVE, PAGE_PHYSICAL},
    };
    for (const AllocCase& c : allocCases) {
        SCOPED_TRACE(c.pszWhat);
        SetLastError(ERROR_SUCCESS);
        EXPECT_EQ(VirtualAlloc(c.pAddress, c.dwSize, c.flType, c.flProtect), nullptr);
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    }
}

TEST_F(HostMemory, UnusableBiosFileFailsWithoutFallingBack) {
    struct Case {
        const char* pszWhat;
        std::string strPath;
        DWORD dwError;
    } cases[] = {
        {"missing file", m_temp.File("none.bin"), ERROR_FILE_NOT_FOUND},
        {"directory", m_temp.Path(), ERROR_ACCESS_DENIED},
        {"character device", "/dev/zero", ERROR_ACCESS_DENIED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pszWhat);
        setenv("PLXCE_BIOS", c.strPath.c_str(), 1);
        EXPECT_EQ(MapWindow(), nullptr);
        EXPECT_EQ(m_dwError, c.dwError);
    }
}

// Without PLXCE_BIOS (unset or empty) the window comes from /dev/mem, and
// mapping fails with an access error where that cannot be read.
// The fuzz targets map a window per input and release them all afterwards:
// the memory goes back to the system, and the released range no longer
// counts as a reservation.
TEST_F(HostMemory, ReleasedReservationsAreUnmapped) {
    UseBiosFile(Pattern(kWindowBytes, 9));
    const uint8_t* pFirst = MapWindow();
    const uint8_t* pSecond = MapWindow();
    ASSERT_NE(pFirst, nullptr);
    ASSERT_NE(pSecond, nullptr);
    port_linux::ReleaseReservations();
    const long cbPage = sysconf(_SC_PAGESIZE);
    for (const uint8_t* p : {pFirst, pSecond}) {
        void* pPage = const_cast<uint8_t*>(p);
        // msync refuses a range that is not mapped.
        EXPECT_EQ(msync(pPage, static_cast<size_t>(cbPage), MS_ASYNC), -1);
        EXPECT_EQ(errno, ENOMEM);
        EXPECT_FALSE(VirtualCopy(pPage, kBiosSource, kWindowBytes, kPhysRead));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    }
    const uint8_t* pAgain = MapWindow();
    ASSERT_NE(pAgain, nullptr);
    EXPECT_EQ(pAgain[0], Pattern(kWindowBytes, 9)[0]);
}

TEST_F(HostMemory, WithoutBiosFileReadsDevMem) {
    std::vector<uint8_t> devMem(kWindowBytes);
    bool fDevMem = false;
    int fd = open("/dev/mem", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        fDevMem = pread(fd, devMem.data(), kWindowBytes, 0xF0000) == static_cast<ssize_t>(kWindowBytes);
        close(fd);
    }
    for (bool fEmpty : {false, true}) {
        SCOPED_TRACE(fEmpty ? "PLXCE_BIOS empty" : "PLXCE_BIOS unset");
        if (fEmpty) {
            setenv("PLXCE_BIOS", "", 1);
        } else {
            unsetenv("PLXCE_BIOS");
        }
        const uint8_t* pWindow = MapWindow();
        if (fDevMem) {
            ASSERT_NE(pWindow, nullptr) << m_dwError;
            // The BIOS area is ROM or shadowed ROM: the same bytes both times.
            EXPECT_EQ(0, memcmp(pWindow, devMem.data(), kWindowBytes));
        } else {
            EXPECT_EQ(pWindow, nullptr);
            EXPECT_EQ(m_dwError, ERROR_ACCESS_DENIED);
        }
    }
}

}  // namespace
