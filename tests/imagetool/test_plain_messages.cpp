// What happened, said plainly: a failure after the new image was renamed
// into place says that it is in place and what was not confirmed, and the
// folder then holds a matching pair or the image alone, never an image
// beside another image's sum; check --writeflat refuses a disk without a
// partition table; sum's line on a pipe is sha256sum's, byte for byte;
// extract flushes what it wrote before it says so.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "tests/crash/crash_model.h"
#include "tests/imagetool/imagetool_fixture.h"

using namespace testsupport;

namespace {

class PlainMessages : public ImageTool {
  protected:
    void SetUp() override {
        m_unit = MakeCaptureSource(m_dir.File("unit.img"), 2, 16);
        // The finished image and sum, made in a folder of their own.
        mkdir(m_dir.File("plain").c_str(), 0777);
        ASSERT_EQ(Tool({"convert", "unit.img", "plain/out.plx", "-q"}).nExitCode, 0);
        m_new = ReadFileBytes(m_dir.File("plain/out.plx"));
        m_newSum = ReadFileBytes(m_dir.File("plain/out.plx.sha256"));
    }
    UnitDisk m_unit;
    std::vector<uint8_t> m_new, m_newSum;
};

// The folder's flush fails at each of the three steps of putting the image
// in place over an older one with its sum: after the old sum's removal,
// after the image's rename, after the sum's rename.
TEST_F(PlainMessages, AFailureAfterTheRenameSaysTheNewImageIsInPlace) {
    const struct {
        int nFailedFlush;
        const char* pszSays;
        bool fNewImage;  // the new image is at the destination (else the old one)
        bool fSum;       // a sum is beside it (the new image's)
    } cases[] = {
        {1, "out.plx.sha256 was removed, but its folder", false, false},
        {2, "the new image is in place, but its folder", true, false},
        {3, "the new image is in place, and", true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("the folder's flush number " + std::to_string(c.nFailedFlush) + " fails");
        const std::string strDir = m_dir.File("case-" + std::to_string(c.nFailedFlush));
        mkdir(strDir.c_str(), 0777);
        WriteFileBytes(strDir + "/out.plx", {'o', 'l', 'd'});
        ASSERT_EQ(Tool({"sum", strDir + "/out.plx", "-q"}).nExitCode, 0);
        ProcessOptions options;
        options.strWorkDir = m_dir.Path();
        PreloadRecordShim(&options, strDir);
        options.env["PLXCE_SHIM_FAIL_DIRSYNC"] = std::to_string(c.nFailedFlush);
        const ProcessResult r = RunPlxceImage({"convert", "unit.img", strDir + "/out.plx", "-q"}, options);
        EXPECT_EQ(r.nExitCode, 1);
        EXPECT_NE(r.strStderr.find(c.pszSays), std::string::npos) << r.strStderr;
        EXPECT_NE(r.strStderr.find("Input/output error"), std::string::npos) << r.strStderr;
        EXPECT_EQ(ReadFileBytes(strDir + "/out.plx") == m_new, c.fNewImage);
        struct stat st;
        EXPECT_EQ(stat((strDir + "/out.plx.sha256").c_str(), &st) == 0, c.fSum);
        EXPECT_TRUE(!c.fSum || ReadFileBytes(strDir + "/out.plx.sha256") == m_newSum);
        EXPECT_EQ(RunShell("ls -A '" + strDir + "' | grep -c tmp; true").strStdout, "0\n");
    }
}

// A disk whose write stopped holds no partition table (sector 0 is
// cleared first and written last): check --writeflat refuses it as a flat
// image, headerless or behind a valid header, and takes the whole disk.
TEST_F(PlainMessages, CheckWriteflatRefusesADiskWithoutAPartitionTable) {
    const std::vector<uint8_t> disk = ReadFileBytes(m_unit.strPath);
    std::vector<uint8_t> stopped = disk;
    std::fill(stopped.begin(), stopped.begin() + 512, 0);
    WriteFileBytes(m_dir.File("stopped.img"), stopped);
    WriteFileBytes(m_dir.File("stopped-flat.plx"), FlatHeader(static_cast<uint32_t>(disk.size() / 512)));
    RunShell("cat '" + m_dir.File("stopped.img") + "' >> '" + m_dir.File("stopped-flat.plx") + "'");
    for (const char* pszName : {"stopped.img", "stopped-flat.plx"}) {
        SCOPED_TRACE(pszName);
        const ProcessResult r = Tool({"check", pszName, "--writeflat", "-q"});
        EXPECT_EQ(r.nExitCode, 1);
        EXPECT_NE(r.strStderr.find("no valid MBR"), std::string::npos) << r.strStderr;
    }
    EXPECT_EQ(Tool({"check", "unit.img", "--writeflat", "-q"}).nExitCode, 0);
}

// On a pipe, sum writes the line sha256sum writes (escapes and all): a
// file of sums, not text for a terminal.
TEST_F(PlainMessages, SumOnAPipeIsSha256sumsLine) {
    for (const char* pszName : {"plain.img", "back\\slash.img"}) {
        SCOPED_TRACE(pszName);
        RunShell("cp '" + m_unit.strPath + "' '" + m_dir.File(pszName) + "'");
        const ProcessResult r = Tool({"sum", pszName});
        ASSERT_EQ(r.nExitCode, 0) << r.strStderr;
        ProcessOptions options;
        options.strWorkDir = m_dir.Path();
        EXPECT_EQ(r.strStdout, RunProcess({"sha256sum", pszName}, options).strStdout);
        EXPECT_EQ(RunProcess({"sha256sum", "-c", std::string(pszName) + ".sha256"}, options).nExitCode, 0);
    }
}

// A FIFO named as the image to read is refused at once (a reader never
// waits for a writer at its other end).
TEST_F(PlainMessages, AFifoNamedAsAnImageIsRefusedNotWaitedOn) {
    ASSERT_EQ(mkfifo(m_dir.File("pipe.plx").c_str(), 0666), 0);
    for (const char* pszCommand : {"check", "sum", "info"}) {
        SCOPED_TRACE(pszCommand);
        ProcessOptions options;
        options.strWorkDir = m_dir.Path();
        options.nTimeoutSeconds = 60;  // a bound for a run that waits, not a measure
        const ProcessResult r = RunPlxceImage({pszCommand, "pipe.plx"}, options);
        EXPECT_EQ(r.nExitCode, 1);
        EXPECT_NE(r.strStderr.find("not a regular file or block device"), std::string::npos) << r.strStderr;
    }
}

// extract puts each file's bytes on stable storage before its name leads
// to them, and each folder's entries before it reports success: in the
// recording of its run, every rename into place follows a flush of that
// file, and every folder that got an entry is flushed after its last one.
TEST_F(PlainMessages, ExtractFlushesEachFileAndFolderBeforeItSucceeds) {
    ASSERT_EQ(Tool({"convert", "unit.img", "unit.plx", "-q"}).nExitCode, 0);
    const std::string strOut = m_dir.File("out");
    mkdir(strOut.c_str(), 0777);
    ProcessOptions options;
    options.strWorkDir = m_dir.Path();
    PreloadRecordShim(&options, strOut);
    options.env["PLXCE_SHIM_RECORD"] = m_dir.File("extract.log");
    ASSERT_EQ(RunPlxceImage({"extract", "unit.plx", "/", "-C", strOut, "-q"}, options).nExitCode, 0);
    std::vector<RecordedOp> ops;
    std::string strData;
    ASSERT_TRUE(ReadRecording(m_dir.File("extract.log"), &ops, &strData));
    std::map<std::string, uint64_t> inodes;  // the files made, by name
    std::set<uint64_t> flushed;
    std::map<std::string, size_t> lastEntry;  // folder -> index of the last entry made in it
    std::map<std::string, size_t> lastFlush;  // folder -> index of its last flush
    const auto folderOf = [](const std::string& strName) {
        const size_t n = strName.rfind('/');
        return n == std::string::npos ? std::string(".") : strName.substr(0, n);
    };
    size_t nRenames = 0;
    for (size_t i = 0; i < ops.size(); ++i) {
        const RecordedOp& op = ops[i];
        if (op.cKind == 'C') inodes[op.strA] = op.qwInode;
        if (op.cKind == 'F') flushed.insert(op.qwInode);
        if (op.cKind == 'D') lastFlush[op.strA] = i;
        if (op.cKind == 'M') lastEntry[folderOf(op.strA)] = i;
        if (op.cKind == 'R') {
            ++nRenames;
            EXPECT_TRUE(flushed.count(inodes[op.strA])) << op.strB << " renamed into place unflushed";
            lastEntry[folderOf(op.strB)] = i;
        }
    }
    EXPECT_GE(nRenames, 5u);
    for (const auto& [strFolder, nLast] : lastEntry) {
        EXPECT_TRUE(lastFlush.count(strFolder) && lastFlush[strFolder] > nLast) << strFolder << " not flushed after";
    }
}

}  // namespace
