// Every operation puts what it wrote on stable storage before it says it
// succeeded: under strace, the target's last write is followed by an fsync
// or fdatasync of it, and that by the success text (for a capture, by the
// rename that puts the finished image in place, before it). The flat
// capture's data is flushed before its final header is written. On the
// Win32 build the trace is of the Wine process, whose FlushFileBuffers is
// the fsync.
#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/capture_fixture.h"
#include "tests/support/fat_tools.h"
#include "tests/support/plxce_run.h"
#include "tests/support/tempdir.h"
#include "tests/support/wine.h"

using namespace testsupport;

namespace {

// One system call of a trace: its name and the whole line.
struct Call {
    std::string strName;
    std::string strLine;
};

bool StraceWorks() { return RunProcess({"strace", "-o", "/dev/null", "true"}).nExitCode == 0; }

constexpr const char* kWritesAndFlushes =
    "write,pwrite64,pwritev,pwritev2,writev,fsync,fdatasync,rename,renameat,renameat2";
// Every call that moves or positions bytes of a file, flushes it or starts
// its write-back.
constexpr const char* kTransfers =
    "read,write,pread64,pwrite64,readv,writev,preadv,pwritev,preadv2,pwritev2,lseek,fsync,fdatasync,"
    "sync_file_range";

class Durability : public PlxceTest {
  protected:
    // Runs plxce under strace (file descriptors shown with their paths) and
    // returns its calls in order.
    std::vector<Call> Trace(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                            const std::string& strCalls = kWritesAndFlushes) {
        ProcessOptions options = Options("", env);
        options.launcher = {"strace", "-f", "-y", "-o", m_dir.File("trace.txt"), "-e", "trace=" + strCalls};
        // The sanitizers' leak check cannot run under a tracer.
        options.env["ASAN_OPTIONS"] = "detect_leaks=0";
        ProcessResult r = RunPlxce(args, options);
        EXPECT_EQ(r.nExitCode, 0) << r.strStdout << r.strStderr;
        std::vector<Call> calls;
        const std::vector<uint8_t> trace = ReadFileBytes(m_dir.File("trace.txt"));
        std::stringstream stream(std::string(trace.begin(), trace.end()));
        std::string strLine;
        const std::regex call("^[0-9]+ +([a-z0-9_]+)\\(");
        std::smatch m;
        while (std::getline(stream, strLine)) {
            if (std::regex_search(strLine, m, call)) calls.push_back({m[1], strLine});
        }
        return calls;
    }
    static bool IsWrite(const Call& c) { return c.strName.find("write") != std::string::npos; }
    static bool IsFlush(const Call& c) { return c.strName == "fsync" || c.strName == "fdatasync"; }
    // The call's first argument is a descriptor of strPath.
    static bool On(const Call& c, const std::string& strPath) {
        const size_t iOpen = c.strLine.find('(');
        const size_t iPath = c.strLine.find("<" + strPath + ">");
        return iOpen != std::string::npos && iPath != std::string::npos && c.strLine.find_first_of(",)", iOpen) > iPath;
    }
    // The index of the last call that matches, or -1.
    template <class Pred>
    static int Last(const std::vector<Call>& calls, Pred pred) {
        for (int i = static_cast<int>(calls.size()) - 1; i >= 0; --i) {
            if (pred(calls[static_cast<size_t>(i)])) return i;
        }
        return -1;
    }
    // The index of the first call after nFrom that matches, or -1.
    template <class Pred>
    static int Next(const std::vector<Call>& calls, int nFrom, Pred pred) {
        for (size_t i = static_cast<size_t>(nFrom + 1); i < calls.size(); ++i) {
            if (pred(calls[i])) return static_cast<int>(i);
        }
        return -1;
    }
    // The last write of strText to standard output: descriptor 1, or under
    // Wine the file the runner gives the program as its standard output.
    static int SuccessText(const std::vector<Call>& calls, const std::string& strText) {
        return Last(calls, [&](const Call& c) {
            return c.strName == "write" &&
                   (c.strLine.find("write(1") != std::string::npos || c.strLine.find("/stdout>") != std::string::npos) &&
                   c.strLine.find(strText) != std::string::npos;
        });
    }
    // The rename that puts a finished capture in place. Under Wine, Wine's
    // server makes it, a process the trace does not follow: there the bound
    // is the end of the run (a capture's success text comes after it).
    static int Rename(const std::vector<Call>& calls) {
        if (TestingWin32()) return static_cast<int>(calls.size());
        return Last(calls, [](const Call& c) { return c.strName.rfind("rename", 0) == 0; });
    }
    // The last write to strPath is flushed before nBefore (and after nAfter).
    static void ExpectFlushedBefore(const std::vector<Call>& calls, const std::string& strPath, int nBefore) {
        const int nWrite = Last(calls, [&](const Call& c) { return IsWrite(c) && On(c, strPath); });
        ASSERT_GE(nWrite, 0) << "no write to " << strPath;
        const int nFlush = Next(calls, nWrite, [&](const Call& c) { return IsFlush(c) && On(c, strPath); });
        ASSERT_GE(nFlush, 0) << "the last write to " << strPath << " is not flushed";
        EXPECT_LT(nFlush, nBefore) << "flushed only after the success";
    }
};

TEST_F(Durability, EveryOperationFlushesBeforeItSucceeds) {
    if (!StraceWorks()) GTEST_SKIP() << "strace cannot trace here";
    const UnitDisk unit = MakeCaptureSource(m_dir.File("unit.img"), 4, 40);
    const std::string strPartial = m_dir.File("unit.plx.partial");

    // The compact capture: the image flushed, then renamed into place.
    std::vector<Call> calls = Trace({"-imgcopy", "-nor", "unit.plx"}, UnitEnv(unit.Device()));
    int nRename = Rename(calls);
    ASSERT_GE(nRename, 0);
    ExpectFlushedBefore(calls, strPartial, nRename);

    // The flat capture: the data flushed before the header at offset 0 is
    // written, the header flushed, then the rename and the success text.
    calls = Trace({"-flatcopy", "-nor", "flat.plx"}, UnitEnv(unit.Device()));
    const std::string strFlatPartial = m_dir.File("flat.plx.partial");
    const int nHeader = Last(calls, [&](const Call& c) {
        // write(fd, header, 512) or pwrite64(fd, header, 512, 0)
        return IsWrite(c) && On(c, strFlatPartial) && c.strLine.find("!QV_DRN_STAR") != std::string::npos &&
               (c.strLine.find(", 512)") != std::string::npos || c.strLine.find(", 512, 0)") != std::string::npos);
    });
    ASSERT_GE(nHeader, 0);
    const int nDataFlush = Last(calls, [&](const Call& c) { return IsFlush(c) && On(c, strFlatPartial); });
    EXPECT_GT(nDataFlush, nHeader) << "the header is flushed";
    const int nBeforeHeader = Next(calls, -1, [&](const Call& c) { return IsFlush(c) && On(c, strFlatPartial); });
    EXPECT_LT(nBeforeHeader, nHeader) << "the data is flushed before the header is written";
    nRename = Rename(calls);
    const int nFlatDone = SuccessText(calls, "Completed successfully!");
    ASSERT_GE(nFlatDone, 0);
    if (!TestingWin32()) {
        EXPECT_LT(nRename, nFlatDone);
    }
    ExpectFlushedBefore(calls, strFlatPartial, std::min(nRename, nFlatDone));

    // The restore and the flat write: the disk flushed before the success.
    const std::string strTarget = m_dir.File("target.img");
    MakeSparseFile(strTarget, 131072ull * 512);
    calls = Trace({"-y", "-xb", "-nor", "unit.plx"}, {{"PLXCE_DSK1", strTarget}});
    const int nRestored = SuccessText(calls, "Completed successfully!");
    ASSERT_GE(nRestored, 0);
    ExpectFlushedBefore(calls, strTarget, nRestored);
    calls = Trace({"-writeflat", "-y", "-nor", "flat.plx"}, {{"PLXCE_DSK1", unit.Device()}});
    const int nWritten = SuccessText(calls, "Operation completed successfully");
    ASSERT_GE(nWritten, 0);
    ExpectFlushedBefore(calls, unit.strPath, nWritten);
}

// The port gathers the tool's requests of 16 or 32 sectors into large
// system calls on the image and on the disk: passed one by one they would
// be thousands of calls (3,072 for the flat write below).
// This guards that gathering, and that the calls beyond the data stay a
// handful (the header and boot records, the restore's folders and FATs, the
// flushes). It does not pin the size of the port's window: anything that
// moves 256 KiB or more a call on average passes (the port's 1 MiB window
// makes about one call per MiB; tools/bench syscalls prints the figures).
TEST_F(Durability, TheToolsRequestsReachTheImageAndTheDiskGathered) {
    PLXCE_SKIP_ON_WIN32("the gathering of requests is the Linux port's; the Win32 port hands each request of the tool "
                        "to ReadFile and WriteFile as it comes (16 KiB a call for a flat write)");
    if (!StraceWorks()) GTEST_SKIP() << "strace cannot trace here";
    constexpr uint64_t kMiB = 1u << 20;
    constexpr uint64_t kCallsPerMiB = 4;  // at least 256 KiB a call
    auto callsOn = [](const std::vector<Call>& calls, const std::string& strPath) {
        return static_cast<uint64_t>(
            std::count_if(calls.begin(), calls.end(), [&](const Call& c) { return On(c, strPath); }));
    };
    // The flat write: 48 MiB without a header onto a disk of that size.
    const std::string strFlat = m_dir.File("flat.raw"), strTarget = m_dir.File("target.img");
    WriteFileBytes(strFlat, std::vector<uint8_t>(48 * kMiB, 0x6B));
    MakeSparseFile(strTarget, 48 * kMiB);
    std::vector<Call> calls = Trace({"-writeflat", "-y", "-nor", "flat.raw"}, {{"PLXCE_DSK1", strTarget}}, kTransfers);
    std::cout << "flat write of 48 MiB: " << callsOn(calls, strFlat) << " calls on the image, "
              << callsOn(calls, strTarget) << " on the disk\n";
    // Beyond the data: the header test, a first and a last short run,
    // sector 0 written apart, the end of the file, the flushes, the start
    // of the write-back every 32 MiB and the storage manager's looks at
    // the MBR.
    EXPECT_LE(callsOn(calls, strFlat), 48 * kCallsPerMiB + 12) << "on the image";
    EXPECT_LE(callsOn(calls, strTarget), 48 * kCallsPerMiB + 12) << "on the disk";
    EXPECT_TRUE(ReadFileBytes(strTarget) == ReadFileBytes(strFlat));
    // The device is set writing while the data still comes, not only at
    // the flush.
    const int nWriteBack =
        Next(calls, -1, [&](const Call& c) { return c.strName == "sync_file_range" && On(c, strTarget); });
    const int nLastWrite = Last(calls, [&](const Call& c) { return IsWrite(c) && On(c, strTarget); });
    ASSERT_GE(nWriteBack, 0) << "no write-back started on the disk";
    EXPECT_LT(nWriteBack, nLastWrite);

    // The restore of a compact image holding a 40 MiB file onto 96 MiB.
    UnitDiskRecipe plan;
    plan.qwTotalSectors = 100ull * UNIT_CYLINDER;
    plan.dwPartitionStart = UNIT_SPT;
    plan.bSectorsPerCluster = 8;
    plan.wHeads = UNIT_HEADS;
    plan.wSectorsPerTrack = UNIT_SPT;
    plan.fSfdisk = true;
    plan.tree = {{"IMAGE.INI", false, UnitIni()},
                 {"Data/big.bin", false, Pattern(40 * kMiB, 3)},
                 {"Data/Sub/small.txt", false, "small"}};
    const std::string strUnit = m_dir.File("unit.img");
    ASSERT_TRUE(MakeUnitDisk(strUnit, plan));
    ASSERT_EQ(Run({"-imgcopy", "-nor", "unit.plx"}, "", UnitEnv(strUnit + ",heads=16")).nExitCode, 0);
    const std::string strImage = m_dir.File("unit.plx");
    const uint64_t qwImageMiB = (ReadFileBytes(strImage).size() + kMiB - 1) / kMiB;
    MakeSparseFile(strTarget, 96 * kMiB);
    calls = Trace({"-y", "-xb", "-nor", "unit.plx"}, {{"PLXCE_DSK1", strTarget}}, kTransfers);
    std::cout << "restore of " << qwImageMiB << " MiB: " << callsOn(calls, strImage) << " calls on the image, "
              << callsOn(calls, strTarget) << " on the disk\n";
    // Beyond the data: the header, MBR, boot record and folders the plan
    // reads; on the disk the cleared sector 0, the boot record, each
    // folder read and rewritten, the FATs, the MBR, three flushes and the
    // storage manager's looks at the MBR.
    EXPECT_LE(callsOn(calls, strImage), qwImageMiB * kCallsPerMiB + 12) << "on the image";
    EXPECT_LE(callsOn(calls, strTarget), qwImageMiB * kCallsPerMiB + 24) << "on the disk";
    const std::vector<uint8_t> mbr = ReadFileRange(strTarget, 0, 512);
    const uint64_t qwOffset =
        512ull * (mbr[454] | mbr[455] << 8 | mbr[456] << 16 | static_cast<uint32_t>(mbr[457]) << 24);
    EXPECT_EQ(FsckProblems(FsckVolume(strTarget, qwOffset, 96 * kMiB - qwOffset)), "");
}

}  // namespace
