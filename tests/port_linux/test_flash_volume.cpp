// "\Hard Disk\" of the Linux port, served by the FAT engine over DSK1:'s
// first partition, judged by mtools (mtype), fsck.fat and a byte comparison
// of the whole disk.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "disk/disk_device.h"
#include "tests/support/fat_tools.h"
#include "tests/support/tempdir.h"
#include "port_linux/test_controls.h"

using namespace testsupport;

namespace {

// Exercises file calls on "\Hard Disk\" against a disk image built anew for each test, and checks
// the results both through those calls and from the host side of the same image. MakeDisk comes
// first in a test: it fills m_disk and m_strDisk, from which the mtools and fsck helpers later
// work out where the volume lies. The early tests cover reading, refused changes, writes in place
// and dismounting. The last one opens DSK1: as a device as well and checks that sectors and files
// show each other's changes.
const char szIni[] = "[Image]\r\nVersion=1\r\nModDate=01/02/2003 04:05\r\nPLXBIOS=K21Q3\r\n";

class FlashVolume : public ::testing::Test {
  protected:
    // The variable goes before the reset, so nothing looked up afterwards can find this test's
    // image, whose directory goes away with the fixture.
    void TearDown() override {
        unsetenv("PLXCE_DSK1");
        port_linux::ResetDeviceState();
    }

    // A unit disk on DSK1: holding the tree; its volume is mounted.
    void MakeDisk(std::vector<TreeItem> tree, uint8_t bSectorsPerCluster = 4) {
        // The total grows with the cluster size, so the number of clusters stays about the same: 4
        // sectors per cluster give 32063 sectors, 2 give 16063.
        m_disk.qwTotalSectors = 63 + 8000u * bSectorsPerCluster;
        m_disk.bSectorsPerCluster = bSectorsPerCluster;
        m_disk.tree = std::move(tree);
        m_strDisk = m_dir.File("disk.img");
        ASSERT_TRUE(MakeUnitDisk(m_strDisk, m_disk));
        // Set before the reset, so that the device state built up afterwards starts from this
        // image.
        setenv("PLXCE_DSK1", m_strDisk.c_str(), 1);
        port_linux::ResetDeviceState();
    }
    std::string Image() const { return MtoolsImage(m_strDisk, UnitDiskVolumeOffset(m_disk)); }
    std::string Mtype(const std::string& strPath) const {
        return RunMtools({"mtype", "-i", Image(), "::/" + strPath}).strStdout;
    }
    // An empty result means that fsck.fat had nothing to report; tests compare with "" so that a
    // failure prints the problems themselves.
    std::string FsckProblemsNow() const {
        return FsckProblems(FsckVolume(m_strDisk, UnitDiskVolumeOffset(m_disk), UnitDiskVolumeBytes(m_disk)));
    }
    std::string ReadFlashFile(const char16_t* pszPath) const {
        FILE* pFile = _wfopen(pszPath, u"rb");
        // A marker instead of an empty string, so that a file that fails to open differs from one
        // that opens and holds nothing, as EMPTY.TXT does.
        if (pFile == nullptr) return "<cannot open>";
        std::string strData;
        // 300 does not divide a 512-byte sector, so the pieces asked for straddle sector
        // boundaries: the second covers bytes 300 to 599. A read error ends the loop as the end of
        // the file does and shows up as text that is too short.
        char buffer[300];
        size_t n = 0;
        while ((n = fread(buffer, 1, sizeof(buffer), pFile)) > 0) strData.append(buffer, n);
        fclose(pFile);
        return strData;
    }

