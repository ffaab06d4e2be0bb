// Tests of who may use a disk on the host: one hold per disk shared by the
// process's opens and refused while another program holds it (a locked
// disk file, a block device held exclusively), image files locked and
// emptied only once locked, the disk behind an open device never opened,
// deleted or renamed as a file under any of its names, and renames that
// replace only regular files.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/ce.h"
#include "port_linux/test_controls.h"
#include "tests/port_linux/host_fixtures.h"
#include "tests/support/loop_device.h"
#include "tests/support/tempdir.h"

namespace {

using hosttest::ForeignHolder;
using hosttest::OpenDevice;
using hosttest::ScopedEnv;
using hosttest::WidePath;
using testsupport::ReadFileBytes;
using testsupport::TempDir;
using testsupport::WriteFileBytes;

HANDLE OpenFile(const std::string& strPath, DWORD dwAccess, DWORD dwDisposition) {
    return CreateFileW(WidePath(strPath).c_str(), dwAccess, 0, nullptr, dwDisposition, FILE_ATTRIBUTE_NORMAL, nullptr);
}

// True when another open description can take an exclusive lock on the
// file now (so nothing in this process holds it).
bool FreeToLock(const std::string& strPath) {
    testsupport::ScopedFd fd(open(strPath.c_str(), O_RDONLY | O_CLOEXEC));
    return fd.fd >= 0 && flock(fd.fd, LOCK_EX | LOCK_NB) == 0;
}

// True when the block device can be opened exclusively now.
bool FreeToClaim(const std::string& strDevice) {
    testsupport::ScopedFd fd(open(strDevice.c_str(), O_RDONLY | O_EXCL | O_CLOEXEC));
    return fd.fd >= 0;
}

class HostHolds : public ::testing::Test {
  protected:
    void SetUp() override { port_linux::ResetDeviceState(); }
    void TearDown() override { port_linux::ResetDeviceState(); }

