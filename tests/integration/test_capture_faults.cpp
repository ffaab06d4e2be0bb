// Faults during the captures: a read of the unit's disk fails at every N-th
// request in turn, or the image file cannot grow. The captures never write
// the unit's disk: it is byte for byte as it was after every run, and a
// write-protected disk captures as any other. A run ends either with the
// same image a clean capture makes and exit code 0, or with a failure, no
// image a reader would take, and an earlier image at the path as it was.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "image/image_header.h"
#include "tests/support/capture_fixture.h"
#include "tests/support/fat_tools.h"
#include "tests/support/loop_device.h"
#include "tests/support/plxce_run.h"
#include "tests/support/tempdir.h"
#include "tests/support/wine.h"

using namespace testsupport;

namespace {

// The file's bytes; none when there is no such file.
std::vector<uint8_t> BytesIfAny(const std::string& strPath) {
    struct stat st;
    return stat(strPath.c_str(), &st) == 0 ? ReadFileBytes(strPath) : std::vector<uint8_t>();
}

struct FaultCase {
    const char* pszName;
    bool fCompact;
};

class CaptureFaults : public PlxceTest, public ::testing::WithParamInterface<FaultCase> {
  protected:
    // The read after n to fail. Every read in turn; on the Win32 build,
    // where each run starts a Wine process, every one of the first 32 (the
    // volume's records, FATs and first folders) and then every 4th: the
    // compact capture makes about 290.
    static int NextRead(int n) { return TestingWin32() && n >= 32 ? n + 4 : n + 1; }
};

TEST_P(CaptureFaults, EveryReadInTurn) {
    const FaultCase& c = GetParam();
    const UnitDisk unit = MakeCaptureSource(m_dir.File("unit.img"), 4, 40);
    const std::vector<uint8_t> unitBefore = ReadFileBytes(unit.strPath);
    const char* pszMode = c.fCompact ? "-imgcopy" : "-flatcopy";
    // The clean capture, on a write-protected disk: nothing is written to it.
    ProcessResult clean = Run({pszMode, "-nor", "clean.plx"}, "", UnitEnv(unit.Device() + ",readonly"));
    ASSERT_EQ(clean.nExitCode, 0) << clean.strStdout;
    const std::vector<uint8_t> cleanImage = ReadFileBytes(m_dir.File("clean.plx"));
    // An earlier image at the path of every run, which a failure leaves.
    const std::vector<uint8_t> earlier(4096, 0x5A);

    int nHits = 0;
    for (int n = 1; n < 1000; n = NextRead(n)) {
        SCOPED_TRACE("read " + std::to_string(n) + " fails");
        std::map<std::string, std::string> env = UnitEnv(unit.Device() + ",fail-read=" + std::to_string(n));
        env["PLXCE_DEBUG"] = "1";
        const std::string strImage = m_dir.File("run.plx");
        WriteFileBytes(strImage, earlier);
        ProcessResult r = Run({pszMode, "-nor", "run.plx"}, "", env);
        const bool fHit = r.strStderr.find("Failed to read from device") != std::string::npos;
        ASSERT_EQ(ReadFileBytes(unit.strPath), unitBefore) << r.strStdout;
        const std::vector<uint8_t> image = BytesIfAny(strImage);
        const std::vector<uint8_t> partial = BytesIfAny(strImage + ".partial");
        if (r.nExitCode == 0) {
            EXPECT_EQ(image == cleanImage, true) << "a success makes the clean capture's image";
            EXPECT_TRUE(partial.empty());
        } else {
            EXPECT_EQ(r.strStdout.find("Completed successfully"), std::string::npos);
            EXPECT_EQ(image, earlier) << "the earlier image is as it was";
            if (c.fCompact) {
                EXPECT_TRUE(partial.empty()) << "no compact image is left";
            } else if (partial.size() >= IMAGE_HEADER_BYTES) {
                EXPECT_FALSE(ImageHeaderValid(partial.data())) << "a partial flat image is never valid";
            }
        }
        remove((strImage + ".partial").c_str());
        if (!fHit) break;  // past the last read request
        ++nHits;
    }
    EXPECT_GT(nHits, 3);
}

INSTANTIATE_TEST_SUITE_P(Captures, CaptureFaults,
                         ::testing::Values(FaultCase{"Compact", true}, FaultCase{"Flat", false}),
                         [](const ::testing::TestParamInfo<FaultCase>& info) {
                             return std::string(info.param.pszName);
                         });

class CaptureFlushFaults : public PlxceTest, public ::testing::WithParamInterface<FaultCase> {};

// The image's flushes fail in turn (PLXCE_FAIL_FILE_SYNC=N, the N-th sync of
// a file or a folder): never exit 0 nor a success text, the earlier image at
// the path as it was; once N is past the last sync, the clean image.
TEST_P(CaptureFlushFaults, EverySyncInTurn) {
    PLXCE_SKIP_ON_WIN32("PLXCE_FAIL_FILE_SYNC is a fault of the Linux port's fsync of files and folders; the Win32 port "
                        "flushes an image with the system's FlushFileBuffers and has no such fault");
    const FaultCase& c = GetParam();
    const UnitDisk unit = MakeCaptureSource(m_dir.File("unit.img"), 4, 40);
    const std::vector<uint8_t> unitBefore = ReadFileBytes(unit.strPath);
    const char* pszMode = c.fCompact ? "-imgcopy" : "-flatcopy";
    ASSERT_EQ(Run({pszMode, "-nor", "clean.plx"}, "", UnitEnv(unit.Device())).nExitCode, 0);
    const std::vector<uint8_t> cleanImage = ReadFileBytes(m_dir.File("clean.plx"));
    const std::vector<uint8_t> earlier(4096, 0x5A);
    int nFailed = 0;
    for (int n = 1; n < 20; ++n) {
        SCOPED_TRACE("sync " + std::to_string(n) + " fails");
        WriteFileBytes(m_dir.File("run.plx"), earlier);
        std::map<std::string, std::string> env = UnitEnv(unit.Device());
        env["PLXCE_FAIL_FILE_SYNC"] = std::to_string(n);
        ProcessResult r = Run({pszMode, "-nor", "run.plx"}, "", env);
        ASSERT_EQ(ReadFileBytes(unit.strPath), unitBefore);
        remove(m_dir.File("run.plx.partial").c_str());
        if (r.nExitCode == 0) {
            EXPECT_EQ(ReadFileBytes(m_dir.File("run.plx")) == cleanImage, true);
            break;
        }
        ++nFailed;
        EXPECT_EQ(r.strStdout.find("Completed successfully"), std::string::npos) << r.strStdout;
        EXPECT_NE(r.strStdout.find(c.fCompact ? "ERROR: An error occurred, copy failed...\r\n" : "fwrite(pBuffer"),
                  std::string::npos)
            << r.strStdout;
        // A sync that fails after the rename (the folder's) cannot take the
        // rename back: the path then holds the whole new image, never a part.
        const std::vector<uint8_t> image = ReadFileBytes(m_dir.File("run.plx"));
        EXPECT_TRUE(image == earlier || image == cleanImage);
    }
    // The data, the header, the folder's entry of the new file and of the
    // rename: at least three syncs stand before every success.
    EXPECT_GE(nFailed, 3);
}

INSTANTIATE_TEST_SUITE_P(Captures, CaptureFlushFaults,
                         ::testing::Values(FaultCase{"Compact", true}, FaultCase{"Flat", false}),
                         [](const ::testing::TestParamInfo<FaultCase>& info) {
                             return std::string(info.param.pszName);
                         });

class CaptureImagePath : public PlxceTest {};

// The image path names the unit's own disk: directly, through a symbolic
// link, through a hard link, or (a real block device) its device node. Each
// is refused before anything is written, and the disk is as it was.
TEST_F(CaptureImagePath, TheUnitsOwnDiskIsRefusedUnderEveryName) {
    const UnitDisk unit = MakeCaptureSource(m_dir.File("unit.img"), 4, 40);
    const std::vector<uint8_t> before = ReadFileBytes(unit.strPath);
    ASSERT_EQ(symlink(unit.strPath.c_str(), m_dir.File("link.plx").c_str()), 0);
    ASSERT_EQ(link(unit.strPath.c_str(), m_dir.File("hard.plx").c_str()), 0);
    for (const char* pszMode : {"-imgcopy", "-flatcopy"}) {
        for (const char* pszName : {"unit.img", "link.plx", "hard.plx"}) {
            SCOPED_TRACE(std::string(pszMode) + " " + pszName);
            ProcessResult r = Run({pszMode, "-nor", pszName}, "", UnitEnv(unit.Device()));
            EXPECT_NE(r.nExitCode, 0) << r.strStdout;
            EXPECT_NE(r.strStdout.find(std::string(pszMode) == "-imgcopy" ? "Couldn't open target PLX file"
                                                                          : "Failed to open image file"),
                      std::string::npos)
                << r.strStdout;
            EXPECT_EQ(ReadFileBytes(unit.strPath), before);
            struct stat st;
            EXPECT_EQ(lstat(m_dir.File(std::string(pszName) + ".partial").c_str(), &st), -1);
        }
    }
    LoopDevice loop(unit.strPath);
    if (loop.Device().empty()) GTEST_SKIP() << loop.Why();
    std::string strNode = loop.Device();
    std::replace(strNode.begin(), strNode.end(), '/', '\\');
    for (const char* pszMode : {"-imgcopy", "-flatcopy"}) {
        SCOPED_TRACE(std::string(pszMode) + " " + loop.Device());
        ProcessResult r = Run({pszMode, "-nor", strNode}, "", UnitEnv(loop.Device() + ",heads=16"));
        EXPECT_NE(r.nExitCode, 0) << r.strStdout;
        EXPECT_EQ(ReadFileBytes(unit.strPath), before);
    }
}

class ImageFileFull : public PlxceTest {};

// The image file cannot grow past a limit (as on a full file system): the
// compact image is deleted, the flat image keeps its placeholder header
// beside its path, which the flat write and the restore refuse; an earlier
// image at the path and the unit are as they were. The limit is the
// process's own (RLIMIT_FSIZE, with SIGXFSZ ignored, so that a write past
// it fails with EFBIG), set once the tool has printed its first line: under
// Wine the session's server, which a first run may start, must not get it.
TEST_F(ImageFileFull, NeverASuccessAndNothingLeftToRestore) {
    const UnitDisk unit = MakeCaptureSource(m_dir.File("unit.img"), 4, 40);
    const std::vector<uint8_t> unitBefore = ReadFileBytes(unit.strPath);
    // Limits in 512-byte blocks: above every sector the exclusion writes on
    // the unit, below the image's size.
    for (const auto& [pszMode, nBlocks] :
         std::vector<std::pair<const char*, int>>{{"-imgcopy", 512}, {"-flatcopy", 4096}}) {
        SCOPED_TRACE(pszMode);
        const std::vector<uint8_t> earlier(8192, 0xA5);
        WriteFileBytes(m_dir.File("full.plx"), earlier);
        // The disk is slowed, so that the limit is there before the image is
        // written.
        ProcessOptions options = Options("", UnitEnv(unit.Device() + ",delay=2"));
        options.launcher = {"/bin/sh", "-c", "trap '' XFSZ; exec \"$@\"", "sh"};
        bool fLimited = false;
        const rlim_t cbLimit = static_cast<rlim_t>(nBlocks) * 512;
        options.onStdout = [&](pid_t pid, const std::string&) {
            if (fLimited) return;
            const rlimit limit = {cbLimit, cbLimit};
            fLimited = prlimit(pid, RLIMIT_FSIZE, &limit, nullptr) == 0;
        };
        ProcessResult r = RunPlxce({pszMode, "-y", "full.plx"}, options);
        ASSERT_TRUE(fLimited) << r.strStdout << r.strStderr;
        EXPECT_NE(r.nExitCode, 0) << r.strStdout;
        EXPECT_EQ(r.strStderr.find("reset requested"), std::string::npos);
        EXPECT_EQ(ReadFileBytes(unit.strPath), unitBefore);
        EXPECT_EQ(ReadFileBytes(m_dir.File("full.plx")), earlier);
        const std::vector<uint8_t> image = BytesIfAny(m_dir.File("full.plx.partial"));
        if (std::string(pszMode) == "-imgcopy") {
            EXPECT_NE(r.strStdout.find("ERROR: An error occurred, copy failed...\r\n"), std::string::npos)
                << r.strStdout;
            EXPECT_TRUE(image.empty());
            continue;
        }
        EXPECT_NE(r.strStdout.find("***ERROR*** fwrite(pBuffer,1,"), std::string::npos) << r.strStdout;
        ASSERT_GE(image.size(), IMAGE_HEADER_BYTES);
        EXPECT_FALSE(ImageHeaderValid(image.data()));
        const std::string strTarget = m_dir.File("target.img");
        MakeSparseFile(strTarget, 40320ull * 512);
        const std::vector<uint8_t> targetBefore = ReadFileBytes(strTarget);
        EXPECT_NE(Run({"-y", "-writeflat", "full.plx.partial"}, "", {{"PLXCE_DSK1", strTarget}}).nExitCode, 0);
        EXPECT_NE(Run({"-y", "-xb", "full.plx.partial"}, "", {{"PLXCE_DSK1", strTarget}}).nExitCode, 0);
        EXPECT_EQ(ReadFileBytes(strTarget), targetBefore);
    }
}

}  // namespace