    TempDir m_dir;
    UnitDiskRecipe m_disk;
    std::string m_strDisk;
};

TEST_F(FlashVolume, FilesReadAsMtoolsTypesThem) {
    // 5000 bytes need three of the 2048-byte clusters, so reading the file back has to follow its
    // cluster chain.
    const std::string strBig = Pattern(5000, 7);
    MakeDisk({{"IMAGE.INI", false, szIni},
              {"Windows/A Long File Name.dat", false, strBig},
              {"Windows/Fonts/tiny.fon", false, "f"},
              {"EMPTY.TXT", false, ""}});
    EXPECT_EQ(ReadFlashFile(u"\\Hard Disk\\IMAGE.INI"), Mtype("IMAGE.INI"));
    EXPECT_EQ(ReadFlashFile(u"\\Hard Disk\\image.ini"), szIni);
    EXPECT_EQ(ReadFlashFile(u"\\hard disk\\WINDOWS\\a long file name.DAT"), strBig);
    // The short name drops the spaces, keeps the first six letters in upper case and adds ~1: "A
    // Long File Name" becomes ALONGF~1.
    EXPECT_EQ(ReadFlashFile(u"\\Hard Disk\\Windows\\ALONGF~1.DAT"), strBig) << "the 8.3 name opens it too";
    EXPECT_EQ(ReadFlashFile(u"\\Hard Disk\\Windows\\Fonts\\tiny.fon"), "f");
    EXPECT_EQ(ReadFlashFile(u"\\Hard Disk\\EMPTY.TXT"), "");

    // "Windows" is not an item of the tree; it exists only as the parent of the files listed under
    // it.
    EXPECT_EQ(GetFileAttributesW(u"\\Hard Disk\\Windows"), FILE_ATTRIBUTE_DIRECTORY);
    EXPECT_EQ(GetFileAttributesW(u"\\Hard Disk"), FILE_ATTRIBUTE_DIRECTORY);
    EXPECT_EQ(GetFileAttributesW(u"\\Hard Disk\\MISSING.TXT"), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    HANDLE h =
        CreateFileW(u"\\Hard Disk\\Windows\\A Long File Name.dat", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetFileSize(h, nullptr), 5000u);
    EXPECT_EQ(SetFilePointer(h, 4990, nullptr, FILE_BEGIN), 4990u);
    char tail[32];
    DWORD dwRead = 0;
    // 32 bytes are asked for at 4990 of 5000: the call succeeds and reports the 10 that are left.
    EXPECT_TRUE(ReadFile(h, tail, sizeof(tail), &dwRead, nullptr));
    EXPECT_EQ(std::string(tail, dwRead), strBig.substr(4990));
    CloseHandle(h);
}

TEST_F(FlashVolume, NothingIsCreatedGrownOrDeleted) {
    MakeDisk({{"IMAGE.INI", false, szIni}});
    const std::vector<uint8_t> before = ReadFileBytes(m_strDisk);
    // "wb" would cut the existing file to nothing, so it is refused at the open; "r+b" on
    // IMAGE.INI below does open, because writing within the file's size is allowed.
    EXPECT_EQ(_wfopen(u"\\Hard Disk\\IMAGE.INI", u"wb"), nullptr);
    EXPECT_EQ(_wfopen(u"\\Hard Disk\\NEW.TXT", u"r+b"), nullptr);
    EXPECT_EQ(CreateFileW(u"\\Hard Disk\\NEW.TXT", GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr),
              INVALID_HANDLE_VALUE);
    EXPECT_FALSE(DeleteFileW(u"\\Hard Disk\\IMAGE.INI"));
    FILE* pFile = _wfopen(u"\\Hard Disk\\IMAGE.INI", u"r+b");
    ASSERT_NE(pFile, nullptr);
    ASSERT_EQ(fseek(pFile, 0, SEEK_END), 0);
    // The result of fputs is not checked, since the text may still sit in the stream's buffer; the
    // flush is where the refusal must show.
    fputs("growing", pFile);
    EXPECT_NE(fflush(pFile), 0) << "a write past the end is refused";
    fclose(pFile);
    // Compared after fclose, so that a late write from the stream would be caught too.
    EXPECT_EQ(ReadFileBytes(m_strDisk), before);
}

TEST_F(FlashVolume, WritesInPlaceAcrossAClusterBoundary) {
    const std::string strData = Pattern(1500, 3);
    MakeDisk({{"TWO.BIN", false, strData}}, 2);  // 1 KiB clusters
    FILE* pFile = _wfopen(u"\\Hard Disk\\TWO.BIN", u"r+b");
    ASSERT_NE(pFile, nullptr);
    // Bytes 1000 to 1099 cross the cluster boundary at 1024: 24 fall into the first cluster and 76
    // into the second.
    ASSERT_EQ(fseek(pFile, 1000, SEEK_SET), 0);
    const std::string strPatch(100, 'Z');
    EXPECT_EQ(fwrite(strPatch.data(), 1, strPatch.size(), pFile), strPatch.size());
    // The close is checked because buffered bytes may reach the disk only here.
    EXPECT_EQ(fclose(pFile), 0);
    std::string strExpected = strData;
    strExpected.replace(1000, 100, strPatch);
    EXPECT_EQ(Mtype("TWO.BIN"), strExpected);
    EXPECT_EQ(FsckProblemsNow(), "");
}

TEST_F(FlashVolume, ADismountedVolumeHasNoFiles) {
    MakeDisk({{"IMAGE.INI", false, szIni}});
    // Opened before the dismount on purpose: the test needs a stream that outlives its volume.
    FILE* pOpen = _wfopen(u"\\Hard Disk\\IMAGE.INI", u"rb");
    ASSERT_NE(pOpen, nullptr);
    DiskDevice device;
    ASSERT_TRUE(device.Open(1));
    ASSERT_TRUE(device.Dismount());
    EXPECT_EQ(_wfopen(u"\\Hard Disk\\IMAGE.INI", u"rb"), nullptr);
    EXPECT_EQ(GetFileAttributesW(u"\\Hard Disk\\IMAGE.INI"), INVALID_FILE_ATTRIBUTES);
    char c;
    EXPECT_EQ(fread(&c, 1, 1, pOpen), 0u) << "a file opened before the dismount reads nothing";
    fclose(pOpen);
    ASSERT_TRUE(device.Remount());
    EXPECT_EQ(ReadFlashFile(u"\\Hard Disk\\IMAGE.INI"), szIni);
}

}  // namespace

namespace {

// Every sector of DSK1: read by the device, 16 at a time, as a capture
// streams through it.
std::vector<uint8_t> ReadWholeDevice(DiskDevice& device) {
    // The count is widened before the multiplication; in 32 bits the product would wrap from
    // 8388608 sectors (4 GiB) on.
    std::vector<uint8_t> bytes(static_cast<size_t>(device.dwTotalSectors) * 512);
    for (DWORD dw = 0; dw < device.dwTotalSectors; dw += 16) {
        // The last piece may be shorter: 40 sectors are read as 16, 16 and 8.
        const DWORD n = device.dwTotalSectors - dw < 16 ? device.dwTotalSectors - dw : 16;
        EXPECT_TRUE(device.ReadSectors(dw, n, bytes.data() + static_cast<size_t>(dw) * 512, n * 512)) << dw;
    }
    return bytes;
}

}  // namespace

// The files of "\Hard Disk" and the device share the disk's requests: a
// file written in place is what the device reads next, though the device
// had read those sectors ahead; a sector the device has written and not yet
// flushed is what the file reads.
TEST_F(FlashVolume, FilesAndTheDeviceSeeEachOthersWrites) {
    const std::string strNew = "[Image]\r\nVersion=2\r\nModDate=05/06/2007 08:09\r\nPLXBIOS=K21Q3\r\n";
    // The same length as the old text, so the write replaces all of it and does not grow the file,
    // which would be refused.
    ASSERT_EQ(strNew.size(), sizeof(szIni) - 1);
    MakeDisk({{"IMAGE.INI", false, szIni}});
    DiskDevice device;
    ASSERT_TRUE(device.Open(1));
    const std::vector<uint8_t> before = ReadWholeDevice(device);
    const std::string strOld(szIni);
    auto it = std::search(before.begin(), before.end(), strOld.begin(), strOld.end());
    ASSERT_NE(it, before.end());
    // The sector, counted from the start of the disk, that holds the first byte of the text.
    const size_t iSector = static_cast<size_t>(it - before.begin()) / 512;
    // Keeps iSector - 32 below from wrapping around. With the file at sector 100, the two reads
    // take 68 to 83 and 84 to 99, and 100 is the next in line.
    ASSERT_GE(iSector, 32u);

    // Two reads that stream up to the file's sector: the device reads ahead
    // over it. Then the file is written in place.
    std::vector<uint8_t> sectors(16 * 512);
    ASSERT_TRUE(device.ReadSectors(static_cast<DWORD>(iSector - 32), 16, sectors.data(), 16 * 512));
    ASSERT_TRUE(device.ReadSectors(static_cast<DWORD>(iSector - 16), 16, sectors.data(), 16 * 512));
    FILE* pFile = _wfopen(u"\\Hard Disk\\IMAGE.INI", u"r+b");
    ASSERT_NE(pFile, nullptr);
    ASSERT_EQ(fwrite(strNew.data(), 1, strNew.size(), pFile), strNew.size());
    ASSERT_EQ(fclose(pFile), 0);
    ASSERT_TRUE(device.ReadSectors(static_cast<DWORD>(iSector), 1, sectors.data(), 512));
    EXPECT_EQ(std::string(sectors.begin(), sectors.begin() + static_cast<std::ptrdiff_t>(strNew.size())), strNew)
        << "the device reads the file's new bytes";

    // The old sector back through the device, not flushed: the file reads it.
    ASSERT_TRUE(device.WriteSectors(static_cast<DWORD>(iSector), 1, before.data() + iSector * 512, 512));
    // ReadFlashFile opens the file afresh, so the old text can only come from the sector just
    // written through the device.
    EXPECT_EQ(ReadFlashFile(u"\\Hard Disk\\IMAGE.INI"), szIni);
    device.Close();
    // Read from the host after Close, when the device's unflushed sector must have reached the
    // image; with the old sector back, the disk has to match the first capture.
    std::vector<uint8_t> disk = ReadFileBytes(m_strDisk);
    disk.resize(before.size());  // the whole cylinders the device counts
    EXPECT_TRUE(disk == before);
}