    std::string MakeDisk(const std::string& strName, size_t cb = 64 * 512) {
        const std::string strPath = m_dir.File(strName);
        WriteFileBytes(strPath, std::vector<uint8_t>(cb, 0x5A));
        return strPath;
    }
    TempDir m_dir;
};

TEST_F(HostHolds, TheOpensOfOneDiskShareOneHoldForAsLongAsAnyIsOpen) {
    const std::string strDisk = MakeDisk("disk.img");
    ScopedEnv dsk3("PLXCE_DSK3", strDisk);
    ScopedEnv dsk4("PLXCE_DSK4", strDisk + ",readonly");  // the same disk under another number
    ASSERT_TRUE(FreeToLock(strDisk));
    std::vector<HANDLE> handles = {OpenDevice(u"DSK3:"), OpenStore(u"DSK3:"), OpenDevice(u"DSK3:"),
                                   OpenDevice(u"DSK4:")};
    for (HANDLE h : handles) ASSERT_NE(h, INVALID_HANDLE_VALUE);
    for (HANDLE h : handles) {
        EXPECT_FALSE(FreeToLock(strDisk));
        EXPECT_TRUE(CloseHandle(h));
    }
    EXPECT_TRUE(FreeToLock(strDisk));
}

TEST_F(HostHolds, ABlockDeviceIsClaimedOnceForTheProcessAndFreedAtTheLastClose) {
    const std::string strBacking = MakeDisk("backing.img", 2048 * 512);
    testsupport::LoopDevice loop(strBacking);
    if (loop.Device().empty()) GTEST_SKIP() << loop.Why();
    ScopedEnv dsk3("PLXCE_DSK3", loop.Device());
    HANDLE hFirst = OpenDevice(u"DSK3:");
    ASSERT_NE(hFirst, INVALID_HANDLE_VALUE);
    HANDLE hStore = OpenStore(u"DSK3:");
    HANDLE hSecond = OpenDevice(u"DSK3:");
    ASSERT_NE(hStore, INVALID_HANDLE_VALUE);
    ASSERT_NE(hSecond, INVALID_HANDLE_VALUE);
    EXPECT_FALSE(FreeToClaim(loop.Device()));
    EXPECT_TRUE(CloseHandle(hFirst));
    EXPECT_TRUE(CloseHandle(hStore));
    EXPECT_FALSE(FreeToClaim(loop.Device()));
    EXPECT_TRUE(CloseHandle(hSecond));
    EXPECT_TRUE(FreeToClaim(loop.Device()));
}

// Another program has the disk: a disk file it keeps locked, a block device
// it holds exclusively (as a mounted file system does), a loop device over
// the disk file that it holds so. Every open of it is refused, and the line
// on standard error names the variable, the path and the cause; once the
// other program lets go, it opens.
TEST_F(HostHolds, ADiskAnotherProgramHoldsIsRefusedWithItsCause) {
    const std::string strDisk = MakeDisk("disk.img", 2048 * 512);
    testsupport::LoopDevice loop(strDisk);
    struct Case {
        std::string strPath;
        std::string strHeld;  // what the other program holds
        int nFlags, nLock;
        std::string strCause;  // after the pid for a lock
    };
    std::vector<Case> cases = {{strDisk, strDisk, O_RDONLY, LOCK_EX, ") holds a lock on it"},
                               {strDisk, strDisk, O_RDONLY, LOCK_SH, ") holds a lock on it"}};
    if (!loop.Device().empty()) {
        cases.push_back({loop.Device(), loop.Device(), O_RDONLY | O_EXCL, 0,
                         "in use by another program, which holds it exclusively"});
        // The file, while another program holds the loop device over it.
        cases.push_back({strDisk, loop.Device(), O_RDONLY | O_EXCL, 0,
                         "in use by another program, which holds " + loop.Device() + " exclusively"});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.strPath + " " + c.strHeld + " " + std::to_string(c.nLock));
        ScopedEnv dsk3("PLXCE_DSK3", c.strPath);
        ForeignHolder holder(c.strHeld, c.nFlags, c.nLock);
        ASSERT_TRUE(holder.Ready());
        testing::internal::CaptureStderr();
        SetLastError(0);
        EXPECT_EQ(OpenDevice(u"DSK3:"), INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
        EXPECT_EQ(OpenDevice(u"DSK3:"), INVALID_HANDLE_VALUE);  // tried again: no second line
        EXPECT_EQ(OpenStore(u"DSK3:"), INVALID_HANDLE_VALUE);
        const std::string strErr = testing::internal::GetCapturedStderr();
        const std::string strStart = "plxce: DSK3: PLXCE_DSK3=" + c.strPath + ": cannot be opened: ";
        const std::string strHolder = "in use by another program: process " + std::to_string(holder.Pid()) + " (";
        const std::string strCause = c.nLock ? strHolder : c.strCause;
        EXPECT_EQ(strErr.rfind(strStart + strCause, 0), 0u) << strErr;
        EXPECT_NE(strErr.find(c.strCause + "\n"), std::string::npos) << strErr;
        EXPECT_EQ(std::count(strErr.begin(), strErr.end(), '\n'), 1) << strErr;
        holder.Release();
        HANDLE h = OpenDevice(u"DSK3:");
        EXPECT_NE(h, INVALID_HANDLE_VALUE);
        EXPECT_TRUE(CloseHandle(h));
    }
    if (loop.Device().empty()) GTEST_SKIP() << "the block device case: " << loop.Why();
}

// The product's own check before a capture writes over an existing image
// (a read-write open of it), the capture's create, a restore's reads: none
// of them opens the disk behind an open device, under any of its names.
// Nothing is emptied or deleted on the way. Once the device is closed the
// same opens work.
TEST_F(HostHolds, TheDiskOfAnOpenDeviceIsNoImageFileUnderAnyName) {
    const std::string strDisk = MakeDisk("disk.img");
    const std::vector<uint8_t> original = ReadFileBytes(strDisk);
    ASSERT_EQ(symlink(strDisk.c_str(), m_dir.File("symlink.img").c_str()), 0);
    ASSERT_EQ(link(strDisk.c_str(), m_dir.File("hardlink.img").c_str()), 0);
    ScopedEnv dsk3("PLXCE_DSK3", strDisk);
    HANDLE hDevice = OpenDevice(u"DSK3:");
    ASSERT_NE(hDevice, INVALID_HANDLE_VALUE);
    const struct {
        DWORD dwAccess, dwDisposition;
    } opens[] = {{GENERIC_READ | GENERIC_WRITE, OPEN_EXISTING},
                 {GENERIC_WRITE, CREATE_ALWAYS},
                 {GENERIC_READ | GENERIC_WRITE, TRUNCATE_EXISTING},
                 {GENERIC_READ, OPEN_EXISTING},
                 {GENERIC_WRITE, OPEN_ALWAYS}};
    const char16_t* streamModes[] = {u"rb", u"wb", u"r+b", u"ab"};
    for (const char* pszName : {"disk.img", "symlink.img", "hardlink.img"}) {
        SCOPED_TRACE(pszName);
        const std::string strAlias = m_dir.File(pszName);
        for (const auto& o : opens) {
            SetLastError(0);
            EXPECT_EQ(OpenFile(strAlias, o.dwAccess, o.dwDisposition), INVALID_HANDLE_VALUE) << o.dwDisposition;
            EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
        }
        for (const char16_t* pszMode : streamModes) {
            errno = 0;
            EXPECT_EQ(_wfopen(WidePath(strAlias).c_str(), pszMode), nullptr);
            EXPECT_EQ(errno, EBUSY);
        }
        EXPECT_EQ(ReadFileBytes(strDisk), original);
    }
    // Nor is it deleted, renamed away or replaced by a rename.
    WriteFileBytes(m_dir.File("other.img"), {1, 2, 3});
    for (const char* pszName : {"disk.img", "hardlink.img"}) {
        const std::u16string alias = WidePath(m_dir.File(pszName));
        EXPECT_FALSE(DeleteFileW(alias.c_str()));
        EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
        EXPECT_FALSE(MoveFileExW(alias.c_str(), WidePath(m_dir.File("moved.img")).c_str(), 0));
        EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
        EXPECT_FALSE(MoveFileExW(WidePath(m_dir.File("other.img")).c_str(), alias.c_str(),
                                 MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH));
        EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
    }
    EXPECT_EQ(ReadFileBytes(strDisk), original);
    EXPECT_EQ(ReadFileBytes(m_dir.File("hardlink.img")), original);

    EXPECT_TRUE(CloseHandle(hDevice));
    HANDLE h = OpenFile(m_dir.File("symlink.img"), GENERIC_READ, OPEN_EXISTING);
    EXPECT_NE(h, INVALID_HANDLE_VALUE);
    // The other way round: a disk this run has open as an image file is no
    // device's disk.
    testing::internal::CaptureStderr();
    EXPECT_EQ(OpenDevice(u"DSK3:"), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "plxce: DSK3: PLXCE_DSK3=" + strDisk + ": cannot be opened: in use by this run as an image file\n");
    EXPECT_TRUE(CloseHandle(h));
}

// A loop device and its backing file are one disk: whichever of the two is
// the device, the other is refused as an image; and its partition's node.
TEST_F(HostHolds, ALoopDeviceAndItsBackingFileAreOneDisk) {
    const std::string strBacking = MakeDisk("backing.img", 4096 * 512);
    // One partition from sector 2048, so that the kernel gives it a node.
    testsupport::RunShell("printf '2048,,e\\n' | sfdisk -q '" + strBacking + "'");
    const std::vector<uint8_t> original = ReadFileBytes(strBacking);
    testsupport::LoopDevice loop(strBacking, true);
    if (loop.Device().empty()) GTEST_SKIP() << loop.Why();
    // The partition's node, when the kernel makes one in time.
    const std::string strPartition = loop.Device() + "p1";
    struct stat st;
    bool fPartition = false;
    for (int i = 0; i < 50 && !fPartition; ++i) {
        fPartition = stat(strPartition.c_str(), &st) == 0 && S_ISBLK(st.st_mode);
        if (!fPartition) usleep(10000);
    }
    const struct {
        std::string strDevice;
        std::vector<std::string> images;
    } cases[] = {
        {loop.Device(), {loop.Device(), strBacking}},
        {strBacking, {loop.Device()}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("device " + c.strDevice);
        ScopedEnv dsk3("PLXCE_DSK3", c.strDevice);
        HANDLE hDevice = OpenDevice(u"DSK3:");
        ASSERT_NE(hDevice, INVALID_HANDLE_VALUE);
        std::vector<std::string> images = c.images;
        if (fPartition) images.push_back(strPartition);
        for (const std::string& strImage : images) {
            SCOPED_TRACE("image " + strImage);
            for (DWORD dwAccess : {GENERIC_READ, GENERIC_READ | GENERIC_WRITE}) {
                EXPECT_EQ(OpenFile(strImage, dwAccess, OPEN_EXISTING), INVALID_HANDLE_VALUE);
                EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
            }
            EXPECT_EQ(OpenFile(strImage, GENERIC_WRITE, CREATE_ALWAYS), INVALID_HANDLE_VALUE);
            EXPECT_FALSE(DeleteFileW(WidePath(strImage).c_str()));
        }
        EXPECT_TRUE(CloseHandle(hDevice));
    }
    EXPECT_EQ(ReadFileBytes(strBacking), original);
    EXPECT_EQ(stat(loop.Device().c_str(), &st), 0);  // the node is still there
}

// Image files are locked for as long as they are open: readers share, a
// writer has the file alone, in this process or against another one. A
// create or truncation that cannot have the lock leaves the file as it was.
TEST_F(HostHolds, ImageFilesAreLockedAndEmptiedOnlyOnceLocked) {
    const std::string strImage = m_dir.File("image.plx");
    const std::vector<uint8_t> original = {'o', 'l', 'd', ' ', 'i', 'm', 'a', 'g', 'e'};
    WriteFileBytes(strImage, original);
    {
        ForeignHolder reader(strImage, O_RDONLY, LOCK_SH);  // another run restoring from it
        ASSERT_TRUE(reader.Ready());
        for (DWORD dwDisposition : {DWORD{CREATE_ALWAYS}, DWORD{TRUNCATE_EXISTING}, DWORD{OPEN_EXISTING}}) {
            EXPECT_EQ(OpenFile(strImage, GENERIC_READ | GENERIC_WRITE, dwDisposition), INVALID_HANDLE_VALUE);
            EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
        }
        errno = 0;
        EXPECT_EQ(_wfopen(WidePath(strImage).c_str(), u"wb"), nullptr);
        EXPECT_EQ(errno, EBUSY);
        EXPECT_EQ(ReadFileBytes(strImage), original);
        FILE* pStream = _wfopen(WidePath(strImage).c_str(), u"rb");  // readers share
        ASSERT_NE(pStream, nullptr);
        EXPECT_EQ(fclose(pStream), 0);
    }
    {
        ForeignHolder writer(strImage, O_RDONLY, LOCK_EX);  // another run writing it
        ASSERT_TRUE(writer.Ready());
        EXPECT_EQ(OpenFile(strImage, GENERIC_READ, OPEN_EXISTING), INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
    }
    // Within the process: a writer has it alone until it is closed.
    HANDLE hWriter = OpenFile(strImage, GENERIC_WRITE, CREATE_ALWAYS);
    ASSERT_NE(hWriter, INVALID_HANDLE_VALUE);
    EXPECT_FALSE(FreeToLock(strImage));
    EXPECT_EQ(OpenFile(strImage, GENERIC_READ, OPEN_EXISTING), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
    EXPECT_TRUE(CloseHandle(hWriter));
    HANDLE hReader1 = OpenFile(strImage, GENERIC_READ, OPEN_EXISTING);
    HANDLE hReader2 = OpenFile(strImage, GENERIC_READ, OPEN_EXISTING);
    EXPECT_NE(hReader1, INVALID_HANDLE_VALUE);
    EXPECT_NE(hReader2, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(CloseHandle(hReader1));
    EXPECT_TRUE(CloseHandle(hReader2));
    EXPECT_TRUE(FreeToLock(strImage));
}

TEST_F(HostHolds, RenamesReplaceOnlyRegularFiles) {
    auto path = [&](const char* pszName) { return WidePath(m_dir.File(pszName)); };  // '/' in names too
    ASSERT_EQ(mkdir(m_dir.File("folder").c_str(), 0755), 0);
    WriteFileBytes(m_dir.File("target.img"), {7, 7});
    ASSERT_EQ(symlink(m_dir.File("target.img").c_str(), m_dir.File("link.img").c_str()), 0);
    const struct {
        const char* pszTo;
        DWORD dwFlags;
        DWORD dwError;  // 0: renamed
    } cases[] = {
        {"existing.img", MOVEFILE_WRITE_THROUGH, ERROR_ALREADY_EXISTS},
        {"folder", MOVEFILE_REPLACE_EXISTING, ERROR_ACCESS_DENIED},
        {"link.img", MOVEFILE_REPLACE_EXISTING, ERROR_ACCESS_DENIED},
        {"no folder/new.img", MOVEFILE_REPLACE_EXISTING, ERROR_PATH_NOT_FOUND},
        {"existing.img", MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH, 0},
        {"folder/new.img", MOVEFILE_WRITE_THROUGH, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pszTo);
        WriteFileBytes(m_dir.File("new.tmp"), {1, 2, 3});
        WriteFileBytes(m_dir.File("existing.img"), {9});
        SetLastError(0);
        const BOOL fMoved = MoveFileExW(path("new.tmp").c_str(), path(c.pszTo).c_str(), c.dwFlags);
        EXPECT_EQ(fMoved != FALSE, c.dwError == 0);
        if (c.dwError != 0) {
            EXPECT_EQ(GetLastError(), c.dwError);
            EXPECT_EQ(ReadFileBytes(m_dir.File("new.tmp")), (std::vector<uint8_t>{1, 2, 3}));
            EXPECT_EQ(ReadFileBytes(m_dir.File("existing.img")), std::vector<uint8_t>{9});
        } else {
            EXPECT_EQ(ReadFileBytes(m_dir.File(c.pszTo)), (std::vector<uint8_t>{1, 2, 3}));
        }
    }
    EXPECT_EQ(ReadFileBytes(m_dir.File("target.img")), (std::vector<uint8_t>{7, 7}));  // behind the link
    // Only a regular file moves.
    EXPECT_FALSE(MoveFileExW(path("folder").c_str(), path("elsewhere").c_str(), 0));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_FALSE(MoveFileExW(path("missing.tmp").c_str(), path("elsewhere").c_str(), 0));
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

}  // namespace
