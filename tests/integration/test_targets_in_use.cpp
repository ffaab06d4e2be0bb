// Targets in use, as plxce and plxce-image meet them: a disk file with a
// mounted loop device over it (whole or from an offset), an active swap
// file, a disk that another run holds under another name (the file while a
// run writes its loop device, and the other way round), a partition named as
// a disk. Every operation that writes or reads a disk (the restore, the flat
// write, both captures, plxce-image write and capture) refuses it before it
// touches it, with one line on standard error naming what holds it, and the
// disk's bytes are as they were. Loop devices, mounts and swap need root:
// without it the tests are skipped, with the reason; they are Linux's, and
// skipped on the Win32 build. A second run on a disk file a run is
// restoring, and a capture or an image naming the disk under its own name
// or through a link, are refused on both builds.
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "ondisk/le.h"
#include "tests/support/capture_fixture.h"
#include "tests/support/compact_image.h"
#include "tests/support/fat_tools.h"
#include "tests/support/loop_device.h"
#include "tests/support/plxce_run.h"
#include "tests/support/tempdir.h"
#include "tests/support/wine.h"

using namespace testsupport;

namespace {

constexpr uint64_t kDiskBytes = 64ull << 20;
constexpr uint64_t kOffset = 1 << 20;  // where a loop device over part of the disk file starts

// One operation on a disk: plxce with PLXCE_DSK1 naming it, or plxce-image
// with the disk in place of "DISK" among its arguments.
struct Operation {
    const char* pszName;
    bool fImageTool;
    std::vector<std::string> args;
};

const std::vector<Operation> kOperations = {
    {"restore", false, {"-y", "-xb", "-nor", "image.plx"}},
    {"flat write", false, {"-y", "-nor", "-writeflat", "flat.img"}},
    {"flat capture", false, {"-nor", "-flatcopy", "copy.img"}},
    {"compact capture", false, {"-nor", "-imgcopy", "copy.plx"}},
    {"plxce-image write", true, {"write", "-y", "-q", "--force", "image.plx", "DISK"}},
    {"plxce-image capture", true, {"capture", "-q", "DISK", "copy.plx"}},
};

// The first line of a small file (a sysfs attribute); "" when it cannot be read.
std::string FirstLine(const std::string& strPath) {
    std::ifstream in(strPath);
    std::string line;
    std::getline(in, line);
    return line;
}

const std::vector<TreeItem> kImageTree = {{"README.TXT", false, "in use\r\n"}};

// The images of the operations (a compact and a flat one) and a sparse disk
// file in the test's folder.
class DiskFixture : public PlxceTest {
  protected:
    void SetUp() override {
        CompactImageOptions options;
        options.bSectorsPerCluster = 4;
        options.dwVolumeSectors = 65536;
        ASSERT_GT(BuildCompactImage(m_dir.File("image.plx"), kImageTree, options).qwFileBytes, 0u);
        WriteFileBytes(m_dir.File("flat.img"), PatternedFlatImage(4096, 7));
        m_strDisk = m_dir.File("disk.img");
        MakeSparseFile(m_strDisk, kDiskBytes);
    }

    // Every operation of plxce that names the unit's disk again as strOther,
    // as its image (the restore, the flat write) or its destination (both
    // captures), is refused, naming DSK1:; the disk is as it was.
    void ExpectTheDiskRefusedAsItsOwnImage(const UnitDisk& unit, const std::string& strOther) {
        const std::vector<uint8_t> before = ReadFileBytes(m_strDisk);
        for (const std::vector<std::string>& args : {std::vector<std::string>{"-y", "-xb", "-nor", strOther},
                                                     {"-y", "-nor", "-writeflat", strOther},
                                                     {"-nor", "-flatcopy", strOther},
                                                     {"-nor", "-imgcopy", strOther}}) {
            SCOPED_TRACE(args[args.size() - 2] + " " + strOther);
            ProcessResult r = Run(args, "", UnitEnv(unit.Device()));
            EXPECT_NE(r.nExitCode, 0) << r.strStdout;
            EXPECT_NE(r.strStderr.find("it is the disk behind DSK1: (PLXCE_DSK1=" + ToolPath(unit.Device()) + ")"),
                      std::string::npos)
                << r.strStderr;
            EXPECT_TRUE(ReadFileBytes(m_strDisk) == before) << "the disk changed";
        }
    }

