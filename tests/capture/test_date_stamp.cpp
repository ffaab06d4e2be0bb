// The capture date stamp, written into a copy-on-write overlay of a unit
// disk made by mkfs.fat and mtools: the disk itself stays byte for byte as
// it was, and the disk as the overlay shows it is judged by mtools (mtype,
// mattrib) and fsck.fat.
#include "capture/date_stamp.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fat/sector_overlay.h"
#include "tests/support/fat_tools.h"
#include "tests/support/file_volume.h"
#include "tests/support/tempdir.h"

using namespace testsupport;

namespace {

// Another key stands on either side of ModDate, so comparing the whole text also shows a stamp
// that shifts or overruns its neighbours.
const char szIni[] = "[Image]\r\nVersion=1\r\nModDate=01/02/2003 04:05\r\nPLXBIOS=K21Q3\r\n";

// Fixture for the tests below. MakeDisk has to run first: Volume() and Overlaid() use the volume,
// the snapshot and the overlay it sets up.
class DateStamp : public ::testing::Test {
  protected:
    // A unit disk holding the tree (IMAGE.INI read-only when asked), opened
    // read-only with an overlay.
    void MakeDisk(std::vector<TreeItem> tree, bool fReadOnlyIni = false) {
        m_disk.qwTotalSectors = 63 + 32000u;
        m_disk.bSectorsPerCluster = 4;
        m_disk.tree = std::move(tree);
        m_strDisk = m_dir.File("disk.img");
        // The ASSERT macros return from the function they stand in, which is why this helper
        // returns void.
        ASSERT_TRUE(MakeUnitDisk(m_strDisk, m_disk));
        if (fReadOnlyIni) {
            RunMtools({"mattrib", "-i", MtoolsImage(m_strDisk, UnitDiskVolumeOffset(m_disk)), "+r", "::/IMAGE.INI"});
        }
        // Taken after mattrib, the last step meant to change the disk; an earlier snapshot would
        // make the later comparisons fail for a read-only IMAGE.INI.
        m_before = ReadFileBytes(m_strDisk);
        m_pVolume = std::make_unique<FileVolume>(m_strDisk);
        ASSERT_EQ(m_pVolume->Open(), 0);
        // Tests call MakeDisk in a loop on the same overlay. The cUsed they expect for each case
        // (4 or 0) holds only if reserving starts the count afresh.
        ASSERT_TRUE(OverlayReserve(&m_overlay, 64));
        InstallOverlay(&m_pVolume->volume, &m_overlay);
        // One cluster of work space for ReadModDate and WriteModDate; its size is known only once
        // the volume is open.
        m_cluster.assign(m_pVolume->volume.dwBytesPerCluster, 0);
    }
    FatVolume* Volume() { return &m_pVolume->volume; }
    // The disk as the overlay shows it, written out for the peers to judge.
    std::string Overlaid() {
        // Starts from the snapshot and lays the overlay's sectors over it from sector 0 on. The
        // result goes to a file of its own, so disk.img can still be compared afterwards.
        std::vector<uint8_t> bytes = m_before;
        ApplyOverlay(m_overlay, 0, static_cast<uint32_t>(bytes.size() / 512), bytes.data());
        const std::string strPath = m_dir.File("overlaid.img");
        WriteFileBytes(strPath, bytes);
        return MtoolsImage(strPath, UnitDiskVolumeOffset(m_disk));
    }
    // Overlaid() is called for the file it writes; its return value is in the form mtools wants,
    // while fsck gets the path, offset and size.
    std::string OverlaidFsck() {
        (void)Overlaid();
        return FsckProblems(
            FsckVolume(m_dir.File("overlaid.img"), UnitDiskVolumeOffset(m_disk), UnitDiskVolumeBytes(m_disk)));
    }

