// plxce-image write and capture judged by what the project did not write:
// every disk written is judged by fsck.fat and mtools, compared byte for
// byte with what plxce's own restore (of the image, or of repack's image)
// writes onto the same disk, and its refusals by disks that stay as they
// were; captures are compared byte for byte with plxce's own.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "ondisk/le.h"
#include "tests/imagetool/imagetool_fixture.h"
#include "tests/imagetool/written_disks.h"
#include "tests/support/hostile_corpus.h"
#include "tests/support/loop_device.h"

using namespace testsupport;

namespace {

constexpr uint64_t k64MiB = 131072;  // disk sizes in sectors
constexpr uint64_t k512MiB = 1048576;
constexpr uint64_t k2GiB = 4194304;
constexpr uint64_t k4GiB = 8388608;

// The volume ID the restore put into the disk's boot record, as
// --volume-id takes it.
std::string VolumeIdOf(const std::string& strDisk) {
    const std::vector<uint8_t> pbr = ReadFileRange(strDisk, PartitionOf(strDisk).qwStart * 512, 512);
    char sz[16];
    snprintf(sz, sizeof(sz), "%08X", LeGet32(pbr.data(), 39));
    return sz;
}

// Two disk files hold the same bytes: compared where either holds data
// (holes read as zeros in both), so that large sparse disks compare fast.
bool SameBytes(const std::string& strA, const std::string& strB) {
    struct stat a, b;
    if (stat(strA.c_str(), &a) != 0 || stat(strB.c_str(), &b) != 0 || a.st_size != b.st_size) return false;
    const int fdA = open(strA.c_str(), O_RDONLY | O_CLOEXEC), fdB = open(strB.c_str(), O_RDONLY | O_CLOEXEC);
    std::vector<std::pair<uint64_t, uint64_t>> ranges = DataExtents(fdA, a.st_size);
    for (const auto& e : DataExtents(fdB, b.st_size)) ranges.push_back(e);
    bool fSame = fdA >= 0 && fdB >= 0;
    std::vector<uint8_t> bufA(1 << 20), bufB(1 << 20);
    for (const auto& [qwStart, qwEnd] : ranges) {
        for (uint64_t qw = qwStart; fSame && qw < qwEnd;) {
            const size_t cb = static_cast<size_t>(std::min<uint64_t>(bufA.size(), qwEnd - qw));
            fSame = pread(fdA, bufA.data(), cb, static_cast<off_t>(qw)) == static_cast<ssize_t>(cb) &&
                    pread(fdB, bufB.data(), cb, static_cast<off_t>(qw)) == static_cast<ssize_t>(cb) &&
                    memcmp(bufA.data(), bufB.data(), cb) == 0;
            qw += cb;
        }
    }
    close(fdA);
    close(fdB);
    return fSame;
}

// Where a piece of nk.bin (the fixture's 300000-byte file) lies in the file
// at strPath, searched in its first cbSearch bytes; npos when it is not.
size_t OffsetOfNkBin(const std::string& strPath, size_t cbSearch = 24u << 20) {
    const std::vector<uint8_t> bytes = ReadFileRange(strPath, 0, cbSearch);
    return std::string(bytes.begin(), bytes.end()).find(Pattern(300000, 3).substr(150000, 4096));
}

// Inverts one bit of the byte at qwOffset of the file.
void FlipByte(const std::string& strPath, uint64_t qwOffset) {
    const int fd = open(strPath.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    uint8_t b = 0;
    ASSERT_EQ(pread(fd, &b, 1, static_cast<off_t>(qwOffset)), 1);
    b ^= 0x10;
    ASSERT_EQ(pwrite(fd, &b, 1, static_cast<off_t>(qwOffset)), 1);
    close(fd);
}

class ImageToolWrite : public ImageToolCaptures {
  protected:
    // A fresh sparse disk file of qwSectors sectors in the test's folder.
    std::string Disk(const std::string& strName, uint64_t qwSectors) {
        const std::string strPath = m_dir.File(strName);
        unlink(strPath.c_str());
        MakeSparseFile(strPath, qwSectors * 512);
        return strPath;
    }
    // Each disk of a written run holds a volume fsck.fat passes, with the
    // tree the image holds.
    void ExpectSoundDisk(const std::string& strDisk) { ExpectDiskHolds(strDisk, m_expected); }
    ProcessResult Capture(const std::vector<std::string>& args) {
        ProcessOptions options;
        options.strWorkDir = m_dir.Path();
        options.env["PLXCE_LOCAL_TIME"] = CAPTURE_TIME;
        std::vector<std::string> all = {"capture"};
        all.insert(all.end(), args.begin(), args.end());
        return RunPlxceImage(all, options);
    }
};

// Three disks in one run, each laid out for its own size: the 2 GiB one
// gets the image repacked to clusters that fill it; the image is read once.
TEST_F(ImageToolWrite, ThreeDisksAtOnceEachLaidOutForItsSize) {
    const std::vector<std::string> disks = {Disk("d64.img", k64MiB), Disk("d512.img", k512MiB), Disk("d2g.img", k2GiB)};
    const Json j = ToolJson({"write", "compact.plx", disks[0], disks[1], disks[2], "--yes"});
    ASSERT_TRUE(j["sound"].get<bool>()) << j.dump(1);
    EXPECT_EQ(j["imageBytesReadAgain"], 0);
    EXPECT_LE(j["imageBytesRead"].get<uint64_t>(), ReadFileBytes(m_dir.File("compact.plx")).size());
    const uint64_t rgSectors[] = {k64MiB, k512MiB, k2GiB};
    for (size_t i = 0; i < disks.size(); ++i) {
        const Json& d = j["disks"][i];
        EXPECT_TRUE(d["written"].get<bool>() && d["verified"].get<bool>()) << d.dump(1);
        ExpectSoundDisk(disks[i]);
        // Every disk's partition covers it but for the first track and the
        // last part of a cluster.
        EXPECT_GE(PartitionOf(disks[i]).qwSectors, rgSectors[i] * 99 / 100) << disks[i];
    }
    EXPECT_EQ(j["disks"][2]["layout"]["repackedFrom"], 4);
    EXPECT_EQ(j["disks"][2]["layout"]["sectorsPerCluster"], 64);
    // Without a sum the image is hashed all the same, for the record.
    const std::string strSha = Sha256sum(m_dir.File("compact.plx"));
    for (const Json& d : j["disks"]) EXPECT_EQ(d["imageSha256"], strSha);
    EXPECT_FALSE(j["sum"]["present"].get<bool>());
    // The text: one line per disk, and one that says the data is not checked.
    const ProcessResult text = Tool({"write", "compact.plx", disks[0], disks[1], disks[2], "--yes"});
    EXPECT_EQ(text.nExitCode, 0);
    EXPECT_EQ(std::count(text.strStdout.begin(), text.strStdout.end(), '\n'), 3) << text.strStdout;
    EXPECT_NE(text.strStdout.find("d2g.img: written and verified: "), std::string::npos) << text.strStdout;
    EXPECT_NE(text.strStderr.find("no compact.plx.sha256 beside it, so its data is not checked"), std::string::npos)
        << text.strStderr;
}

// With its IMAGE.sha256, an image with one flipped data byte (which
// plxce's checks and a verify against the same image cannot see) gives no
// disk a partition table: each disk is reported, and the run names the sum
// file and both sums. --no-sum writes them, and says that it does not check.
TEST_F(ImageToolWrite, ASumThatDoesNotMatchGivesNoDiskAPartitionTable) {
    for (const char* pszImage : {"compact.plx", "flat.plx"}) {
        SCOPED_TRACE(pszImage);
        const std::string strImage = m_dir.File(pszImage);
        ASSERT_EQ(Tool({"sum", pszImage}).nExitCode, 0);
        const std::string strExpected = Sha256sum(strImage);
        const size_t nData = OffsetOfNkBin(strImage);
        ASSERT_NE(nData, std::string::npos);
        FlipByte(strImage, nData + 1234);
        const std::string strActual = Sha256sum(strImage);
        const std::vector<std::string> disks = {Disk("a.img", k64MiB * 2), Disk("b.img", k512MiB),
                                                Disk("c.img", k2GiB)};
        const ProcessResult r = Tool({"write", pszImage, disks[0], disks[1], disks[2], "--yes"});
        EXPECT_EQ(r.nExitCode, 1);
        EXPECT_NE(r.strStderr.find(std::string(pszImage) + " does not match " + pszImage + ".sha256"),
                  std::string::npos)
            << r.strStderr;
        EXPECT_NE(r.strStderr.find(strExpected), std::string::npos) << r.strStderr;
        EXPECT_NE(r.strStderr.find(strActual), std::string::npos) << r.strStderr;
        for (const std::string& strDisk : disks) {
            EXPECT_FALSE(HasMbrSignature(strDisk)) << strDisk;
            EXPECT_NE(r.strStderr.find(strDisk + ": FAILED: the image does not match"), std::string::npos)
                << r.strStderr;
        }
        const Json j = ToolJson({"write", pszImage, disks[0], disks[1], disks[2], "--yes"}, 1);
        EXPECT_FALSE(j["sum"]["matches"].get<bool>()) << j.dump(1);
        for (const Json& d : j["disks"]) EXPECT_EQ(d["imageSha256"], strActual);
        // --no-sum: written as the image is, and said so.
        const ProcessResult unchecked = Tool({"write", pszImage, disks[0], disks[1], disks[2], "--yes", "--no-sum"});
        EXPECT_EQ(unchecked.nExitCode, 0) << unchecked.strStderr;
        EXPECT_NE(
            unchecked.strStderr.find("--no-sum: its data is not checked against " + std::string(pszImage) + ".sha256"),
            std::string::npos)
            << unchecked.strStderr;
        for (const std::string& strDisk : disks) {
            ASSERT_TRUE(HasMbrSignature(strDisk)) << strDisk;
            const Partition p = PartitionOf(strDisk);
            EXPECT_EQ(FsckProblems(FsckVolume(strDisk, p.qwStart * 512, p.qwSectors * 512)), "") << strDisk;
        }
        // verify sees the disk holds the image, and that the image is not
        // what its sum says.
        const ProcessResult verify = Tool({"verify", pszImage, disks[2]});
        EXPECT_EQ(verify.nExitCode, 1);
        EXPECT_NE(verify.strStderr.find("does not match " + std::string(pszImage) + ".sha256"), std::string::npos)
            << verify.strStderr;
        EXPECT_EQ(Tool({"verify", pszImage, disks[2], "--no-sum"}).nExitCode, 0);
    }
}

// verify holds what write made, on every size: the image as it is (64 MiB)
// and repacked for the disk (512 MiB to 4 GiB), or as plxce's restore lays
// it out (--as-unit); a flipped byte of a file or of the partition table
// fails it, naming what differs.
TEST_F(ImageToolWrite, VerifyHoldsWhatWriteMadeOnEverySize) {
    const uint64_t rgSectors[] = {k64MiB, k512MiB, k2GiB, k4GiB};
    std::vector<std::string> disks;
    for (uint64_t qwSectors : rgSectors) disks.push_back(Disk("d" + std::to_string(qwSectors) + ".img", qwSectors));
    const Json j = ToolJson({"write", "compact.plx", disks[0], disks[1], disks[2], disks[3], "--yes"});
    ASSERT_TRUE(j["sound"].get<bool>()) << j.dump(1);
    const std::string strUnit = Disk("as-unit.img", k2GiB);
    ASSERT_EQ(Tool({"write", "compact.plx", strUnit, "--yes", "--as-unit"}).nExitCode, 0);
    disks.push_back(strUnit);
    for (size_t i = 0; i < disks.size(); ++i) {
        const std::string& strDisk = disks[i];
        SCOPED_TRACE(strDisk);
        ExpectSoundDisk(strDisk);
        const Json v = ToolJson({"verify", "compact.plx", strDisk});
        EXPECT_TRUE(v["equal"].get<bool>()) << v.dump(1);
        EXPECT_EQ(v["repackedTo"].is_null(), i == 0 || strDisk == strUnit) << v.dump(1);
        const size_t nData = OffsetOfNkBin(strDisk);
        ASSERT_NE(nData, std::string::npos);
        struct Flip {
            uint64_t qwOffset;
            const char* pszSaid;
        };
        for (const Flip& f :
             {Flip{nData + 99, "/Windows/nk.bin: differs at byte"}, Flip{446 + 6, "partition 1's end (CHS) differs"}}) {
            FlipByte(strDisk, f.qwOffset);
            const ProcessResult bad = Tool({"verify", "compact.plx", strDisk});
            FlipByte(strDisk, f.qwOffset);
            EXPECT_EQ(bad.nExitCode, 1);
            EXPECT_NE(bad.strStderr.find(f.pszSaid), std::string::npos) << bad.strStderr;
        }
    }
}

// --as-unit writes exactly what plxce's restore writes onto that disk, and
// without it a disk the image's clusters would limit gets exactly what
// plxce's restore of repack's image writes. The volume ID (the restore's
// tick counter) is given as plxce's disk has it.
TEST_F(ImageToolWrite, AsUnitIsPlxcesRestoreAndTheRepackIsRepacks) {
    struct Case {
        uint64_t qwSectors;
        const char* pszRepack;  // the cluster size write repacks to, or nullptr
    };
    for (const Case& c : {Case{k64MiB, nullptr}, Case{k512MiB, "32"}, Case{k2GiB, "64"}}) {
        SCOPED_TRACE(c.qwSectors);
        const std::string strUnit = Disk("unit-restore.img", c.qwSectors);
        ASSERT_EQ(Restore("compact.plx", strUnit, c.qwSectors), 0);
        const std::string strDisk = Disk("written.img", c.qwSectors);
        ASSERT_EQ(
            Tool({"write", "compact.plx", strDisk, "--yes", "--as-unit", "--volume-id", VolumeIdOf(strUnit)}).nExitCode,
            0);
        EXPECT_TRUE(SameBytes(strUnit, strDisk));
        if (!c.pszRepack) continue;
        ASSERT_EQ(Tool({"repack", "compact.plx", "repacked.plx", "--cluster-size", c.pszRepack}).nExitCode, 0);
        ASSERT_EQ(Restore("repacked.plx", strUnit, c.qwSectors), 0);
        Disk("written.img", c.qwSectors);
        ASSERT_EQ(Tool({"write", "compact.plx", strDisk, "--yes", "--volume-id", VolumeIdOf(strUnit)}).nExitCode, 0);
        EXPECT_TRUE(SameBytes(strUnit, strDisk));
    }
    // A flat image: written as plxce -writeflat writes it, onto each disk.
    const std::string strUnit = Disk("unit-flat.img", k64MiB * 2);
    ASSERT_EQ(Run({"-writeflat", "-y", "-nor", "flat.plx"}, "", {{"PLXCE_DSK1", strUnit}}).nExitCode, 0);
    const std::string strA = Disk("flat-a.img", k64MiB * 2), strB = Disk("flat-b.img", k64MiB * 2);
    ASSERT_EQ(Tool({"write", "flat.plx", strA, strB, "--yes"}).nExitCode, 0);
    EXPECT_TRUE(SameBytes(strUnit, strA) && SameBytes(strUnit, strB));
}

// Every refusal comes before the first write: the other disks stay as they
// were, and so does a disk the question was not answered for.
TEST_F(ImageToolWrite, RefusalsComeBeforeAnyDiskIsWritten) {
    const std::string strA = Disk("a.img", k64MiB), strB = Disk("b.img", k512MiB);
    symlink(strA.c_str(), m_dir.File("a-again.img").c_str());
    const std::string strSmall = Disk("small.img", 8000);
    struct Case {
        std::vector<std::string> args;
        int nExit;
        const char* pszWhy;
    };
    const std::vector<Case> cases = {
        {{"compact.plx", strA, strSmall, strB, "--yes"}, 1, "Target disk is too small"},
        {{"compact.plx", strA, m_dir.File("compact.plx"), strB, "--yes"}, 1, "is the image itself"},
        {{"compact.plx", strA, m_dir.File("a-again.img"), "--yes"}, 1, "is the same disk as"},
        {{"compact.plx", strA, m_dir.File("missing.img"), "--yes"}, 1, "truncate -s"},
        {{"compact.plx", strA, strB}, 2, "give --yes"},  // standard input is no terminal
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pszWhy);
        std::vector<std::string> args = {"write"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const ProcessResult r = Tool(args);
        EXPECT_EQ(r.nExitCode, c.nExit);
        EXPECT_NE(r.strStderr.find(c.pszWhy), std::string::npos) << r.strStderr;
        EXPECT_TRUE(Untouched(strA) && Untouched(strB));
    }
    // On a terminal, anything but yes writes nothing; yes writes.
    const std::string strLine = "'" + PlxceImagePath() + "' write compact.plx '" + strA + "'";
    ProcessOptions options;
    options.strWorkDir = m_dir.Path();
    options.strStdin = "n\n";
    EXPECT_NE(RunProcess({"script", "-qec", strLine, "/dev/null"}, options).strStdout.find("[y/N]"), std::string::npos);
    EXPECT_TRUE(Untouched(strA));
    options.strStdin = "y\n";
    const ProcessResult yes = RunProcess({"script", "-qec", strLine, "/dev/null"}, options);
    EXPECT_NE(yes.strStdout.find("written and verified"), std::string::npos) << yes.strStdout;
    ExpectSoundDisk(strA);
}

// The restore's hostile images: with --as-unit write decides as check
// decides (plxce's plan) for a disk as small as the corpus's target; and
// with a 2 GiB disk beside it (which gets the image repacked), a refusal
// leaves both disks as they were, and a write gives volumes fsck.fat passes
// (but for the chain of an empty file that names a cluster, on the disk
// written as the unit writes it) holding the tree mtools reads.
TEST_F(ImageToolWrite, HostileImagesAreRefusedOrWrittenSound) {
    std::vector<TreeItem> tree;
    const std::vector<HostileImage> corpus = HostileImageCorpus(m_dir.Path(), &tree);
    ASSERT_FALSE(corpus.empty());
    for (const HostileImage& c : corpus) {
        SCOPED_TRACE(c.strName);
        WriteFileBytes(m_dir.File("case.plx"), c.bytes);
        const std::string strSmall = Disk("small.img", kTargetSectors), strLarge = Disk("large.img", k2GiB);
        const ProcessResult check = Tool({"check", "case.plx", "--target", std::to_string(kTargetSectors)});
        const ProcessResult unit = Tool({"write", "case.plx", strSmall, "--yes", "--as-unit", "--no-verify"});
        EXPECT_EQ(unit.nExitCode == 0, check.nExitCode == 0) << unit.strStderr << check.strStderr;
        Disk("small.img", kTargetSectors);
        const ProcessResult both = Tool({"write", "case.plx", strSmall, strLarge, "--yes"});
        if (both.nExitCode != 0) {
            EXPECT_EQ(c.pszEmptyWithChain, nullptr) << both.strStderr;
            EXPECT_TRUE(Untouched(strSmall) && Untouched(strLarge)) << both.strStderr;
            continue;
        }
        // The small disk is written as the unit writes it: an empty file that
        // names a cluster keeps a one-cluster chain there. The repack for the
        // large disk lays every file by its size, as a capture does.
        const std::string problems[] = {EmptyFileChainComplaint(c.pszEmptyWithChain), ""};
        int nDisk = 0;
        for (const std::string& strDisk : {strSmall, strLarge}) {
            const Partition p = PartitionOf(strDisk);
            EXPECT_EQ(FsckProblems(FsckVolume(strDisk, p.qwStart * 512, p.qwSectors * 512)), problems[nDisk++])
                << strDisk;
            if (!c.pszDetail) {
                EXPECT_EQ(DescribeTreeDifference(SortedTree(c.restored), ReadVolumeTree(strDisk, p.qwStart * 512)), "")
                    << strDisk;
            }
        }
    }
}

// Real block devices: one held exclusively by another program, one with a
// mounted file system, and one that is not removable are refused, before
// any disk is written; --force writes the last.
TEST_F(ImageToolWrite, HeldMountedAndFixedBlockDevicesAreRefused) {
    const std::string strBacking = Disk("loop.img", k64MiB * 2);
    LoopDevice loop(strBacking);
    if (loop.Device().empty()) GTEST_SKIP() << loop.Why();
    const std::string strA = Disk("a.img", k64MiB), strB = Disk("b.img", k512MiB);
    const std::vector<std::string> args = {"write", "compact.plx", strA, loop.Device(), strB, "--yes", "--force"};
    {
        const int fdHeld = open(loop.Device().c_str(), O_RDONLY | O_EXCL | O_CLOEXEC);
        ASSERT_GE(fdHeld, 0);
        const ProcessResult held = Tool(args);
        close(fdHeld);
        EXPECT_EQ(held.nExitCode, 1);
        EXPECT_NE(held.strStderr.find(loop.Device() + ": in use by another program"), std::string::npos)
            << held.strStderr;
        EXPECT_TRUE(Untouched(strA) && Untouched(strB) && Untouched(strBacking));
    }
    const ProcessResult fixed = Tool({"write", "compact.plx", strA, loop.Device(), "--yes"});
    EXPECT_EQ(fixed.nExitCode, 1);
    EXPECT_NE(fixed.strStderr.find("not a removable disk"), std::string::npos) << fixed.strStderr;
    EXPECT_TRUE(Untouched(strA) && Untouched(strBacking));
    const Json forced = ToolJson({"write", "compact.plx", loop.Device(), "--yes", "--force"});
    EXPECT_TRUE(forced["sound"].get<bool>()) << forced.dump(1);
    EXPECT_EQ(forced["disks"][0]["model"], "loop device of " + strBacking);
    ExpectSoundDisk(strBacking);
    // A mounted file system: the disk holds part of the running system.
    ASSERT_EQ(RunProcess({"mkfs.ext2", "-q", "-F", loop.Device()}).nExitCode, 0);
    const std::string strMount = m_dir.File("mnt");
    mkdir(strMount.c_str(), 0755);
    MountGuard guard{strMount, mount(loop.Device().c_str(), strMount.c_str(), "ext2", MS_RDONLY, nullptr) == 0};
    if (!guard.fMounted) GTEST_SKIP() << "the loop device cannot be mounted here: " << strerror(errno);
    const ProcessResult mounted = Tool(args);
    guard.Unmount();
    EXPECT_EQ(mounted.nExitCode, 1);
    EXPECT_NE(mounted.strStderr.find("is mounted on " + strMount), std::string::npos) << mounted.strStderr;
    EXPECT_TRUE(Untouched(strA) && Untouched(strB));
}

// A disk that fails mid-way (its file system fills up) fails alone: the
// others are written and verified, and it holds no partition table.
TEST_F(ImageToolWrite, AFailingDiskFailsAlone) {
    const std::string strSmallFs = m_dir.File("small-fs");
    mkdir(strSmallFs.c_str(), 0755);
    MountGuard guard{strSmallFs, mount("tmpfs", strSmallFs.c_str(), "tmpfs", 0, "size=160k") == 0};
    if (!guard.fMounted) GTEST_SKIP() << "a small tmpfs cannot be mounted here: " << strerror(errno);
    const std::string strFull = strSmallFs + "/full.img";
    MakeSparseFile(strFull, k64MiB * 512);
    const std::string strA = Disk("a.img", k512MiB), strB = Disk("b.img", k2GiB);
    const Json j = ToolJson({"write", "compact.plx", strA, strFull, strB, "--yes"}, 1);
    EXPECT_FALSE(j["sound"].get<bool>());
    EXPECT_FALSE(j["disks"][1]["written"].get<bool>());
    EXPECT_NE(j["disks"][1]["error"].get<std::string>().find("No space left"), std::string::npos) << j.dump(1);
    EXPECT_NE(j["disks"][1]["error"].get<std::string>().find("holds no partition table"), std::string::npos);
    EXPECT_FALSE(HasMbrSignature(strFull));
    for (const std::string& strDisk : {strA, strB}) {
        ExpectSoundDisk(strDisk);
    }
    EXPECT_TRUE(j["disks"][0]["verified"].get<bool>() && j["disks"][2]["verified"].get<bool>());
}

// Stopped at any moment by SIGINT, SIGTERM or SIGKILL, every disk is
// either written whole (and says so when the run could say it) or holds no
// partition table; a run stopped by a signal it handles never exits 0
// unless every disk was done.
TEST_F(ImageToolWrite, StoppedRunsLeaveNoDiskThatPassesForDone) {
    UnitDiskRecipe recipe;
    recipe.qwTotalSectors = 130 * UNIT_CYLINDER;
    recipe.tree = {{"Windows/big.bin", false, Pattern(24 << 20, 7)}, {"small.txt", false, "small"}};
    ASSERT_TRUE(MakeUnitDisk(m_dir.File("big-unit.img"), recipe));
    ASSERT_EQ(Tool({"convert", "big-unit.img", "big.plx"}).nExitCode, 0);
    for (const char* pszSignal : {"INT", "TERM", "KILL"}) {
        for (const char* pszDelay : {"0.01", "0.05", "0.1", "0.2"}) {
            SCOPED_TRACE(std::string(pszSignal) + " after " + pszDelay + " s");
            const std::string strA = Disk("a.img", k64MiB), strB = Disk("b.img", k2GiB);
            // A background job of a script ignores SIGINT unless told not to.
            const std::string strScript = "env --default-signal=INT,TERM,HUP '" + PlxceImagePath() +
                                          "' write big.plx a.img b.img --yes -q --as-unit & pid=$!; sleep " + pszDelay +
                                          "; kill -" + pszSignal + " $pid; wait $pid";
            ProcessOptions options;
            options.strWorkDir = m_dir.Path();
            const ProcessResult r = RunProcess({"/bin/sh", "-c", strScript}, options);
            bool fAllDone = true;
            for (const std::string& strDisk : {strA, strB}) {
                if (!HasMbrSignature(strDisk)) {
                    fAllDone = false;
                    continue;
                }
                // A partition table only over a finished disk.
                EXPECT_EQ(Tool({"verify", "big.plx", strDisk}).nExitCode, 0) << strDisk;
            }
            if (r.nExitCode == 0) {
                EXPECT_TRUE(fAllDone) << r.strStdout << r.strStderr;
            }
            // Stopped by a signal it handles: it says which disks are incomplete.
            if (r.nExitCode == 1) {
                EXPECT_NE(r.strStderr.find("stopped by"), std::string::npos) << r.strStderr;
            }
        }
    }
    // A capture stopped so ends with no image and nothing beside it; the
    // disk was only read.
    const std::vector<uint8_t> unit = ReadFileBytes(m_dir.File("big-unit.img"));
    for (const char* pszDelay : {"0.01", "0.05"}) {
        SCOPED_TRACE(std::string("capture, INT after ") + pszDelay + " s");
        unlink(m_dir.File("stopped.plx").c_str());
        unlink(m_dir.File("stopped.plx.sha256").c_str());
        const std::string strScript = "env --default-signal=INT '" + PlxceImagePath() +
                                      "' capture big-unit.img stopped.plx -q & pid=$!; sleep " + pszDelay +
                                      "; kill -INT $pid; wait $pid";
        ProcessOptions options;
        options.strWorkDir = m_dir.Path();
        const ProcessResult r = RunProcess({"/bin/sh", "-c", strScript}, options);
        if (r.nExitCode == 0) continue;  // done before the signal
        // Stopped (not killed before its handler was there): it says so.
        if (r.nExitCode == 1) {
            EXPECT_NE(r.strStderr.find("no image was made"), std::string::npos) << r.strStderr;
        }
        EXPECT_EQ(access(m_dir.File("stopped.plx").c_str(), F_OK), -1);
        EXPECT_EQ(RunShell("ls -a '" + m_dir.Path() + "' | grep -c stopped.plx; true").strStdout, "0\n");
    }
    EXPECT_TRUE(ReadFileBytes(m_dir.File("big-unit.img")) == unit);
}

// On a terminal, write shows one progress line per disk and capture one
// line, each with a rate and the time left; with a pipe, none.
TEST_F(ImageToolWrite, ProgressOnATerminalOnly) {
    UnitDiskRecipe recipe;
    recipe.qwTotalSectors = 130 * UNIT_CYLINDER;
    recipe.tree = {{"Windows/big.bin", false, Pattern(12 << 20, 7)}, {"IMAGE.INI", false, UnitIni()}};
    ASSERT_TRUE(MakeUnitDisk(m_dir.File("big-unit.img"), recipe));
    ASSERT_EQ(Tool({"convert", "big-unit.img", "big.plx"}).nExitCode, 0);
    Disk("a.img", k64MiB);
    Disk("b.img", k512MiB);
    const std::string strTool = "'" + PlxceImagePath() + "'";
    static const std::regex line(
        "[0-9.]+ (B|KiB|MiB) of [0-9.]+ MiB  [0-9]+%  [0-9.]+ (B|KiB|MiB|GiB)/s  [0-9:]+ left");
    ProcessOptions options;
    options.strWorkDir = m_dir.Path();
    const ProcessResult write =
        RunProcess({"script", "-qec", strTool + " write big.plx a.img b.img --yes >/dev/null", "/dev/null"}, options);
    EXPECT_EQ(write.nExitCode, 0) << write.strStdout;
    for (const char* pszDisk : {"a.img  writing  ", "b.img  writing  ", "a.img  verifying  "}) {
        EXPECT_TRUE(std::regex_search(write.strStdout, std::regex(std::string(pszDisk) + "[0-9.]+ (B|KiB|MiB) of")))
            << pszDisk << write.strStdout;
    }
    EXPECT_TRUE(std::regex_search(write.strStdout, line)) << write.strStdout;
    // The verify counts the bytes it compares once: no more than were written.
    std::smatch written, verified;
    ASSERT_TRUE(
        std::regex_search(write.strStdout, written, std::regex("a\\.img  writing  [^\\r\\n]* of ([0-9.]+) MiB")));
    ASSERT_TRUE(
        std::regex_search(write.strStdout, verified, std::regex("a\\.img  verifying  [^\\r\\n]* of ([0-9.]+) MiB")));
    EXPECT_LE(std::stod(verified[1]), std::stod(written[1])) << write.strStdout;
    EXPECT_GE(std::stod(verified[1]), 12.0) << write.strStdout;
    const ProcessResult capture = RunProcess(
        {"script", "-qec", strTool + " capture big-unit.img again.plx --heads 16 >/dev/null", "/dev/null"}, options);
    EXPECT_EQ(capture.nExitCode, 0) << capture.strStdout;
    EXPECT_TRUE(std::regex_search(capture.strStdout, line)) << capture.strStdout;
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"write", "big.plx", "a.img", "b.img", "--yes"},
          std::vector<std::string>{"capture", "big-unit.img", "again.plx"}}) {
        const ProcessResult piped = Tool(args);
        EXPECT_EQ(piped.nExitCode, 0) << piped.strStderr;
        EXPECT_EQ(piped.strStderr.find(" left"), std::string::npos) << piped.strStderr;
    }
}

