// The device fault matrix: a read and a write fault injected at every N-th
// device request of a restore and of a flat write, N from 1 to one past the
// last request. A failed write never ends in success; every failure says
// what failed.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "port_linux/test_controls.h"
#include "restore/flat_write.h"
#include "tests/support/compact_image.h"
#include "tests/support/fat_tools.h"
#include "tests/support/restore_fixture.h"
#include "tests/support/tempdir.h"
#include "workstation/text.h"

using namespace testsupport;

namespace {

constexpr uint64_t kTargetSectors = 34 * 1008;  // 34 cylinders of 16 x 63
constexpr int kDirectories = 4;                 // the root, A, A/B and C

class FaultMatrix : public Restore {
  protected:
    // A fresh target with one fault; returns its path.
    std::string FaultyTarget(const port_linux::DeviceFaults& faults, uint64_t qwSectors = kTargetSectors) {
        std::string strTarget = Target(qwSectors, 16, 63);
        port_linux::SetDeviceFaults(1, faults);
        return strTarget;
    }
    int RunFlat(const std::string& strImage, std::string* pStrOut) {
        std::u16string path = ws::Utf8ToUtf16(strImage);
        ::testing::internal::CaptureStdout();
        int nResult = WriteFlatImage(nullptr, path.c_str(), 1);
        fflush(stdout);
        *pStrOut = ::testing::internal::GetCapturedStdout();
        return nResult;
    }
};

// The failure of one request, as the restore must report it.
struct Expected {
    int nResult;
    std::vector<const char*> texts;  // in this order on standard output
};

TEST_F(FaultMatrix, Restore) {
    const std::vector<TreeItem> tree = {{"README.TXT", false, "fault matrix\r\n"},
                                        {"A/B/DEEP.BIN", false, Pattern(20000, 1)},
                                        {"C/FILE.TXT", false, Pattern(3000, 2)},
                                        {"BIG.BIN", false, Pattern(100000, 3)}};
    const std::string strImage = m_dir.File("image.plx");
    const CompactImageLayout layout = BuildCompactImage(strImage, tree, Options(4));
    ASSERT_GT(layout.qwFileBytes, 0u);
    const uint64_t qwCopySectors = (layout.qwFileBytes - layout.qwRootOffset) / 512;
    const uint32_t dwChunks = static_cast<uint32_t>((qwCopySectors + 15) / 16);

    // A clean run: sector 0 read by the device's open and one read per
    // directory; sector 0 cleared, the boot record, the chunks of the copy,
    // one write per directory, the two FATs and, last, the MBR.
    std::string strTarget = FaultyTarget({});
    std::string strOut;
    ASSERT_EQ(RunRestore(strImage, &strOut), 0) << strOut;
    Judge(strTarget, tree);
    const uint32_t dwReads = port_linux::DeviceReadRequests(1), dwWrites = port_linux::DeviceWriteRequests(1);
    ASSERT_EQ(dwReads, 1u + kDirectories);
    ASSERT_EQ(dwWrites, 2u + dwChunks + kDirectories + 2u + 1u);

    auto expectedWrite = [&](uint32_t n) -> Expected {
        if (n == 1) return {-1, {"***ERROR*** Couldn't write MBR to disk.\n"}};
        if (n == 2) return {-1, {"***ERROR*** Couldn't write PBR to target disk.\n"}};
        if (n <= 2 + dwChunks) return {-1, {"***ERROR*** error while writing data to target disk....\n"}};
        if (n <= 2 + dwChunks + kDirectories) {
            return {-1, {"***ERROR*** WriteSectors(", "***ERROR*** error while updating FATs and directories....\n"}};
        }
        if (n < dwWrites) return {-1, {"***ERROR*** While writing fixed up FAT"}};
        if (n == dwWrites) return {-1, {"***ERROR*** Couldn't write MBR to disk.\n"}};
        return {0, {"Completed successfully! ("}};
    };
    auto expectedRead = [&](uint32_t n) -> Expected {
        // The device's own read of sector 0 falls back to the driver's
        // geometry: not a failure.
        if (n == 1 || n > dwReads) return {0, {"Completed successfully! ("}};
        return {-1, {"***ERROR*** ReadSectors(", "***ERROR*** error while updating FATs and directories....\n"}};
    };
    for (bool fWrite : {true, false}) {
        const uint32_t dwLast = fWrite ? dwWrites : dwReads;
        for (uint32_t n = 1; n <= dwLast + 1; ++n) {
            SCOPED_TRACE(std::string(fWrite ? "write" : "read") + " request " + std::to_string(n));
            port_linux::DeviceFaults faults;
            (fWrite ? faults.dwFailWriteNth : faults.dwFailReadNth) = n;
            strTarget = FaultyTarget(faults);
            const Expected expected = fWrite ? expectedWrite(n) : expectedRead(n);
            EXPECT_EQ(RunRestore(strImage, &strOut), expected.nResult) << strOut;
            size_t pos = 0;
            for (const char* pszText : expected.texts) {
                pos = strOut.find(pszText, pos);
                ASSERT_NE(pos, std::string::npos) << pszText << " in " << strOut;
            }
            if (expected.nResult != 0) {
                EXPECT_EQ(strOut.find("Completed successfully"), std::string::npos);
                // An unfinished disk carries no partition table.
                const std::vector<uint8_t> mbr = ReadFileRange(strTarget, 0, 512);
                EXPECT_FALSE(mbr[510] == 0x55 && mbr[511] == 0xAA);
            } else {
                Judge(strTarget, tree);
            }
        }
    }
}

TEST_F(FaultMatrix, FlatWrite) {
    // 1,000 sectors: 31 chunks of 32 and one of 8.
    std::vector<uint8_t> image(1000 * 512);
    for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(i * 7 + i / 512);
    WriteFileBytes(m_dir.File("flat.img"), image);
    // 32 chunks, then sector 0 again, last.
    const uint32_t dwChunks = 32;
    const uint32_t dwWrites = dwChunks + 1;
    for (bool fWrite : {true, false}) {
        for (uint32_t n = 1; n <= (fWrite ? dwWrites : 1) + 1; ++n) {
            SCOPED_TRACE(std::string(fWrite ? "write" : "read") + " request " + std::to_string(n));
            port_linux::DeviceFaults faults;
            (fWrite ? faults.dwFailWriteNth : faults.dwFailReadNth) = n;
            const std::string strTarget = FaultyTarget(faults, 2 * 1008);
            std::string strOut;
            const int nResult = RunFlat(m_dir.File("flat.img"), &strOut);
            // Only writes can fail the flat write: its one read is the
            // device's own read of sector 0.
            if (fWrite && n <= dwWrites) {
                EXPECT_EQ(nResult, FLAT_ERR_TRANSFER);
                EXPECT_NE(strOut.find("***ERROR*** Error writing to the disk device!\n"), std::string::npos) << strOut;
                EXPECT_EQ(strOut.find("Operation completed successfully"), std::string::npos);
                // The chunks before the failed one are on the disk, nothing
                // after; sector 0 is still cleared.
                const std::vector<uint8_t> target = ReadFileBytes(strTarget);
                const size_t cbWritten = std::min<size_t>((n - 1) * 32 * 512, image.size());
                EXPECT_TRUE(std::all_of(target.begin(), target.begin() + 512, [](uint8_t b) { return b == 0; }));
                if (cbWritten > 512) {
                    EXPECT_TRUE(std::equal(image.begin() + 512, image.begin() + cbWritten, target.begin() + 512));
                }
                EXPECT_TRUE(std::all_of(target.begin() + std::max<size_t>(cbWritten, 512), target.end(),
                                        [](uint8_t b) { return b == 0; }));
            } else {
                EXPECT_EQ(nResult, FLAT_OK) << strOut;
                EXPECT_NE(strOut.find("Operation completed successfully in "), std::string::npos);
                EXPECT_EQ(ReadFileRange(strTarget, 0, image.size()), image);
            }
        }
    }
}

// A flush fault at every flush of a restore and of a flat write: a failed
// flush is a failed write, with the write's text and code; never a success,
// and sector 0 never carries a partition table when the run failed.
TEST_F(FaultMatrix, FlushesOfTheRestoreAndTheFlatWrite) {
    const std::vector<TreeItem> tree = {{"README.TXT", false, "flush matrix\r\n"},
                                        {"A/B.BIN", false, Pattern(9000, 4)}};
    const std::string strImage = m_dir.File("image.plx");
    ASSERT_GT(BuildCompactImage(strImage, tree, Options(4)).qwFileBytes, 0u);
    // The restore: sector 0 cleared, everything else, the MBR.
    const std::vector<const char*> restoreTexts = {"***ERROR*** Couldn't write MBR to disk.\n",
                                                   "***ERROR*** While writing fixed up FAT",
                                                   "***ERROR*** Couldn't write MBR to disk.\n"};
    for (uint32_t n = 1; n <= restoreTexts.size() + 1; ++n) {
        SCOPED_TRACE("restore flush " + std::to_string(n));
        port_linux::DeviceFaults faults;
        faults.dwFailFlushNth = n;
        const std::string strTarget = FaultyTarget(faults);
        std::string strOut;
        const int nResult = RunRestore(strImage, &strOut);
        if (n > restoreTexts.size()) {
            EXPECT_EQ(nResult, 0) << strOut;
            Judge(strTarget, tree);
            continue;
        }
        EXPECT_EQ(nResult, -1);
        EXPECT_NE(strOut.find(restoreTexts[n - 1]), std::string::npos) << strOut;
        EXPECT_EQ(strOut.find("Completed successfully"), std::string::npos);
        // Before the MBR's own flush the disk carries no partition table.
        const std::vector<uint8_t> mbr = ReadFileRange(strTarget, 0, 512);
        if (n < restoreTexts.size()) {
            EXPECT_FALSE(mbr[510] == 0x55 && mbr[511] == 0xAA);
        }
    }
    ASSERT_EQ(port_linux::DeviceFlushRequests(1), restoreTexts.size());

    // The flat write: the first chunk, everything else, sector 0.
    std::vector<uint8_t> image(100 * 512);
    for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(i * 3 + i / 512);
    // A partition table in sector 0 (one partition that fits the disk).
    std::fill(image.begin() + 446, image.begin() + 510, 0);
    image[446 + 4] = 0x0E;
    image[446 + 8] = 1;
    image[446 + 12] = 50;
    image[510] = 0x55;
    image[511] = 0xAA;
    WriteFileBytes(m_dir.File("flat.img"), image);
    for (uint32_t n = 1; n <= 4; ++n) {
        SCOPED_TRACE("flat write flush " + std::to_string(n));
        port_linux::DeviceFaults faults;
        faults.dwFailFlushNth = n;
        const std::string strTarget = FaultyTarget(faults, 2 * 1008);
        std::string strOut;
        const int nResult = RunFlat(m_dir.File("flat.img"), &strOut);
        if (n == 4) {
            EXPECT_EQ(nResult, FLAT_OK) << strOut;
            EXPECT_EQ(ReadFileRange(strTarget, 0, image.size()), image);
            continue;
        }
        EXPECT_EQ(nResult, FLAT_ERR_TRANSFER);
        EXPECT_NE(strOut.find("***ERROR*** Error writing to the disk device!\n"), std::string::npos) << strOut;
        EXPECT_EQ(strOut.find("Operation completed successfully"), std::string::npos);
        const std::vector<uint8_t> sector0 = ReadFileRange(strTarget, 0, 512);
        if (n < 3) {
            EXPECT_FALSE(sector0[510] == 0x55 && sector0[511] == 0xAA);
        }
    }
}

}  // namespace