    std::string m_strDisk;
};

// A disk file met twice, by two runs or twice in one: on both builds, as
// anyone.
using DiskNamedTwice = DiskFixture;

// Loop devices, mounts and swap: Linux's, and root's.
class TargetsInUse : public DiskFixture {
  protected:
    void SetUp() override {
        PLXCE_SKIP_ON_WIN32(
            "loop devices, mounts and swap files are Linux's: the Win32 port's disks are files and "
            "\\\\.\\PhysicalDriveN, which Wine does not give");
        if (geteuid() != 0) GTEST_SKIP() << "loop devices, mounts and swap need root";
        DiskFixture::SetUp();
    }

    ProcessResult RunOperation(const Operation& op, const std::string& strDisk) {
        if (!op.fImageTool) return Run(op.args, "", {{"PLXCE_DSK1", strDisk}});
        std::vector<std::string> args = op.args;
        std::replace(args.begin(), args.end(), std::string("DISK"), strDisk);
        ProcessOptions options = Options();
        return RunPlxceImage(args, options);
    }

    // Every operation on strNamed is refused, its one line on standard
    // error holding strCause and strAlso; the disk file reads as it did
    // before, and no image was made.
    void ExpectEveryOperationRefused(const std::string& strNamed, const std::string& strCause,
                                     const std::string& strAlso = "") {
        const std::vector<uint8_t> before = ReadFileBytes(m_strDisk);
        for (const Operation& op : kOperations) {
            SCOPED_TRACE(std::string(op.pszName) + " of " + strNamed);
            ProcessResult r = RunOperation(op, strNamed);
            EXPECT_NE(r.nExitCode, 0) << r.strStdout << r.strStderr;
            EXPECT_EQ(r.strStdout.find("successfully"), std::string::npos) << r.strStdout;
            EXPECT_NE(r.strStderr.find(strCause), std::string::npos) << r.strStderr;
            EXPECT_NE(r.strStderr.find(strAlso), std::string::npos) << r.strStderr;
            EXPECT_EQ(LineCount(WithoutRunDescription(r.strStderr)), 1) << r.strStderr;
            EXPECT_TRUE(ReadFileBytes(m_strDisk) == before) << "the disk changed";
            struct stat st;
            for (const char* pszCopy : {"copy.img", "copy.plx", "copy.img.partial", "copy.plx.partial"}) {
                EXPECT_NE(lstat(m_dir.File(pszCopy).c_str(), &st), 0) << pszCopy;
            }
        }
    }

    // A read-only ext4 on the loop device, mounted at a folder of the test
    // (read-only, so that nothing but plxce could change the disk's bytes).
    bool MountOn(const std::string& strDevice, std::string* pstrMountPoint) {
        *pstrMountPoint = m_dir.File("mnt");
        mkdir(pstrMountPoint->c_str(), 0755);
        if (RunProcess({"mkfs.ext4", "-q", "-F", strDevice}).nExitCode != 0) return false;
        m_fMounted = RunProcess({"mount", "-o", "ro", strDevice, *pstrMountPoint}).nExitCode == 0;
        return m_fMounted;
    }
    void TearDown() override {
        if (m_fMounted) RunProcess({"umount", m_dir.File("mnt")});
        if (m_fSwapOn) RunProcess({"swapoff", m_strDisk});
    }

