// DiskDevice over file-backed DSKn: devices.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "disk/disk_device.h"
#include "disk/disk_sectors.h"
#include "disk/disk_volume.h"
#include "ondisk/le.h"
#include "port_linux/test_controls.h"
#include "restore/unit_io.h"
#include "tests/support/tempdir.h"

using testsupport::TempDir;

namespace {

// Runs DiskDevice against sparse files that back DSKn: devices, checking geometry, transfers,
// error codes, opening by number and mounting. MakeDevice builds an image, the test appends
// comma-separated options to its path, such as a driver geometry or a failing sector, and
// Configure puts the result in PLXCE_DSKn for the next Open. Environment and port device state
// belong to the whole process, so Configure has to come before Open, and the fixture clears both
// once a test ends. The temporary folder belongs to one test, so image names can repeat between
// tests.
class DiskDeviceTest : public ::testing::Test {
  protected:
    void SetUp() override { port_linux::ResetDeviceState(); }
    void TearDown() override {
        // These are the device numbers the tests configure. A test that uses another number must
        // add it here, or its variable stays set for the tests that run after it in the same
        // process.
        for (int n : {0, 1, 2, 10}) unsetenv(("PLXCE_DSK" + std::to_string(n)).c_str());
        port_linux::ResetDeviceState();
    }
    // A sparse device file of the given sectors; with nPart1Lba >= 0 sector 0
    // is an MBR whose first partition starts there.
    std::string MakeDevice(const std::string& strName, uint64_t qwSectors, long nPart1Lba, bool fSignature = true) {
        std::string strPath = m_dir.File(strName);
        testsupport::MakeSparseFile(strPath, qwSectors * 512);
        // A negative start leaves sector 0 all zeros, and fSignature then has no effect. With zero
        // or more, the first partition entry at byte 446 is filled in: its start sector lies 8
        // bytes into the entry (454) and its length 12 bytes in (458).
        if (nPart1Lba >= 0) {
            std::vector<uint8_t> mbr(512, 0);
            mbr[446] = 0x80;
            mbr[450] = 0x0E;
            LePut32(mbr.data(), 454, static_cast<uint32_t>(nPart1Lba));
            LePut32(mbr.data(), 458, 1000);
            if (fSignature) LePut16(mbr.data(), 510, 0xAA55);
            testsupport::PatchFile(strPath, 0, mbr);
        }
        return strPath;
    }
    void Configure(int n, const std::string& strValue) {
        // The variable is set before the reset, so device state built up after the reset comes
        // from the new value. A test may call this several times, even for the same device number.
        setenv(("PLXCE_DSK" + std::to_string(n)).c_str(), strValue.c_str(), 1);
        port_linux::ResetDeviceState();
    }
    TempDir m_dir;
};

TEST_F(DiskDeviceTest, GeometryFromTheDriverAndTheMbr) {
    // Track size is the first partition's start if the MBR has its signature and the start is 1 to
    // 63; otherwise it is the driver's value, or 63 if that is 0. Heads come from the driver, or
    // 255 if 0. Cylinders are rounded down and the total is recomputed from them: a start of 63
    // with 16 heads gives 1008 sectors a cylinder, 1000000 / 1008 = 992, and 992 * 1008 = 999936.
    struct Case {
        const char* pszName;
        uint64_t qwSectors;
        long nPart1Lba;
        bool fSignature;
        const char* pszOptions;
        DWORD dwSpt, dwHeads, dwCylinders, dwTotal;
    } cases[] = {
        {"no MBR", 1000000, -1, false, ",heads=255,spt=63", 63, 255, 62, 996030},
        {"no MBR, no driver geometry", 1000000, -1, false, ",heads=0,spt=0", 63, 255, 62, 996030},
        {"MBR at 63 beats the driver", 1000000, 63, true, ",heads=16,spt=17", 63, 16, 992, 999936},
        {"MBR at 32", 125056, 32, true, ",heads=4,spt=63", 32, 4, 977, 125056},
        {"MBR without signature", 125056, 32, false, ",heads=4,spt=63", 63, 4, 496, 124992},
        {"first partition at sector 0", 125056, 0, true, ",heads=4,spt=32", 32, 4, 977, 125056},
        // A start above 63 cannot be a track size: the driver's value, else 63.
        {"first partition at sector 64", 1000000, 64, true, ",heads=16,spt=17", 17, 16, 3676, 999872},
        {"first partition at sector 2048", 1000000, 2048, true, ",heads=0,spt=0", 63, 255, 62, 996030},
        {"first partition at sector 2048, driver geometry", 1000000, 2048, true, ",heads=16,spt=32", 32, 16, 1953,
         999936},
        {"first partition at sector 63 is still taken", 1000000, 63, true, ",heads=255,spt=32", 63, 255, 62, 996030},
        {"partial last cylinder is cut", 16065 * 3 + 100, -1, false, ",heads=0,spt=0", 63, 255, 3, 48195},
        {"smaller than a cylinder", 1000, -1, false, ",heads=0,spt=0", 63, 255, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pszName);
        Configure(1, MakeDevice("d.img", c.qwSectors, c.nPart1Lba, c.fSignature) + c.pszOptions);
        DiskDevice device;
        // Open has to succeed in the last row too, where 1000 sectors do not fill one cylinder of
        // 16065 and both cylinders and total are 0.
        ASSERT_EQ(device.Open(1), 1);
        EXPECT_EQ(device.bDeviceNumber, 1);
        EXPECT_EQ(device.dwBytesPerSector, 512u);
        EXPECT_EQ(device.dwSectorsPerTrack, c.dwSpt);
        EXPECT_EQ(device.dwHeads, c.dwHeads);
        EXPECT_EQ(device.dwCylinders, c.dwCylinders);
        EXPECT_EQ(device.dwTotalSectors, c.dwTotal);
    }
}

TEST_F(DiskDeviceTest, FixupChsForces255HeadsAnd63Sectors) {
    Configure(1, MakeDevice("d.img", 1000000, -1) + ",heads=255,spt=63");
    DiskDevice device;
    ASSERT_EQ(device.Open(1), 1);
    // The geometry is already 255 heads and 63 sectors here, so the call reports success and
    // leaves the numbers as Open computed them.
    EXPECT_EQ(device.FixupCHS(), 1);
    EXPECT_EQ(device.dwCylinders, 62u);
    EXPECT_EQ(device.dwTotalSectors, 996030u);

    Configure(1, MakeDevice("e.img", 125056, 32) + ",heads=4");
    // The same object is opened again without a Close, so Open has to replace what it held about
    // the first image.
    ASSERT_EQ(device.Open(1), 1);
    // Open would give 4 heads and 32 sectors from this MBR. The call discards both and divides
    // again: 125056 / 16065 = 7 cylinders, a total of 112455, so the last 12601 sectors fall
    // outside it.
    device.FixupCHS();
    EXPECT_EQ(device.dwHeads, 255u);
    EXPECT_EQ(device.dwSectorsPerTrack, 63u);
    EXPECT_EQ(device.dwCylinders, 7u);
    EXPECT_EQ(device.dwTotalSectors, 7u * 16065);
}

TEST_F(DiskDeviceTest, LargeSectorsFallBackToTheDriverGeometry) {
    // The 512-byte buffer of the MBR read is too small for 4096-byte sectors.
    std::string strPath = MakeDevice("big.img", 8 * 40000, 32);
    // The MBR names a start of 32, so a track size of 50 shows that it was not used. The image
    // holds 8 * 40000 sectors of 512 bytes, which makes 40000 sectors of 4096, and a cylinder is
    // 50 * 8 = 400 of them.
    Configure(1, strPath + ",sector=4096,spt=50,heads=8");
    DiskDevice device;
    ASSERT_EQ(device.Open(1), 1);
    EXPECT_EQ(device.dwBytesPerSector, 4096u);
    EXPECT_EQ(device.dwSectorsPerTrack, 50u);
    EXPECT_EQ(device.dwCylinders, 40000u / 400);
}

TEST_F(DiskDeviceTest, BufferOneByteShortIsRefusedWithoutIo) {
    Configure(1, MakeDevice("d.img", 2048, -1));
    DiskDevice device;
    ASSERT_EQ(device.Open(1), 1);
    std::vector<uint8_t> buffer(4 * 512);
    // The counts are taken after Open because Open does reads of its own; what matters is that the
    // two refused calls add nothing to them.
    uint32_t dwReads = port_linux::DeviceReadRequests(1), dwWrites = port_linux::DeviceWriteRequests(1);
    EXPECT_EQ(device.ReadSectors(0, 4, buffer.data(), 4 * 512 - 1), 0);
    EXPECT_EQ(device.WriteSectors(0, 4, buffer.data(), 4 * 512 - 1), 0);
    EXPECT_EQ(port_linux::DeviceReadRequests(1), dwReads);
    EXPECT_EQ(port_linux::DeviceWriteRequests(1), dwWrites);
    // The size check fails before the system is asked for anything, so no error code is recorded:
    // a return of 0 does not imply a nonzero dwLastError.
    EXPECT_EQ(device.dwLastError, 0u);
    // One byte more and the same request goes through, so the length alone caused the refusals.
    EXPECT_EQ(device.ReadSectors(0, 4, buffer.data(), 4 * 512), 1);
}

TEST_F(DiskDeviceTest, ReadWriteRoundTripAndFaults) {
    std::string strPath = MakeDevice("d.img", 2048, -1);
    Configure(1, strPath + ",fail-write-at=100");
    DiskDevice device;
    ASSERT_EQ(device.Open(1), 1);
    std::vector<uint8_t> out(3 * 512), in(3 * 512);
    // Multiples of 7 run through all 256 byte values before repeating, so the data differs from
    // the zeros that a sparse file and the fresh input buffer hold.
    for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(i * 7);
    ASSERT_EQ(device.WriteSectors(10, 3, out.data(), out.size()), 1);
    ASSERT_EQ(device.ReadSectors(10, 3, in.data(), in.size()), 1);
    EXPECT_EQ(in, out);
    // Reading the backing file directly, at byte 5120, shows that the sectors landed at the right
    // offset. A matching mistake in WriteSectors and ReadSectors would pass the comparison above.
    EXPECT_EQ(testsupport::ReadFileRange(strPath, 10 * 512, out.size()), out);
    // A write touching sector 100 fails and keeps the error code.
    EXPECT_EQ(device.WriteSectors(99, 2, out.data(), out.size()), 0);
    EXPECT_NE(device.dwLastError, 0u);
    // Beyond the end of the device.
    EXPECT_EQ(device.ReadSectors(2047, 2, in.data(), in.size()), 0);
    EXPECT_EQ(device.Close(), 1);
    // Close clears the code that the failed transfers left behind, so a caller that wants it must
    // read it before closing.
    EXPECT_EQ(device.dwLastError, 0u);
    EXPECT_EQ(device.bDeviceNumber, 0xFF);
}

// One fault, one cause, whichever road reaches the disk: the FAT engine's
// callbacks and the restore's disk both stand on the disk's sector device.
TEST_F(DiskDeviceTest, EachFaultHasOneCauseOnEveryRoad) {
    Configure(1, MakeDevice("d.img", 2048, -1) + ",fail-read-at=100,fail-write-at=200");
    DiskDevice device;
    ASSERT_EQ(device.Open(1), 1);
    // The volume is zeroed apart from its device pointer: the two callbacks are expected to work
    // before any file system has been opened on it.
    FatVolume volume{};
    volume.pDevice = &device;
    const RestoreDisk restoreDisk = DeviceRestoreDisk(&device);
    std::vector<uint8_t> buffer(2 * 512);
    // Each request covers two sectors, so the fault sits on the second: 99 reaches failing sector
    // 100, 199 reaches 200, and 2047 reaches 2048, one past the end. A request outside the disk
    // counts as IO_DAMAGED, a transfer the disk rejects as IO_ERROR.
    struct Case {
        const char* pszName;
        bool fWrite;
        uint32_t dwFirst;
        int nExpected;
    } cases[] = {
        {"a read of sectors the disk has", false, 10, IO_OK},
        {"a read past the disk's end", false, 2047, IO_DAMAGED},
        {"a read the disk fails", false, 99, IO_ERROR},
        {"a write past the disk's end", true, 2047, IO_DAMAGED},
        {"a write the disk fails", true, 199, IO_ERROR},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pszName);
        const uint32_t cb = static_cast<uint32_t>(buffer.size());
        const SectorDevice sectors = DiskSectors(&device);
        const int nEngine = c.fWrite ? DiskVolumeWrite(&volume, c.dwFirst, 2, buffer.data(), cb)
                                     : DiskVolumeRead(&volume, c.dwFirst, 2, buffer.data(), cb);
        // The same request goes out three times per row, once for each road, so an injected fault
        // must keep failing and not wear off after its first hit.
        const int nRestore = c.fWrite ? DeviceWrite(restoreDisk.device, c.dwFirst, 2, buffer.data(), cb)
                                      : DeviceRead(restoreDisk.device, c.dwFirst, 2, buffer.data(), cb);
        const int nDevice = c.fWrite ? DeviceWrite(sectors, c.dwFirst, 2, buffer.data(), cb)
                                     : DeviceRead(sectors, c.dwFirst, 2, buffer.data(), cb);
        EXPECT_EQ(nEngine, c.nExpected);
        EXPECT_EQ(nRestore, c.nExpected);
        EXPECT_EQ(nDevice, c.nExpected);
    }
    uint64_t qwSectors = 0;
    ASSERT_EQ(DeviceSize(restoreDisk.device, &qwSectors), IO_OK);
    // The reported size is the total after rounding to whole cylinders, which can be smaller than
    // the image file.
    EXPECT_EQ(qwSectors, device.dwTotalSectors);
    EXPECT_EQ(DeviceFlush(restoreDisk.device), IO_OK);
}

