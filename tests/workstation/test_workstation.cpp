// Tests of the workstation disk library: its text conversions, the fields
// of the system's tables as it reads them, and one process's holds on a
// disk, which every name of the same disk shares and no other object of it
// (a loop device over the file) gets beside them.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/types.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/support/loop_device.h"
#include "tests/support/tempdir.h"
#include "workstation/file_io.h"
#include "workstation/holds_linux.h"
#include "workstation/mounts.h"
#include "workstation/text.h"

using namespace testsupport;

namespace {

TEST(WorkstationTables, FieldsAndDeviceNumbers) {
    const struct {
        const char* pszIn;
        const char* pszOut;
    } fields[] = {
        {"/mnt/usb", "/mnt/usb"},
        {"/mnt/my\\040stick", "/mnt/my stick"},
        {"/a\\011b\\012c\\134d", "/a\tb\nc\\d"},
        {"\\04", "\\04"},      // cut short: kept as it is
        {"\\400x", "\\400x"},  // not an octal byte
        {"/x\\0401", "/x 1"},
        {"", ""},
    };
    for (const auto& f : fields) EXPECT_EQ(ws::UnescapeField(f.pszIn), f.pszOut) << f.pszIn;

    const struct {
        const char* pszText;
        bool fParsed;
        unsigned uMajor, uMinor;
    } numbers[] = {{"8:1", true, 8, 1},   {"259:0", true, 259, 0}, {"7:12\n", false, 0, 0},
                   {"8:1x", false, 0, 0}, {"8", false, 0, 0},      {"", false, 0, 0}};
    for (const auto& n : numbers) {
        dev_t dev = 0;
        EXPECT_EQ(ws::ParseDeviceNumber(n.pszText, &dev), n.fParsed) << n.pszText;
        if (n.fParsed) {
            EXPECT_EQ(dev, makedev(n.uMajor, n.uMinor)) << n.pszText;
        }
    }
}

TEST(WorkstationText, Utf8AndUtf16Conversions) {
    const struct {
        std::string utf8;
        std::u16string utf16;
    } valid[] = {
        {"plain", u"plain"},
        {"\xC3\xA9t\xC3\xA9", u"\u00e9t\u00e9"},
        {"\xE2\x82\xAC", u"\u20ac"},
        {"\xF0\x9F\x98\x80", u"\U0001F600"},
        {std::string("a\0b", 3), std::u16string(u"a\0b", 3)},
    };
    for (const auto& c : valid) {
        EXPECT_EQ(ws::Utf8ToUtf16(c.utf8), c.utf16);
        EXPECT_EQ(ws::Utf16ToUtf8(c.utf16), c.utf8);
    }
    const struct {
        std::string utf8;
        std::u16string utf16;
    } invalid[] = {
        {"\xC3", u"\uFFFD"},                                // cut off at the end
        {"\xE2\x82x", u"\uFFFDx"},                          // cut off by an ASCII byte
        {"\xC0\xAF", u"\uFFFD\uFFFD"},                      // overlong
        {"\xE0\x80\x80", u"\uFFFD\uFFFD\uFFFD"},            // overlong
        {"\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},            // a surrogate
        {"\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},  // past U+10FFFF
        {"\x80z", u"\uFFFDz"},                              // a stray continuation byte
        {"\xFF", u"\uFFFD"},
    };
    for (const auto& c : invalid) EXPECT_EQ(ws::Utf8ToUtf16(c.utf8), c.utf16);
    EXPECT_EQ(ws::Utf16ToUtf8(std::u16string(u"\xD800"
                                             u"a")),
              "\xEF\xBF\xBD"
              "a");                                                                           // lone high surrogate
    EXPECT_EQ(ws::Utf16ToUtf8(std::u16string(1, u'\xDC00')), "\xEF\xBF\xBD");                 // lone low surrogate
    EXPECT_EQ(ws::Utf16ToUtf8(std::u16string(u"\xDE00\xD83D")), "\xEF\xBF\xBD\xEF\xBF\xBD");  // reversed pair
}

// The first bytes of a file: a boot-code file plxce-image lays as the
// restore does. Only a file (or a block device) that holds them all counts;
// a FIFO is refused at once, never waited on.
TEST(WorkstationFiles, ReadFileStartReadsWholeFilesOnly) {
    TempDir dir;
    const std::string strFull = dir.File("code.bin"), strShort = dir.File("short.bin"), strFifo = dir.File("fifo");
    WriteFileBytes(strFull, std::vector<uint8_t>(600, 0xA5));
    WriteFileBytes(strShort, std::vector<uint8_t>(511, 0xA5));
    ASSERT_EQ(mkfifo(strFifo.c_str(), 0600), 0);
    const struct {
        std::string strPath;
        bool fRead;
    } cases[] = {{strFull, true}, {strShort, false}, {strFifo, false}, {dir.Path(), false}, {dir.File("none"), false}};
    for (const auto& c : cases) {
        std::vector<uint8_t> buffer(512, 0);
        EXPECT_EQ(ws::ReadFileStart(c.strPath, buffer.data(), buffer.size()), c.fRead) << c.strPath;
        if (c.fRead) {
            EXPECT_EQ(buffer, std::vector<uint8_t>(512, 0xA5));
        }
    }
}

std::shared_ptr<ws::DiskHold> Hold(const std::string& strPath, ws::HoldRefusal* pRefusal) {
    const int fd = open(strPath.c_str(), O_RDWR | O_CLOEXEC);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0) return nullptr;
    auto make = [](ws::HoldClaims claims) { return std::make_shared<ws::DiskHold>(std::move(claims)); };
    std::shared_ptr<ws::DiskHold> pHold = ws::AcquireHold(strPath, fd, st, strPath, make, pRefusal);
    close(fd);  // the hold keeps what it took
    return pHold;
}

bool FreeToLock(const std::string& strPath) {
    ScopedFd fd(open(strPath.c_str(), O_RDONLY | O_CLOEXEC));
    return fd.fd >= 0 && ws::LockFile(fd.fd, LOCK_EX);
}

// One disk file under three names (itself, a symbolic link, a hard link):
// one hold, locked against other programs while any user has it; no image
// file opens under any of them; all of it free again afterwards.
TEST(WorkstationHolds, EveryNameOfAFileSharesItsHold) {
    TempDir dir;
    const std::string strDisk = dir.File("disk.img");
    WriteFileBytes(strDisk, std::vector<uint8_t>(65536, 0x11));
    ASSERT_EQ(symlink(strDisk.c_str(), dir.File("link.img").c_str()), 0);
    ASSERT_EQ(link(strDisk.c_str(), dir.File("hard.img").c_str()), 0);
    ws::HoldRefusal refusal;
    std::shared_ptr<ws::DiskHold> pHold = Hold(strDisk, &refusal);
    ASSERT_NE(pHold, nullptr) << refusal.strReason;
    for (const char* pszName : {"link.img", "hard.img"}) {
        EXPECT_EQ(Hold(dir.File(pszName), &refusal), pHold) << pszName;
        struct stat st;
        ASSERT_EQ(stat(dir.File(pszName).c_str(), &st), 0);
        std::string strReason;
        EXPECT_EQ(ws::RegisterImageOpen(-1, st, &strReason), nullptr);
        EXPECT_EQ(strReason, "it is the disk behind " + strDisk + ", which this run uses");
        EXPECT_TRUE(ws::IsHeldDisk(st));
    }
    EXPECT_FALSE(FreeToLock(dir.File("hard.img")));
    pHold.reset();
    EXPECT_TRUE(FreeToLock(dir.File("hard.img")));
    struct stat st;
    ASSERT_EQ(stat(strDisk.c_str(), &st), 0);
    EXPECT_FALSE(ws::IsHeldDisk(st));
}

// A disk file and a loop device over it are one disk, but two objects with
// caches of their own: whichever this process holds first, the other is
// refused as the same disk under another name, and the loop device is held
// against other programs with the file.
TEST(WorkstationHolds, AFileAndALoopDeviceOverItAreOneDiskUnderTwoNames) {
    TempDir dir;
    const std::string strDisk = dir.File("disk.img");
    WriteFileBytes(strDisk, std::vector<uint8_t>(1 << 20, 0x22));
    LoopDevice loop(strDisk);
    if (loop.Device().empty()) GTEST_SKIP() << loop.Why();
    for (const auto& [strFirst, strSecond] : {std::pair{strDisk, loop.Device()}, std::pair{loop.Device(), strDisk}}) {
        SCOPED_TRACE(strFirst + ", then " + strSecond);
        ws::HoldRefusal refusal;
        std::shared_ptr<ws::DiskHold> pFirst = Hold(strFirst, &refusal);
        ASSERT_NE(pFirst, nullptr) << refusal.strReason;
        EXPECT_EQ(Hold(strSecond, &refusal), nullptr);
        EXPECT_TRUE(refusal.fInUse);
        EXPECT_EQ(refusal.strReason, "in use by this run as " + strFirst + ": the same disk under another name");
        // Another program gets neither.
        EXPECT_FALSE(FreeToLock(strDisk));
        EXPECT_LT(ScopedFd(open(loop.Device().c_str(), O_RDONLY | O_EXCL | O_CLOEXEC)).fd, 0);
        pFirst.reset();
        EXPECT_TRUE(FreeToLock(strDisk));
        EXPECT_GE(ScopedFd(open(loop.Device().c_str(), O_RDONLY | O_EXCL | O_CLOEXEC)).fd, 0);
    }
}

}  // namespace
