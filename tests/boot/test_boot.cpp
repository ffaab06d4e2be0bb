// Boots disks built from the MBR template in QEMU and checks which sector the
// boot code loads, what it hands over, and what it prints when it cannot boot.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "ondisk/fat_layout.h"
#include "ondisk/le.h"
#include "tests/boot/qemu_harness.h"

namespace {

using testsupport::QemuBootOptions;
using testsupport::QemuBootResult;
using testsupport::QemuReadError;
using testsupport::TEST_PBR_EXIT_VALUE;
using testsupport::TEST_PBR_MARKER_OFFSET;

constexpr size_t SECTOR_BYTES = 512;
constexpr uint32_t DISK_SECTORS = 2048;  // 1 MiB test disk
constexpr uint32_t TEMPLATE_LBA = 32;    // start of the template's partition
constexpr uint32_t FAT32_BACKUP = 6;     // backup boot sector, sectors into the partition
constexpr size_t MBR_CODE_BYTES = 440;
constexpr uint16_t RELOCATED_TABLE = 0x0600 + MBR_PART1;  // first entry in the moved MBR

// Fields of one partition entry, from its start.
constexpr size_t PE_BOOT_FLAG = MBR_PART1_BOOT - MBR_PART1;
constexpr size_t PE_TYPE = MBR_PART1_TYPE - MBR_PART1;
constexpr size_t PE_START_LBA = MBR_PART1_LBA - MBR_PART1;
constexpr size_t PE_SECTORS = MBR_PART1_SECTORS - MBR_PART1;

constexpr uint8_t TYPE_FAT12 = 0x01;
constexpr uint8_t TYPE_FAT16 = 0x06;
constexpr uint8_t TYPE_FAT32_CHS = 0x0B;
constexpr uint8_t TYPE_FAT32_LBA = 0x0C;

const char* const MSG_INVALID_TABLE = "Invalid partition table";
const char* const MSG_LOAD_ERROR = "Error loading operating system";
const char* const MSG_MISSING_OS = "Missing operating system";

std::vector<uint8_t> ReadBinary(const char* pszPath) {
    std::ifstream in(pszPath, std::ios::binary);
    EXPECT_TRUE(in) << "cannot open " << pszPath;
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

const std::vector<uint8_t>& MbrTemplate() {
    static const std::vector<uint8_t> bytes = ReadBinary(PLXCE_MBR_TEMPLATE_BIN);
    return bytes;
}

const std::vector<uint8_t>& TestPbr() {
    static const std::vector<uint8_t> bytes = ReadBinary(PLXCE_TEST_PBR_BIN);
    return bytes;
}

// DISK_SECTORS sectors: the MBR template in sector 0, zeros elsewhere.
std::vector<uint8_t> TemplateDisk() {
    std::vector<uint8_t> disk(DISK_SECTORS * SECTOR_BYTES, 0);
    if (MbrTemplate().size() == SECTOR_BYTES) std::copy(MbrTemplate().begin(), MbrTemplate().end(), disk.begin());
    return disk;
}

// Writes the test boot sector to sector dwLba with the given hidden sectors
// and marker, and the 55 AA signature only when fSigned.
void PutBootSector(std::vector<uint8_t>& disk, uint32_t dwLba, uint32_t dwHidden, uint8_t bMarker, bool fSigned) {
    ASSERT_EQ(TestPbr().size(), SECTOR_BYTES);
    ASSERT_LE((dwLba + 1) * SECTOR_BYTES, disk.size());
    uint8_t* pSector = disk.data() + dwLba * SECTOR_BYTES;
    std::copy(TestPbr().begin(), TestPbr().end(), pSector);
    LePut32(pSector, BPB_HiddSec, dwHidden);
    pSector[TEST_PBR_MARKER_OFFSET] = bMarker;
    if (!fSigned) LePut16(pSector, BOOT_SIG_OFFSET, 0);
}

// The boot sector of a partition starting at dwLba.
void PutPbr(std::vector<uint8_t>& disk, uint32_t dwLba, uint8_t bMarker, bool fSigned = true) {
    PutBootSector(disk, dwLba, dwLba, bMarker, fSigned);
}

// The FAT32 backup boot sector of a partition starting at dwLba.
void PutBackupPbr(std::vector<uint8_t>& disk, uint32_t dwLba, uint8_t bMarker, bool fSigned = true) {
    PutBootSector(disk, dwLba + FAT32_BACKUP, dwLba, bMarker, fSigned);
}

void SetEntry(std::vector<uint8_t>& disk, int nIndex, uint8_t bFlag, uint8_t bType, uint32_t dwLba) {
    uint8_t* pEntry = disk.data() + MBR_PART1 + nIndex * MBR_PART_ENTRY_BYTES;
    LePut8(pEntry, PE_BOOT_FLAG, bFlag);
    LePut8(pEntry, PE_TYPE, bType);
    LePut32(pEntry, PE_START_LBA, dwLba);
    LePut32(pEntry, PE_SECTORS, DISK_SECTORS - dwLba);
}

// The line the test boot sector writes when the MBR hands it the entry at
// 0000:wEntrySi of the moved MBR (a copy of the disk's sector 0).
std::string ExpectedReport(const std::vector<uint8_t>& disk, uint16_t wEntrySi, uint8_t bMarker) {
    const uint8_t* pEntry = disk.data() + (wEntrySi - 0x0600);
    char szHead[96];
    snprintf(szHead, sizeof(szHead),
             "PLXCE-PBR OK DL=80 HID=%08X M=%02X DS=0000 SI=%04X ENT=", LeGet32(pEntry, PE_START_LBA), bMarker,
             wEntrySi);
    std::string str = szHead;
    for (int i = 0; i < 16; ++i) {
        char szByte[3];
        snprintf(szByte, sizeof(szByte), "%02X", pEntry[i]);
        str += szByte;
    }
    return str + "\n";
}

TEST(MbrTemplate, FixedBytesAfterTheCode) {
    const std::vector<uint8_t>& mbr = MbrTemplate();
    ASSERT_EQ(mbr.size(), SECTOR_BYTES);
    std::vector<uint8_t> expected(SECTOR_BYTES - MBR_CODE_BYTES, 0);  // bytes 440-511
    const uint8_t entry1[16] = {0x80, 0x01, 0x01, 0x00, 0x0E, 0x03, 0xE0, 0xD0,
                                0x20, 0x00, 0x00, 0x00, 0x60, 0xE8, 0x01, 0x00};
    std::copy(std::begin(entry1), std::end(entry1), expected.begin() + (MBR_PART1 - MBR_CODE_BYTES));
    expected[510 - MBR_CODE_BYTES] = 0x55;
    expected[511 - MBR_CODE_BYTES] = 0xAA;
    EXPECT_EQ(std::vector<uint8_t>(mbr.begin() + MBR_CODE_BYTES, mbr.end()), expected);

    const std::string strCode(mbr.begin(), mbr.begin() + MBR_CODE_BYTES);
    for (const char* pszMessage : {MSG_INVALID_TABLE, MSG_LOAD_ERROR, MSG_MISSING_OS}) {
        EXPECT_NE(strCode.find(std::string(pszMessage) + '\0'), std::string::npos) << pszMessage;
    }
}

// What a PBR code file contributes to a restored boot sector is bytes 0-2
// and 62-509: the test sector must work with anything in 3-61.
TEST(TestBootSector, LayoutOfABootCodeFile) {
    const std::vector<uint8_t>& pbr = TestPbr();
    ASSERT_EQ(pbr.size(), SECTOR_BYTES);
    EXPECT_EQ(pbr[0], 0xEB);  // jmp short to offset 62
    EXPECT_EQ(pbr[1], BS_CODE_START - 2);
    EXPECT_EQ(pbr[2], 0x90);
    EXPECT_EQ(std::vector<uint8_t>(pbr.begin() + BS_JUMP_BYTES, pbr.begin() + BS_CODE_START),
              std::vector<uint8_t>(BS_CODE_START - BS_JUMP_BYTES, 0));
    EXPECT_EQ(pbr[TEST_PBR_MARKER_OFFSET], 0);
    EXPECT_EQ(LeGet16(pbr.data(), BOOT_SIG_OFFSET), BOOT_SIGNATURE);
}

// A run that the timeout ends still yields the screen and the memory dumps,
// and leaves no QEMU process behind.
TEST(QemuHarness, TimeoutKeepsScreenAndDumpsAndReapsQemu) {
    std::vector<uint8_t> disk = TemplateDisk();
    SetEntry(disk, 1, PART_ACTIVE, TYPE_FAT16, 63);
    QemuBootOptions options;
    options.nTimeoutMs = 2000;
    options.strWaitForScreen = "text the boot never shows";
    options.memoryDumps = {{0xB8000, 4000}, {0xF0000, 0x10000}};
    QemuBootResult result = testsupport::BootDiskBytes(disk, options);
    const std::string strRun = testsupport::DescribeRun(result);

    EXPECT_TRUE(result.fTimedOut) << strRun;
    EXPECT_FALSE(result.fWaitMatched) << strRun;
    EXPECT_EQ(result.nExitStatus, -1) << strRun;
    EXPECT_TRUE(testsupport::ScreenContains(result, MSG_INVALID_TABLE)) << strRun;
    ASSERT_EQ(result.memoryDumps.size(), 2u) << strRun;
    ASSERT_EQ(result.memoryDumps[0].size(), 4000u) << strRun;
    EXPECT_EQ(result.memoryDumps[1].size(), 0x10000u) << strRun;
    std::string strChars;
    for (size_t i = 0; i < result.memoryDumps[0].size(); i += 2)
        strChars += static_cast<char>(result.memoryDumps[0][i]);
    EXPECT_NE(strChars.find(MSG_INVALID_TABLE), std::string::npos);

    errno = 0;
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD) << "a child process is left";
}

TEST(QemuHarness, MissingQemuIsReportedNotStarted) {
    QemuBootOptions options;
    options.strQemuBinary = "/nonexistent/qemu-system-i386";
    QemuBootResult result = testsupport::BootDiskBytes(TemplateDisk(), options);
    EXPECT_FALSE(result.fStarted);
    EXPECT_NE(result.strError, "");
    EXPECT_EQ(result.nExitStatus, -1);
}

struct BootCase {
    const char* pszName;
    void (*pfnBuild)(std::vector<uint8_t>& disk);
    std::vector<QemuReadError> readErrors;
    // Either the test boot sector runs and reports the entry at wEntrySi
    // and the marker bMarker, or (wEntrySi 0) the screen shows pszScreen.
    uint16_t wEntrySi;
    uint8_t bMarker;
    const char* pszScreen;
};

void PrintTo(const BootCase& c, std::ostream* os) { *os << c.pszName; }

class MbrBoot : public ::testing::TestWithParam<BootCase> {};

TEST_P(MbrBoot, Boots) {
    const BootCase& c = GetParam();
    std::vector<uint8_t> disk = TemplateDisk();
    c.pfnBuild(disk);
    if (HasFatalFailure()) return;

    QemuBootOptions options;
    options.nTimeoutMs = 20000;
    options.readErrors = c.readErrors;
    if (c.pszScreen) options.strWaitForScreen = c.pszScreen;
    QemuBootResult result = testsupport::BootDiskBytes(disk, options);
    const std::string strRun = testsupport::DescribeRun(result);
    ASSERT_TRUE(result.fStarted) << strRun;
    ASSERT_FALSE(result.fTimedOut) << strRun;

    if (c.wEntrySi) {
        EXPECT_EQ(result.nDebugExitValue, TEST_PBR_EXIT_VALUE) << strRun;
        EXPECT_EQ(result.strDebugcon, ExpectedReport(disk, c.wEntrySi, c.bMarker)) << strRun;
        return;
    }
    EXPECT_TRUE(result.fWaitMatched) << strRun;
    EXPECT_TRUE(testsupport::ScreenContains(result, c.pszScreen)) << strRun;
    EXPECT_EQ(result.strDebugcon, "") << "the boot sector ran\n" << strRun;
    for (const char* pszMessage : {MSG_INVALID_TABLE, MSG_LOAD_ERROR, MSG_MISSING_OS}) {
        if (std::string(pszMessage) != c.pszScreen) {
            EXPECT_FALSE(testsupport::ScreenContains(result, pszMessage)) << strRun;
        }
    }
}

const BootCase BOOT_CASES[] = {
    {"TemplateEntryBootsSectorAtLba32",
     [](std::vector<uint8_t>& d) { PutPbr(d, TEMPLATE_LBA, 0x01); },
     {},
     RELOCATED_TABLE,
     0x01,
     nullptr},
    // The inactive first entry points at a bootable sector too: only the
    // active third entry's start may be used, and SI must point at it.
    {"ActiveThirdEntryAtLba63",
     [](std::vector<uint8_t>& d) {
         SetEntry(d, 0, 0x00, PART_TYPE_FAT16_LBA, TEMPLATE_LBA);
         SetEntry(d, 2, PART_ACTIVE, TYPE_FAT16, 63);
         PutPbr(d, TEMPLATE_LBA, 0x01);
         PutPbr(d, 63, 0x03);
     },
     {},
     RELOCATED_TABLE + 2 * MBR_PART_ENTRY_BYTES,
     0x03,
     nullptr},
    {"Fat32UnsignedFirstSectorBootsBackup",
     [](std::vector<uint8_t>& d) {
         SetEntry(d, 0, PART_ACTIVE, TYPE_FAT32_LBA, TEMPLATE_LBA);
         PutPbr(d, TEMPLATE_LBA, 0x01, false);
         PutBackupPbr(d, TEMPLATE_LBA, 0x06);
     },
     {},
     RELOCATED_TABLE,
     0x06,
     nullptr},
    {"Fat32SignedFirstSectorBootsIt",
     [](std::vector<uint8_t>& d) {
         SetEntry(d, 0, PART_ACTIVE, TYPE_FAT32_LBA, TEMPLATE_LBA);
         PutPbr(d, TEMPLATE_LBA, 0x01);
         PutBackupPbr(d, TEMPLATE_LBA, 0x06);
     },
     {},
     RELOCATED_TABLE,
     0x01,
     nullptr},
    {"Fat32ChsUnreadableFirstSectorBootsBackup",
     [](std::vector<uint8_t>& d) {
         SetEntry(d, 0, PART_ACTIVE, TYPE_FAT32_CHS, TEMPLATE_LBA);
         PutPbr(d, TEMPLATE_LBA, 0x01);
         PutBackupPbr(d, TEMPLATE_LBA, 0x06);
     },
     {{TEMPLATE_LBA, false}},
     RELOCATED_TABLE,
     0x06,
     nullptr},
    {"OneFailedReadIsRetried",
     [](std::vector<uint8_t>& d) { PutPbr(d, TEMPLATE_LBA, 0x01); },
     {{TEMPLATE_LBA, true}},
     RELOCATED_TABLE,
     0x01,
     nullptr},
    // The backup sector is only for FAT32 types.
    {"Fat16UnsignedFirstSectorIsMissingOs",
     [](std::vector<uint8_t>& d) {
         PutPbr(d, TEMPLATE_LBA, 0x01, false);
         PutBackupPbr(d, TEMPLATE_LBA, 0x06);
     },
     {},
     0,
     0,
     MSG_MISSING_OS},
    {"Fat32BothCopiesUnsignedIsMissingOs",
     [](std::vector<uint8_t>& d) {
         SetEntry(d, 0, PART_ACTIVE, TYPE_FAT32_LBA, TEMPLATE_LBA);
         PutPbr(d, TEMPLATE_LBA, 0x01, false);
         PutBackupPbr(d, TEMPLATE_LBA, 0x06, false);
     },
     {},
     0,
     0,
     MSG_MISSING_OS},
    {"TwoActiveEntriesAreInvalid",
     [](std::vector<uint8_t>& d) {
         SetEntry(d, 1, PART_ACTIVE, TYPE_FAT16, 63);
         PutPbr(d, TEMPLATE_LBA, 0x01);
         PutPbr(d, 63, 0x02);
     },
     {},
     0,
     0,
     MSG_INVALID_TABLE},
    {"BootFlag01InLastEntryIsInvalid",
     [](std::vector<uint8_t>& d) {
         SetEntry(d, 3, 0x01, TYPE_FAT12, 63);
         PutPbr(d, TEMPLATE_LBA, 0x01);
     },
     {},
     0,
     0,
     MSG_INVALID_TABLE},
    {"StartBeyondTheDiskIsALoadError",
     [](std::vector<uint8_t>& d) { SetEntry(d, 0, PART_ACTIVE, PART_TYPE_FAT16_LBA, 100000); },
     {},
     0,
     0,
     MSG_LOAD_ERROR},
    // No active entry: INT 18h hands back to the BIOS, which tries its next devices.
    {"NoActiveEntryReturnsToTheBios",
     [](std::vector<uint8_t>& d) {
         SetEntry(d, 0, 0x00, PART_TYPE_FAT16_LBA, TEMPLATE_LBA);
         PutPbr(d, TEMPLATE_LBA, 0x01);
     },
     {},
     0,
     0,
     "No bootable device"},
};

INSTANTIATE_TEST_SUITE_P(Disks, MbrBoot, ::testing::ValuesIn(BOOT_CASES),
                         [](const ::testing::TestParamInfo<BootCase>& info) { return info.param.pszName; });

}  // namespace