TEST_F(DiskDeviceTest, MissingDevicesAndDeviceNumbers) {
    DiskDevice device;
    // No variable is set for device 2 yet, so Open fails and leaves the object in its closed
    // state, with the reason in dwLastError.
    EXPECT_EQ(device.Open(2), 0);
    EXPECT_EQ(device.bDeviceNumber, 0xFF);
    EXPECT_EQ(device.hDevice, INVALID_HANDLE_VALUE);
    EXPECT_NE(device.dwLastError, 0u);

    // Only the low 8 bits name the device: 256 is DSK0:, 10 is DSK10:.
    Configure(0, MakeDevice("zero.img", 2048, -1));
    // The number is cut to a byte, 256 & 0xFF = 0, and bDeviceNumber holds the cut value, not the
    // argument.
    ASSERT_EQ(device.Open(256), 1);
    EXPECT_EQ(device.bDeviceNumber, 0);
    Configure(10, MakeDevice("ten.img", 2048, -1));
    ASSERT_EQ(device.Open(10), 1);
    EXPECT_EQ(device.bDeviceNumber, 10);
    // A directory cannot back a device.
    Configure(2, m_dir.Path());
    EXPECT_EQ(device.Open(2), 0);
    // The object had device 10 open just before, so a failed Open must also drop the old number.
    EXPECT_EQ(device.bDeviceNumber, 0xFF);
}

