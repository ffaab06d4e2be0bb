// The lines the port adds on standard error about what the unit passes over
// in silence. Every case runs twice, with the notes and with PLXCE_NOTES=0:
// standard output, the exit code and the disk must be the same byte for
// byte, and standard error must differ by exactly the case's lines.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "ondisk/le.h"
#include "tests/support/capture_fixture.h"
#include "tests/support/fat_tools.h"
#include "tests/support/loop_device.h"
#include "tests/support/plxce_run.h"
#include "tests/support/tempdir.h"
#include "tests/support/wine.h"

using namespace testsupport;

namespace {

// The unit disk: 65 cylinders of 16 x 63, 2 KiB clusters.
constexpr uint32_t kUnitCylinders = 65;
// 64-bit, as the cases multiply it up to 4096 * MiB, which is 2^32 and would wrap to 0 in 32 bits.
constexpr uint64_t MiB = 1024 * 1024;

// Splits at '\n' and drops the terminators. A closing newline adds no empty last element, an empty
// line inside the text is kept, and empty text gives no lines: "a\n\nb\n" becomes "a", "", "b".
std::vector<std::string> Lines(const std::string& strText) {
    std::vector<std::string> lines;
    size_t pos = 0;
    while (pos < strText.size()) {
        size_t end = strText.find('\n', pos);
        // A last line without its newline ends at the end of the text; pos then becomes size + 1,
        // which also ends the loop.
        if (end == std::string::npos) end = strText.size();
        lines.push_back(strText.substr(pos, end - pos));
        pos = end + 1;
    }
    return lines;
}

// Every occurrence of {D} replaced by the test's folder as the test names
// it, and of {F} by the folder as the tool names it in its notes, followed
// by its separator (on Win32, Z:\...\).
std::string InFolder(const std::string& strLine, const std::string& strFolder) {
    const std::string strShown = ToolPath(strFolder) + (TestingWin32() ? "\\" : "/");
    std::string out = strLine;
    for (const auto& [pszMark, strValue] : {std::pair<const char*, std::string>{"{D}", strFolder}, {"{F}", strShown}}) {
        // The search goes on behind the inserted value, so a folder name that itself held the mark
        // could not make the loop run forever.
        for (size_t pos = 0; (pos = out.find(pszMark, pos)) != std::string::npos; pos += strValue.size()) {
            // Both marks are three characters long. Other marks, such as {IMAGE}, are left in
            // place for the caller to fill.
            out.replace(pos, 3, strValue);
        }
    }
    return out;
}

// A disk without the volume serial of its first partition's boot record,
// which a restore takes from the clock.
std::vector<uint8_t> WithoutSerial(std::vector<uint8_t> disk) {
    // A disk without the boot signature comes back unchanged. So does an empty vector, which is
    // what RunBoth holds for a disk it did not read.
    if (disk.size() < 512 || disk[510] != 0x55 || disk[511] != 0xAA) return disk;
    // The first partition entry begins at byte 446 and has its start sector 8 bytes in, hence 454.
    const uint64_t qwBoot = static_cast<uint64_t>(LeGet32(disk.data(), 454)) * 512;
    // The serial takes bytes 39 to 42 of a FAT16 boot record. With a partition start of 63 the
    // record begins at byte 32256, and bytes 32295 to 32298 are zeroed. A start beyond the end of
    // the disk leaves the data as it is.
    if (qwBoot + 43 <= disk.size()) std::fill(disk.begin() + qwBoot + 39, disk.begin() + qwBoot + 43, 0);
    return disk;
}

// The console output without its progress values, which depend on the
// moment a stop arrives.
std::string WithoutProgress(const std::string& strOut) {
    std::string kept;
    for (size_t i = 0; i < strOut.size(); ++i) {
        // A progress value is a carriage return, at least one digit and "% completed."; a carriage
        // return followed by anything else is kept as output.
        if (strOut[i] == '\r') {
            size_t j = i + 1;
            while (j < strOut.size() && isdigit(static_cast<unsigned char>(strOut[j]))) ++j;
            if (j > i + 1 && strOut.compare(j, 12, "% completed.") == 0) {
                // Stops on the last of the 12 characters of "% completed.", as the loop's own ++i
                // steps past it. For "\r45% completed." j is 3, i becomes 14 and the scan resumes
                // at 15.
                i = j + 11;
                continue;
            }
        }
        kept += strOut[i];
    }
    return kept;
}

// One row of the table: what to run, on which disk, and what must come of it. RunBoth reads the
// arguments, the disk and the exit code; the name and the notes are for the calling test.
struct NoteCase {
    const char* pszName;
    std::vector<std::string> args;
    uint64_t qwTargetBytes;  // a sparse disk.img of this size for DSK1: (0: DSK1: is the unit disk)
    // Appended to the device path as it stands, so a value that isn't empty brings its own leading
    // comma.
    std::string strDeviceOptions;
    int nExit;
    // Written without the "plxce: " prefix, which Expected() puts in front.
    std::vector<std::string> notes;  // the lines the notes add, in order ({D}, {F}: the test's folder)
};

// Makes one unit disk and captures it into image files in the test's folder, which the cases then
// name relative to it. RunBoth() does the comparison of the noted and the silent run and hands
// back the extra lines, so a test has just those lines left to check.
class Notes : public PlxceTest {
  protected:
    void SetUp() override {
        m_unit = MakeCaptureSource(m_dir.File("unit.img"), 4, kUnitCylinders);
        const auto env = Quiet(UnitEnv(m_unit.Device()));
        ASSERT_EQ(Run({"-nor", "-imgcopy", "unit.plx"}, "", env).nExitCode, 0);
        ASSERT_EQ(Run({"-nor", "-flatcopy", "flat.plx"}, "", env).nExitCode, 0);
        // Exists beforehand so that the capture case naming it has an image to replace.
        ASSERT_EQ(Run({"-nor", "-imgcopy", "old.plx"}, "", env).nExitCode, 0);
        mkdir(m_dir.File("folder").c_str(), 0755);
    }
    // Takes the map by value: the caller's environment keeps its notes, and the changed copy is
    // returned.
    static std::map<std::string, std::string> Quiet(std::map<std::string, std::string> env) {
        env["PLXCE_NOTES"] = "0";
        return env;
    }
    // DSK1: for a case: the unit disk, or a fresh sparse disk.img.
    std::string MakeDevice(const NoteCase& c) {
        // Both runs of such a case use the same unit disk, which is not made anew between them.
        if (c.qwTargetBytes == 0) return m_unit.Device() + c.strDeviceOptions;
        const std::string strPath = m_dir.File("disk.img");
        // The second run must not find what the first one wrote: a partition table left on the
        // disk could change what the tool does and says.
        unlink(strPath.c_str());
        MakeSparseFile(strPath, c.qwTargetBytes);
        return strPath + c.strDeviceOptions;
    }
    // Runs the case with and without the notes; compares what the unit
    // shows; returns the run with the notes.
    ProcessResult RunBoth(const NoteCase& c, std::vector<std::string>* pNoteLines,
                          const std::function<void(const std::string&)>& prepare = nullptr) {
        // Index 0 is the run with the notes, index 1 the silent one.
        ProcessResult runs[2];
        std::vector<uint8_t> disks[2];
        for (int i = 0; i < 2; ++i) {
            const std::string strDevice = MakeDevice(c);
            // Called once per run, after the disk is made and before the tool starts, because
            // MakeDevice has just thrown away what an earlier call prepared.
            if (prepare) prepare(m_dir.File("disk.img"));
            auto env = UnitEnv(strDevice);
            if (i == 1) env = Quiet(env);
            runs[i] = Run(c.args, "", env);
            // Larger disks, and the unit disk, are not read back. Both vectors then stay empty and
            // compare equal, so the 512 MiB and 4 GiB cases rest on the output and the exit code.
            if (c.qwTargetBytes != 0 && c.qwTargetBytes <= 64 * MiB) {
                disks[i] = WithoutSerial(ReadFileBytes(m_dir.File("disk.img")));
            }
        }
        EXPECT_EQ(runs[0].nExitCode, c.nExit) << runs[0].strStdout << runs[0].strStderr;
        EXPECT_EQ(runs[0].nExitCode, runs[1].nExitCode);
        EXPECT_EQ(runs[0].strStdout, runs[1].strStdout);
        EXPECT_TRUE(disks[0] == disks[1]) << "the disks differ";
        // Standard error: the silent run's lines, and the notes between them.
        std::vector<std::string> silent = Lines(runs[1].strStderr);
        pNoteLines->clear();
        size_t iSilent = 0;
        for (const std::string& line : Lines(runs[0].strStderr)) {
            // Walks the noted run's lines with one position in the silent run's. With silent lines
            // A, B and noted lines A, n, B, the A and the B are matched and n is the note.
            if (iSilent < silent.size() && line == silent[iSilent]) {
                ++iSilent;
            } else {
                pNoteLines->push_back(line);
            }
        }
        // A silent line that is missing from the noted run, or comes out of order there, holds the
        // position back, and this count then falls short.
        EXPECT_EQ(iSilent, silent.size()) << runs[0].strStderr << "\n---\n" << runs[1].strStderr;
        return runs[0];
    }
    // Turns a row's notes into full lines: prefix added, {D} and {F} filled in. Marks that depend
    // on the image are still there afterwards.
    std::vector<std::string> Expected(const std::vector<std::string>& notes) {
        std::vector<std::string> out;
        for (const std::string& line : notes) out.push_back("plxce: " + InFolder(line, m_dir.Path()));
        return out;
    }
    UnitDisk m_unit;
};

const char kRestoreOnto64[] = "restore onto DSK1: {F}disk.img, 64.0 MiB: everything on it is overwritten";
// Figures are cut off, not rounded: 131040 sectors are 63.98 MiB and shown as 63.9, and out of the
// disk's 131072 sectors they are 99.97%, shown as 99%.
const char kFull64[] = "DSK1: partition of 63.9 MiB (131040 sectors) with 2 KiB clusters, 99% of the 64.0 MiB disk";
// 65 cylinders of 16 x 63 are 65520 sectors, or 31.99 MiB, again cut to one decimal.
const char kUnitLine[] = "compact capture of DSK1: {F}unit.img, 31.9 MiB";

TEST_F(Notes, EveryLineBesideTheUnitsOwnOutput) {
    // The image's size is not known until SetUp has captured it, so the line carries a mark that
    // the loop below fills.
    const std::string kFrom = "restore from {F}unit.plx: compact image, " + std::string("{IMAGE}");
    const NoteCase cases[] = {
        {"an option typed wrong",
         {"-y", "-xb", "-nor", "-imgcpy", "unit.plx"},
         64 * MiB,
         "",
         0,
         {"-imgcpy is not an option and was ignored, as on the unit (did you mean -imgcopy?)", kFrom, kRestoreOnto64,
          kFull64}},
        {"a GNU-style option",
         {"-y", "-xb", "-nor", "--imgcopy", "unit.plx"},
         64 * MiB,
         "",
         0,
         {"--imgcopy is not an option and was ignored, as on the unit (did you mean -imgcopy?)", kFrom, kRestoreOnto64,
          kFull64}},
        {"a value option without its colon",
         {"-y", "-xb", "-nor", "-td1", "unit.plx"},
         64 * MiB,
         "",
         0,
         {"-td1 is not an option and was ignored, as on the unit (did you mean -td:1?)", kFrom, kRestoreOnto64,
          kFull64}},
        {"the usage text's keywords and -help",
         {"-y", "-xb", "-nor", "-imgwrite", "-flatimg", "-HELP", "unit.plx"},
         64 * MiB,
         "",
         0,
         {"-imgwrite is not an option and was ignored, as on the unit (the usage text names it, but the run stays a "
          "restore, the default; a flat write is -writeflat)",
          "-flatimg is not an option and was ignored, as on the unit (the usage text names it, but the run stays a "
          "restore, the default; a flat capture is -flatcopy)",
          "-HELP is not an option and was ignored, as on the unit (the usage text is -h or -?)", kFrom, kRestoreOnto64,
          kFull64}},
        {"an option nothing is near",
         {"-y", "-xb", "-nor", "-zzzzzz", "unit.plx"},
         64 * MiB,
         "",
         0,
         {"-zzzzzz is not an option and was ignored, as on the unit", kFrom, kRestoreOnto64, kFull64}},
        {"an absolute path to an existing image, and the default image missing",
         {"-y", "-xb", "-nor", "{D}/unit.plx"},
         64 * MiB,
         "",
         1,
         {"{D}/unit.plx is taken as an option and ignored, as on the unit, although it names an existing file; to "
          "name a file there, give {B}\\unit.plx or a path relative to the working folder",
          "the image file {F}FLASH.IMG does not exist"}},
        {"an absolute path to a folder, one to nothing",
         {"-y", "-xb", "-nor", "{D}/folder", "/nowhere/x.plx", "unit.plx"},
         64 * MiB,
         "",
         0,
         {"{D}/folder is taken as an option and ignored, as on the unit, although it names an existing folder; to "
          "name a file there, give {B}\\folder or a path relative to the working folder",
          "/nowhere/x.plx is taken as an option and ignored, as on the unit; to name a file there, give "
          "\\nowhere\\x.plx or a path relative to the working folder",
          kFrom, kRestoreOnto64, kFull64}},
        {"the image missing", {"-y", "missing.plx"}, 64 * MiB, "", 1, {"the image file {F}missing.plx does not exist"}},
        {"a flat write's two ends",
         {"-y", "-nor", "-writeflat", "flat.plx"},
         32 * MiB,
         "",
         0,
         {"flat write from {F}flat.plx: flat image, 31.9 MiB, captured 05/04/2026 03:02",
          "flat write onto DSK1: {F}disk.img, 32.0 MiB: everything on it is overwritten"}},
        {"a capture's two ends, and the image it replaces",
         {"-nor", "-imgcopy", "old.plx"},
         0,
         "",
         0,
         {kUnitLine, "compact capture into {F}old.plx, which it replaces once complete (now compact image, {IMAGE})"}},
        {"the partition the image's clusters limit, where the unit ends at its cluster test",
         {"-y", "-xb", "-nor", "unit.plx"},
         512 * MiB,
         "",
         0,
         {kFrom, "restore onto DSK1: {F}disk.img, 512.0 MiB: everything on it is overwritten",
          "DSK1: partition of 127.9 MiB (261984 sectors) with 2 KiB clusters, 24% of the 512.0 MiB disk; plxce-image "
          "write lays the image out with larger clusters to fill 99% of it",
          "DSK1: the unit would refuse this disk with \"***ERROR*** Number of disk clusters is too big.\": its rule "
          "gives this image 127.9 MiB (262112 sectors) with 2 KiB clusters, 65528 clusters where FAT16 takes at most "
          "65526; plxce laid out 127.9 MiB (261984 sectors) with 2 KiB clusters instead"}},
        {"a disk the unit's table has no cluster size for",
         {"-y", "-xb", "-nor", "unit.plx"},
         4096 * MiB,
         "",
         0,
         {kFrom, "restore onto DSK1: {F}disk.img, 4.0 GiB: everything on it is overwritten",
          "DSK1: partition of 127.9 MiB (261984 sectors) with 2 KiB clusters, 3% of the 4.0 GiB disk; plxce-image "
          "write lays the image out with larger clusters to fill 49% of it",
          "DSK1: the unit's rule gives this disk of 4.0 GiB (8388608 sectors) no cluster size for an image of 2 KiB "
          "clusters (its table gives 0, which the unit would divide by); plxce laid out 127.9 MiB (261984 sectors) "
          "with 2 KiB clusters instead"}},
        {"a disk of 8400 sectors or fewer",
         {"-y", "-xb", "-nor", "unit.plx"},
         4 * MiB,
         "",
         255,
         {kFrom, "restore onto DSK1: {F}disk.img, 4.0 MiB: everything on it is overwritten",
          "DSK1: has 8192 sectors in its whole cylinders (64 cylinders of 4 x 32); a restore needs more than 8400"}},
        {"a restore the confirmation stops before its refusal for size",
         {"-xb", "-nor", "unit.plx"},
         4 * MiB,
         "",
         1,
         {kFrom, "restore onto DSK1: {F}disk.img, 4.0 MiB: everything on it is overwritten"}},
        {"an image larger than the disk",
         {"-y", "-xb", "-nor", "unit.plx"},
         256 * 1024,
         "",
         255,
         {kFrom, "restore onto DSK1: {F}disk.img, 256 KiB: everything on it is overwritten",
          "the image holds {SECTORS} sectors, its header included; DSK1: has 512 sectors in its whole cylinders (4 "
          "cylinders of 4 x 32)"}},
        {"a flat image larger than the disk",
         {"-y", "-nor", "-writeflat", "flat.plx"},
         16 * MiB,
         "",
         4,
         {"flat write from {F}flat.plx: flat image, 31.9 MiB, captured 05/04/2026 03:02",
          "flat write onto DSK1: {F}disk.img, 16.0 MiB: everything on it is overwritten",
          "the image holds 65520 disk sectors; DSK1: has 32768 sectors in its whole cylinders (256 cylinders of 4 x "
          "32)"}},
        {"an unknown device option is named once",
         {"-nor", "-imgcopy", "new.plx"},
         0,
         ",bogus",
         255,
         {"compact capture into {F}new.plx"}},
    };
    const uint64_t qwImage = ReadFileBytes(m_dir.File("unit.plx")).size();
    char szImage[64];
    // One decimal by integer arithmetic, cut off as in the tool's notes: 1900 bytes are 1 KiB and
    // 876 over, 876 * 10 / 1024 is 8, so "1.8 KiB".
    snprintf(szImage, sizeof(szImage), "%llu.%llu KiB", static_cast<unsigned long long>(qwImage / 1024),
             static_cast<unsigned long long>(qwImage % 1024 * 10 / 1024));
    // The folder in the form the tool suggests for an absolute path, with backslashes, since an
    // argument starting with a slash is taken as an option.
    std::string strBackslashed = m_dir.Path();
    for (char& ch : strBackslashed) ch = ch == '/' ? '\\' : ch;
    for (const NoteCase& given : cases) {
        SCOPED_TRACE(given.pszName);
        // A copy, as the table is const and the arguments have their folder marks replaced.
        NoteCase c = given;
        for (std::string& arg : c.args) arg = InFolder(arg, m_dir.Path());
        std::vector<std::string> notes;
        ProcessResult r = RunBoth(c, &notes);
        std::vector<std::string> expected = Expected(c.notes);
        for (std::string& line : expected) {
            for (const auto& [pszMark, strValue] :
                 {std::pair<const char*, std::string>{"{IMAGE}", std::string(szImage) + ", captured 05/04/2026 03:02"},
                  {"{B}", strBackslashed},
                  {"{SECTORS}", std::to_string(qwImage / 512)}}) {
                const size_t pos = line.find(pszMark);
                // Replaces the first occurrence, which is enough because no line in the table has
                // the same mark twice.
                if (pos != std::string::npos) line.replace(pos, strlen(pszMark), strValue);
            }
        }
        // Compares the whole list, so an extra line, a missing one or a changed order fails as
        // well as a wrong text.
        EXPECT_EQ(notes, expected) << r.strStderr;
        if (c.strDeviceOptions == ",bogus") {
            // The first and the last position are the same unless the message appears twice. It is
            // looked for in the whole of standard error, as the silent run may print it too and it
            // would then not count as a note.
            EXPECT_EQ(r.strStderr.find("unknown option \"bogus\""), r.strStderr.rfind("unknown option \"bogus\""));
        }
    }
}

// A stick partitioned by sfdisk from sector 2048: the unit would take 2048
// for its sectors per track; plxce says so, and what it takes instead.
TEST_F(Notes, APartitionStartTheUnitWouldTakeForItsTrackSize) {
    // Name and notes stay empty because RunBoth doesn't use them; the lines are checked below.
    const NoteCase c{"", {"-y", "-xb", "-nor", "unit.plx"}, 64 * MiB, "", 0, {}};
    std::vector<std::string> notes;
    // Partitions the fresh disk ahead of both runs, so the noted and the silent run start from the
    // same table.
    RunBoth(c, &notes, [](const std::string& strDisk) {
        RunShell("printf 'start=2048, type=e\\n' | sfdisk -q --no-reread '" + strDisk + "' >/dev/null");
    });
    // Must stop the test on a mismatch, since the next check indexes the third line.
    ASSERT_EQ(notes.size(), 4u);
    EXPECT_EQ(notes[2],
              "plxce: DSK1: names sector 2048 as its first partition's start, which the unit would take for its sectors "
              "per track; plxce takes 32 (a track holds at most 63 sectors)");
}

// A loop device is named with what it stands for.
TEST_F(Notes, ABlockDeviceIsNamedWithWhatItIs) {
    PLXCE_SKIP_ON_WIN32(kNoLoopDevices);
    MakeSparseFile(m_dir.File("stick.img"), 64 * MiB);
    LoopDevice loop(m_dir.File("stick.img"));
    // An empty device name means no loop device could be had here; the test is then skipped with
    // the reason instead of failing.
    if (loop.Device().empty()) GTEST_SKIP() << loop.Why();
    // Run directly, not through RunBoth, which would put its own disk.img in place of the loop
    // device.
    ProcessResult r = Run({"-y", "-xb", "-nor", "unit.plx"}, "", UnitEnv(loop.Device()));
    EXPECT_EQ(r.nExitCode, 0) << r.strStdout;
    // Looks for this one line and leaves the other notes of the run unchecked.
    EXPECT_NE(r.strStderr.find("plxce: restore onto DSK1: " + loop.Device() + " (loop device of " +
                               m_dir.File("stick.img") + "), 64.0 MiB: everything on it is overwritten\n"),
              std::string::npos)
        << r.strStderr;
}

// A capture stopped by a signal says so, and what it left: the flat
// capture's file beside the destination, which no reader takes; nothing of
// the compact capture's.
TEST_F(Notes, AStoppedCaptureSaysWhatItLeft) {
    // pszLeft is the end of the expected note, from the semicolon on, and may hold folder marks.
    struct Case {
        const char* pszMode;
        const char* pszLeft;
    } cases[] = {
        {"-flatcopy",
         "; {F}stopped.plx.partial is left, incomplete, and no reader takes it: delete it"},
        {"-imgcopy", "; nothing of it is left"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pszMode);
        std::string outputs[2];
        std::string strNotes;
        for (int i = 0; i < 2; ++i) {
            // The flat capture leaves this file behind; removing it first lets each run start
            // without the remains of the one before.
            unlink(m_dir.File("stopped.plx.partial").c_str());
            auto env = UnitEnv(m_unit.Device() + ",delay=20");
            if (i == 1) env = Quiet(env);
            ProcessOptions options = Options("", env);
            // Lives outside the callback, which captures it by reference, so that it lasts from
            // one piece of output to the next and can be checked after the run.
            bool fStopped = false;
            options.onStdout = [&](pid_t pid, const std::string& strOut) {
                // Waits for the first progress text, so that the signal meets a capture already
                // under way, and sends it once however much output follows.
                if (fStopped || strOut.find("% completed.") == std::string::npos) return;
                fStopped = true;
                kill(pid, SIGINT);
            };
            ProcessResult r = RunPlxce({"-nor", c.pszMode, "stopped.plx"}, options);
            // Without this, a capture that ended before showing any progress would go unnoticed as
            // never having been stopped.
            EXPECT_TRUE(fStopped);
            EXPECT_NE(r.nExitCode, 0);
            // The two runs are interrupted at different moments, so their outputs can be compared
            // only after the progress values are taken out.
            outputs[i] = WithoutProgress(r.strStdout);
            if (i == 0) strNotes = r.strStderr;
        }
        EXPECT_EQ(outputs[0], outputs[1]);
        const std::string strMode = std::string(c.pszMode) == "-flatcopy" ? "flat" : "compact";
        // The marks are filled after the pieces are joined, which covers the {F} inside pszLeft
        // too. For -imgcopy the text sought ends in "stopped.plx; nothing of it is left".
        EXPECT_NE(strNotes.find(InFolder("plxce: the " + strMode + " capture was stopped by " + InterruptName() + ": no image was made "
                                         "at {F}stopped.plx" + c.pszLeft + "\n",
                                         m_dir.Path())),
                  std::string::npos)
            << strNotes;
    }
}

}  // namespace