    bool m_fMounted = false;
    bool m_fSwapOn = false;
};

TEST_F(TargetsInUse, AFileWithAMountedLoopDeviceOverItIsRefusedByEveryOperation) {
    for (uint64_t qwOffset : {uint64_t{0}, kOffset}) {
        SCOPED_TRACE("loop device from byte " + std::to_string(qwOffset));
        LoopDevice loop(m_strDisk, false, qwOffset);
        ASSERT_FALSE(loop.Device().empty()) << loop.Why();
        std::string strMount;
        ASSERT_TRUE(MountOn(loop.Device(), &strMount));
        const std::string strFrom = qwOffset ? " (from byte " + std::to_string(qwOffset) + ")" : "";
        ExpectEveryOperationRefused(m_strDisk,
                                    "in use: " + loop.Device() + " over it" + strFrom + " is mounted at " + strMount);
        // The loop device itself, mounted, is refused as well (plxce-image
        // counts every mounted disk among the running system's).
        ExpectEveryOperationRefused(loop.Device(), " mounted ", strMount);
        ASSERT_EQ(RunProcess({"umount", strMount}).nExitCode, 0);
        m_fMounted = false;
    }
}

TEST_F(TargetsInUse, AnActiveSwapFileIsRefusedByEveryOperation) {
    WriteFileBytes(m_strDisk, std::vector<uint8_t>(16 << 20, 0));  // a swap file has no holes
    ASSERT_EQ(chmod(m_strDisk.c_str(), 0600), 0);
    ASSERT_EQ(RunProcess({"mkswap", m_strDisk}).nExitCode, 0);
    ProcessResult on = RunProcess({"swapon", "--priority", "0", m_strDisk});
    if (on.nExitCode != 0) GTEST_SKIP() << "no swap file on this file system: " << on.strStderr;
    m_fSwapOn = true;
    ExpectEveryOperationRefused(m_strDisk, "in use: it is an active swap file; swapoff it first");
}

// A partition is no disk: every operation refuses it, naming the whole disk.
TEST_F(TargetsInUse, APartitionNamedAsADiskIsRefusedNamingTheWholeDisk) {
    RunShell("printf '2048,,e\\n' | sfdisk -q '" + m_strDisk + "'");
    LoopDevice loop(m_strDisk, true);
    ASSERT_FALSE(loop.Device().empty()) << loop.Why();
    const std::string strName = loop.Device().substr(loop.Device().rfind('/') + 1);
    const std::string strSysfs = "/sys/block/" + strName + "/" + strName + "p1/dev";
    // Where the kernel did not read the table when the device was set up.
    struct stat st;
    if (stat(strSysfs.c_str(), &st) != 0) RunProcess({"partx", "-a", loop.Device()});
    unsigned uMajor = 0, uMinor = 0;
    if (sscanf(FirstLine(strSysfs).c_str(), "%u:%u", &uMajor, &uMinor) != 2) {
        GTEST_SKIP() << "the kernel gives the loop device no partition";
    }
    // Its node, made here when no device manager makes it in /dev.
    std::string strNode = loop.Device() + "p1";
    if (stat(strNode.c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) {
        strNode = m_dir.File(strName + "p1");
        ASSERT_EQ(mknod(strNode.c_str(), S_IFBLK | 0600, makedev(uMajor, uMinor)), 0);
    }
    const std::vector<uint8_t> before = ReadFileBytes(m_strDisk);
    for (const Operation& op : kOperations) {
        SCOPED_TRACE(op.pszName);
        ProcessResult r = RunOperation(op, strNode);
        EXPECT_NE(r.nExitCode, 0) << r.strStdout;
        const std::string strExpected = op.fImageTool ? "is a partition of " + loop.Device() + "; give the whole disk"
                                                      : "it is a partition of " + loop.Device() +
                                                            "; name the whole disk (PLXCE_DSK1=" + loop.Device() + ")";
        EXPECT_NE(r.strStderr.find(strExpected), std::string::npos) << r.strStderr;
        EXPECT_TRUE(ReadFileBytes(m_strDisk) == before) << "the disk changed";
    }
}

// While one plxce writes the disk through one name (slowly), every
// operation on another name of it (the file under its loop device, the
// loop device over the file) is refused at once, naming that plxce; the
// first finishes, and the disk holds what it wrote and nothing else.
TEST_F(TargetsInUse, ARunOnTheFileAndARunOnItsLoopDeviceExcludeEachOther) {
    LoopDevice loop(m_strDisk);
    ASSERT_FALSE(loop.Device().empty()) << loop.Why();
    const std::vector<uint8_t> flat = ReadFileBytes(m_dir.File("flat.img"));
    const struct {
        std::string strFirst, strSecond, strCause;
    } cases[] = {
        {loop.Device(), m_strDisk, ") holds a lock on it"},
        {m_strDisk, loop.Device(), ") holds a lock on its backing file " + m_strDisk},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("first on " + c.strFirst + ", then " + c.strSecond);
        MakeSparseFile(m_strDisk, kDiskBytes);
        ProcessOptions options = Options("", {{"PLXCE_DSK1", c.strFirst + ",delay=40"}});
        int nRefused = 0;
        bool fActed = false;
        options.onStdout = [&](pid_t pid, const std::string& strOut) {
            if (fActed || strOut.find("% completed.") == std::string::npos) return;
            fActed = true;
            const std::string strHolder = "in use by another program: process " + std::to_string(pid) + " (plxce";
            for (const Operation& op : kOperations) {
                SCOPED_TRACE(op.pszName);
                ProcessResult r = RunOperation(op, c.strSecond);
                EXPECT_NE(r.nExitCode, 0) << r.strStdout;
                EXPECT_NE(r.strStderr.find(strHolder), std::string::npos) << r.strStderr;
                EXPECT_NE(r.strStderr.find(c.strCause), std::string::npos) << r.strStderr;
                nRefused += r.nExitCode != 0;
            }
            // Refused while the first still runs (looked at without reaping it).
            siginfo_t info{};
            EXPECT_TRUE(waitid(P_PID, pid, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0);
        };
        ProcessResult first = RunPlxce({"-y", "-nor", "-writeflat", "flat.img"}, options);
        ASSERT_EQ(first.nExitCode, 0) << first.strStdout << first.strStderr;
        EXPECT_TRUE(fActed);
        EXPECT_EQ(nRefused, static_cast<int>(kOperations.size()));
        std::vector<uint8_t> disk = ReadFileBytes(m_strDisk);
        disk.resize(flat.size() - 512);
        EXPECT_TRUE(std::equal(disk.begin(), disk.end(), flat.begin() + 512)) << "the disk is not the first run's";
        struct stat st;
        EXPECT_NE(stat(m_dir.File("copy.plx").c_str(), &st), 0);
        EXPECT_NE(stat(m_dir.File("copy.img").c_str(), &st), 0);
    }
}

// The same disk named twice in one run, through its loop device: as the
// image of a restore or a flat write, or as the destination of a capture;
// and given twice to plxce-image write, through a symbolic link or its loop
// device. (Through a link, plxce: DiskNamedTwice below.)
TEST_F(TargetsInUse, TheSameDiskNamedTwiceIsRefused) {
    const UnitDisk unit = MakeCaptureSource(m_strDisk, 4, 40);
    LoopDevice loop(m_strDisk);
    ASSERT_FALSE(loop.Device().empty()) << loop.Why();
    ASSERT_EQ(symlink(m_strDisk.c_str(), m_dir.File("link.img").c_str()), 0);
    std::string strLoopPath = loop.Device();
    std::replace(strLoopPath.begin(), strLoopPath.end(), '/', '\\');
    ExpectTheDiskRefusedAsItsOwnImage(unit, strLoopPath);
    const std::vector<uint8_t> before = ReadFileBytes(m_strDisk);
    for (const std::string& strOther : {m_dir.File("link.img"), loop.Device()}) {
        SCOPED_TRACE("plxce-image write onto disk.img and " + strOther);
        ProcessResult r =
            RunPlxceImage({"write", "-y", "-q", "--force", m_dir.File("image.plx"), m_strDisk, strOther}, Options());
        EXPECT_NE(r.nExitCode, 0) << r.strStdout;
        const bool fNamed = r.strStderr.find("is the same disk as " + m_strDisk) != std::string::npos ||
                            r.strStderr.find("in use by this run as " + m_strDisk) != std::string::npos;
        EXPECT_TRUE(fNamed) << r.strStderr;
        EXPECT_TRUE(ReadFileBytes(m_strDisk) == before) << "the disk changed";
    }
}

// While one run restores a disk file, a second run of every operation on
// the same file is refused at once, naming the first by its process; the
// first finishes, and the disk it restored passes fsck.fat and holds the
// image's tree. The first is stopped (SIGSTOP) at its first progress line
// while the others run, so that it is surely in the middle of its restore.
TEST_F(DiskNamedTwice, ASecondRunOnADiskBeingRestoredIsRefusedAtOnceNamingTheFirst) {
    ProcessOptions options = Options("", {{"PLXCE_DSK1", m_strDisk + ",delay=30"}});
    int nRefused = 0;
    bool fActed = false;
    options.onStdout = [&](pid_t pid, const std::string& strOut) {
        if (fActed || strOut.find("% completed.") == std::string::npos) return;
        fActed = true;
        siginfo_t stopped{};
        const bool fStopped = kill(pid, SIGSTOP) == 0 &&
                              waitid(P_PID, pid, &stopped, WSTOPPED | WEXITED | WNOWAIT) == 0 &&
                              stopped.si_code == CLD_STOPPED;
        EXPECT_TRUE(fStopped) << "the first run ended before it could be stopped";
        // The Win32 build names the holder by its Windows process id, which
        // is not the Wine process's.
        const std::regex holder(TestingWin32() ? "in use by another program: process [0-9]+ \\(plxce\\.exe\\) holds it"
                                               : "in use by another program: process " + std::to_string(pid) +
                                                     " \\(plxce\\) holds a lock on it");
        for (const Operation& op : kOperations) {
            if (op.fImageTool || !fStopped) continue;
            SCOPED_TRACE(op.pszName);
            ProcessResult r = Run(op.args, "", {{"PLXCE_DSK1", m_strDisk}});
            EXPECT_NE(r.nExitCode, 0) << r.strStdout;
            EXPECT_TRUE(std::regex_search(r.strStderr, holder)) << r.strStderr;
            nRefused += r.nExitCode != 0;
        }
        kill(pid, SIGCONT);
    };
    ProcessResult first = RunPlxce({"-y", "-xb", "-nor", "image.plx"}, options);
    ASSERT_EQ(first.nExitCode, 0) << first.strStdout << first.strStderr;
    EXPECT_TRUE(fActed);
    EXPECT_EQ(nRefused, 4);
    const std::vector<uint8_t> mbr = ReadFileRange(m_strDisk, 0, 512);
    const uint64_t qwOffset = uint64_t(LeGet32(mbr.data(), 454)) * 512;
    EXPECT_EQ(FsckProblems(FsckVolume(m_strDisk, qwOffset, uint64_t(LeGet32(mbr.data(), 458)) * 512)), "");
    EXPECT_EQ(DescribeTreeDifference(SortedTree(kImageTree), ReadVolumeTree(m_strDisk, qwOffset)), "");
    struct stat st;
    EXPECT_NE(stat(m_dir.File("copy.plx").c_str(), &st), 0);
    EXPECT_NE(stat(m_dir.File("copy.img").c_str(), &st), 0);
}

// The unit's disk named again in the same run, under its own name or
// through a symbolic link to it (which Wine follows): as the image of a
// restore or a flat write, or as the destination of a capture.
TEST_F(DiskNamedTwice, TheDiskUnderItsNameOrALinkIsNoImageOfItsOwnRun) {
    const UnitDisk unit = MakeCaptureSource(m_strDisk, 4, 40);
    ASSERT_EQ(symlink(m_strDisk.c_str(), m_dir.File("link.img").c_str()), 0);
    for (const char* pszName : {"disk.img", "link.img"}) ExpectTheDiskRefusedAsItsOwnImage(unit, pszName);
}

}  // namespace