TEST_F(DiskDeviceTest, GeometryRequestInTheInputBufferArrangement) {
    Configure(1, MakeDevice("d.img", 1000000, -1) + ",getinfo=in,heads=255,spt=63");
    DiskDevice device;
    ASSERT_EQ(device.Open(1), 1);
    // Image size and driver geometry equal those of the first geometry row, so the total must be
    // the same 62 * 16065 whichever arrangement carries the request.
    EXPECT_EQ(device.dwTotalSectors, 996030u);
}

TEST_F(DiskDeviceTest, DismountAndRemountChangeTheStore) {
    Configure(1, MakeDevice("d.img", 4096, 63));
    DiskDevice device;
    ASSERT_EQ(device.Open(1), 1);
    EXPECT_TRUE(port_linux::IsStoreMounted(1));
    EXPECT_EQ(device.Dismount(), 1);
    EXPECT_FALSE(port_linux::IsStoreMounted(1));
    EXPECT_EQ(device.Remount(), 1);
    EXPECT_TRUE(port_linux::IsStoreMounted(1));

    // Without a partition there is nothing to mount again.
    Configure(2, MakeDevice("blank.img", 4096, -1));
    ASSERT_EQ(device.Open(2), 1);
    // Dismount succeeds even on a disk with no partition; the lack of one shows up in Remount
    // alone.
    EXPECT_EQ(device.Dismount(), 1);
    EXPECT_EQ(device.Remount(), 0);
    // With no device open the name is DSK255:, which names nothing.
    DiskDevice closed;
    EXPECT_EQ(closed.Dismount(), 0);
    EXPECT_EQ(closed.Remount(), 0);
}

}  // namespace