    // Declared first and so destroyed last, after the volume opened on a file inside it.
    TempDir m_dir;
    UnitDiskRecipe m_disk;
    std::string m_strDisk;
    std::vector<uint8_t> m_before;
    std::unique_ptr<FileVolume> m_pVolume;
    SectorOverlay m_overlay;
    std::vector<uint8_t> m_cluster;
};

// The second pass shows that the read-only attribute neither stops the stamp nor gets lost by it.
TEST_F(DateStamp, TheOverlayCarriesTheStampAndTheDiskStaysAsItWas) {
    for (bool fReadOnly : {false, true}) {
        SCOPED_TRACE(fReadOnly ? "read-only IMAGE.INI" : "IMAGE.INI");
        MakeDisk({{"IMAGE.INI", false, szIni}, {"OTHER.TXT", false, "other"}}, fReadOnly);
        SYSTEMTIME old{};
        ASSERT_TRUE(ReadModDate(Volume(), &old, m_cluster.data()));
        EXPECT_EQ(old.wMonth, 1);
        EXPECT_EQ(old.wDay, 2);
        EXPECT_EQ(old.wYear, 2003);
        EXPECT_EQ(old.wHour, 4);
        EXPECT_EQ(old.wMinute, 5);
        EXPECT_EQ(old.wSecond, 0);

        // The third field is the day of the week, left at 0: this is 5 March 2006, 14:07, written
        // month first as 03/05/2006 14:07.
        const SYSTEMTIME now{2006, 3, 0, 5, 14, 7, 0, 0};
        ASSERT_EQ(WriteModDate(Volume(), now, m_cluster.data()), MODDATE_STAMPED);
        EXPECT_EQ(ReadFileBytes(m_strDisk), m_before) << "the disk is never written";
        std::string strStamped = szIni;
        strStamped.replace(strStamped.find("01/02/2003 04:05"), 16, "03/05/2006 14:07");
        EXPECT_EQ(RunMtools({"mtype", "-i", Overlaid(), "::/IMAGE.INI"}).strStdout, strStamped);
        EXPECT_EQ(OverlaidFsck(), "");
        const std::string strAttributes = RunMtools({"mattrib", "-i", Overlaid(), "::/IMAGE.INI"}).strStdout;
        // The name IMAGE.INI has no R of its own, so an R in the listing stands for the read-only
        // flag.
        EXPECT_EQ(strAttributes.find('R') != std::string::npos, fReadOnly) << strAttributes;
        SYSTEMTIME stamped{};
        ASSERT_TRUE(ReadModDate(Volume(), &stamped, m_cluster.data())) << "the volume reads the overlay";
        EXPECT_EQ(stamped.wYear, 2006);
    }
}

TEST_F(DateStamp, OnlyAValueOfTheRightShapeIsStamped) {
    // 300 semicolons and a line end put the key at offset 302.
    const std::string strLate = std::string(300, ';') + "\r\nModDate=01/02/2003 04:05\r\n";  // key past byte 256
    // Only AnyCase is stamped. FirstLine has no line break before its key. In ValueCutAtByte256
    // the value starts at 240 + 1 + 8 = 249, so just 7 of its 16 characters lie before byte 256.
    // ValueAtTheFileEnd is one character short.
    const struct {
        const char* pszName;
        std::string strText;
        bool fStamped;
    } cases[] = {
        {"AnyCase", "x\nmoddate=12/31/2005 23:59\n", true},
        {"FirstLine", "ModDate=12/31/2005 23:59\r\n", false},
        {"PastByte256", strLate, false},
        {"ValueCutAtByte256", std::string(240, ';') + "\nModDate=12/31/2005 23:59\n", false},
        {"ValueAtTheFileEnd", "x\nModDate=12/31/2005 23:5", false},
        {"ShortValue", "x\nModDate=1/2/2003 4:05\r\n", false},
        {"Letters", "x\nModDate=ab/cd/efgh ij:kl\r\n", false},
        {"NoKey", "x\nDate=12/31/2005 23:59\r\n", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pszName);
        MakeDisk({{"IMAGE.INI", false, c.strText}});
        SYSTEMTIME record{};
        EXPECT_EQ(ReadModDate(Volume(), &record, m_cluster.data()), c.fStamped);
        if (c.fStamped) {
            EXPECT_EQ(record.wMonth, 12);
            EXPECT_EQ(record.wDay, 31);
            EXPECT_EQ(record.wYear, 2005);
            EXPECT_EQ(record.wHour, 23);
            EXPECT_EQ(record.wMinute, 59);
        }
        EXPECT_EQ(WriteModDate(Volume(), SYSTEMTIME{2007, 8, 0, 9, 10, 11, 0, 0}, m_cluster.data()),
                  c.fStamped ? MODDATE_STAMPED : MODDATE_ABSENT);
        // The overlay takes the whole cluster of 4 sectors although only 16 bytes change; a
        // refused value must leave it empty.
        EXPECT_EQ(m_overlay.cUsed, c.fStamped ? m_disk.bSectorsPerCluster : 0u);
        // A record that does not make 16 characters is never written.
        const uint32_t cUsed = m_overlay.cUsed;
        // The five-digit year would give 01/01/12345 00:00, which is 17 characters. In AnyCase the
        // key is there, so the length alone is the reason for refusal.
        EXPECT_EQ(WriteModDate(Volume(), SYSTEMTIME{12345, 1, 0, 1, 0, 0, 0, 0}, m_cluster.data()), MODDATE_ABSENT);
        EXPECT_EQ(m_overlay.cUsed, cUsed);
        EXPECT_EQ(ReadFileBytes(m_strDisk), m_before);
    }
}

// Three ways to have no record: no such file, an empty file, and a folder of that name. Each is
// reported as absent, not as an error.
TEST_F(DateStamp, WithoutImageIniNothingIsWritten) {
    for (const std::vector<TreeItem>& tree : std::vector<std::vector<TreeItem>>{
             {{"OTHER.TXT", false, "x"}}, {{"IMAGE.INI", false, ""}}, {{"IMAGE.INI/inside.txt", false, "a folder"}}}) {
        MakeDisk(tree);
        SYSTEMTIME record{};
        EXPECT_FALSE(ReadModDate(Volume(), &record, m_cluster.data()));
        EXPECT_EQ(WriteModDate(Volume(), SYSTEMTIME{2007, 8, 0, 9, 10, 11, 0, 0}, m_cluster.data()), MODDATE_ABSENT);
        EXPECT_EQ(m_overlay.cUsed, 0u);
    }
}

// This text is stamped in the first test, so the results here come from the failed read and the
// small overlay alone.
TEST_F(DateStamp, AFailedReadOrAFullOverlayIsAFailure) {
    MakeDisk({{"IMAGE.INI", false, szIni}});
    m_pVolume->nFailRead = 1;
    EXPECT_EQ(WriteModDate(Volume(), SYSTEMTIME{2007, 8, 0, 9, 10, 11, 0, 0}, m_cluster.data()), IO_ERROR);
    // The volume was given the address of m_overlay, so the smaller capacity counts without
    // installing it again.
    ASSERT_TRUE(OverlayReserve(&m_overlay, 1));  // less than a cluster of 4 sectors
    EXPECT_EQ(WriteModDate(Volume(), SYSTEMTIME{2007, 8, 0, 9, 10, 11, 0, 0}, m_cluster.data()), IO_NO_MEMORY);
    EXPECT_EQ(ReadFileBytes(m_strDisk), m_before);
}

}  // namespace