// capture makes the images plxce -imgcopy and -flatcopy make of the same
// disk with the same clock, never writes the disk, and writes IMAGE.sha256.
TEST_F(ImageToolWrite, CaptureIsPlxcesCaptureAndLeavesTheDisk) {
    const std::vector<uint8_t> unit = ReadFileBytes(m_unit.strPath);
    ASSERT_EQ(Capture({m_unit.strPath, "compact-tool.plx", "--heads", "16"}).nExitCode, 0);
    ASSERT_EQ(Capture({m_unit.strPath, "flat-tool.plx", "--heads", "16", "--flat"}).nExitCode, 0);
    EXPECT_TRUE(SameBytes(m_dir.File("compact.plx"), m_dir.File("compact-tool.plx")));
    EXPECT_TRUE(SameBytes(m_dir.File("flat.plx"), m_dir.File("flat-tool.plx")));
    EXPECT_TRUE(ReadFileBytes(m_unit.strPath) == unit);
    ProcessOptions options;
    options.strWorkDir = m_dir.Path();
    EXPECT_EQ(
        RunProcess({"sha256sum", "--check", "--strict", "compact-tool.plx.sha256", "flat-tool.plx.sha256"}, options)
            .nExitCode,
        0);
    // The disk as its own image, or a disk another program holds, is refused.
    const ProcessResult self = Capture({m_unit.strPath, m_unit.strPath, "--heads", "16"});
    EXPECT_EQ(self.nExitCode, 1);
    EXPECT_NE(self.strStderr.find("would replace the disk"), std::string::npos) << self.strStderr;
    const int fdLocked = open(m_unit.strPath.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_EQ(flock(fdLocked, LOCK_EX), 0);
    const ProcessResult held = Capture({m_unit.strPath, "held.plx", "--heads", "16"});
    close(fdLocked);
    EXPECT_EQ(held.nExitCode, 1);
    EXPECT_NE(held.strStderr.find("in use"), std::string::npos) << held.strStderr;
    EXPECT_TRUE(ReadFileBytes(m_unit.strPath) == unit);
    EXPECT_EQ(access(m_dir.File("held.plx").c_str(), F_OK), -1);
}

}  // namespace
