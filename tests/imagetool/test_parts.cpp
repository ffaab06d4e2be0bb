// plxce-image's own parts, in process: the --target parser, the nearest
// word of a slip, the terminal escaping, the progress line, SHA-256 against
// NIST's vectors and the sha256sum program, and the IMAGE.sha256 format
// as sha256sum -c reads it; when write repacks an image for a disk; which
// disks are new to the station.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "imagetool/commands/cli_suggest.h"
#include "imagetool/engine/image_reader.h"
#include "imagetool/engine/image_writer.h"
#include "imagetool/engine/output.h"
#include "imagetool/engine/plans.h"
#include "imagetool/engine/progress.h"
#include "imagetool/engine/sha256.h"
#include "imagetool/engine/station_arrivals.h"
#include "imagetool/engine/target.h"
#include "ondisk/fat_layout.h"
#include "ondisk/le.h"
#include "restore/restore_layout.h"
#include "tests/support/fat_tools.h"
#include "tests/support/process.h"
#include "tests/support/tempdir.h"

using namespace testsupport;

namespace {

// A disk of /sys/block as the station reads it: name, medium sequence
// number (0: the kernel gives none), size; a loop device with its backing.
ws::WholeDisk Listed(const std::string& strName, uint64_t qwDiskseq, uint64_t qwBytes, const std::string& strBacking = "") {
    ws::WholeDisk d;
    d.strName = strName;
    d.strNode = "/dev/" + strName;
    d.qwDevice = std::hash<std::string>()(strName) & 0xFFFF;
    d.fDiskseq = qwDiskseq != 0;
    d.qwDiskseq = qwDiskseq;
    d.qwBytes = qwBytes;
    d.fLoop = !strBacking.empty();
    d.strBacking = strBacking;
    return d;
}

std::string Names(const std::vector<ws::WholeDisk>& disks) {
    std::string str;
    for (const ws::WholeDisk& d : disks) str += (str.empty() ? "" : " ") + d.strName;
    return str;
}

// Each row is one look at /sys/block and the disks it offers: nothing
// there at the start, a medium only once it has been seen unchanged twice,
// each medium once, a medium that replaces another (a new sequence number,
// or without one a new size or backing) as new, a disk that went and came
// back as new, and no medium (an empty reader, a detached loop device)
// never.
TEST(ArrivalTracker, OffersEachNewMediumOnceItSettled) {
    const std::vector<ws::WholeDisk> start = {Listed("sda", 1, 1 << 30), Listed("sdb", 2, 0),
                                              Listed("loop0", 3, 64 << 20, "/a.img"), Listed("loop1", 0, 0)};
    struct Look {
        std::vector<ws::WholeDisk> disks;
        const char* pszOffered;
    };
    const Look looks[] = {
        {start, ""},                                                                  // the start again
        {{start[0], start[1], start[2], start[3], Listed("sdc", 7, 8 << 20)}, ""},    // sdc plugged in
        {{start[0], start[1], start[2], start[3], Listed("sdc", 7, 16 << 20)}, ""},   // its size still settling
        {{start[0], start[1], start[2], start[3], Listed("sdc", 7, 16 << 20)}, "sdc"},  // settled
        {{start[0], Listed("sdb", 8, 4 << 20), start[2], start[3], Listed("sdc", 7, 16 << 20)}, ""},  // a card in sdb
        {{start[0], Listed("sdb", 8, 4 << 20), start[2], Listed("loop1", 0, 32 << 20, "/b.img")}, "sdb"},  // sdc gone
        {{start[0], Listed("sdb", 8, 4 << 20), start[2], Listed("loop1", 0, 32 << 20, "/b.img"),
          Listed("sdc", 7, 16 << 20)},
         "loop1"},  // sdc back: new to the station
        {{start[0], Listed("sdb", 8, 4 << 20), Listed("loop0", 9, 64 << 20, "/a.img"),
          Listed("loop1", 0, 32 << 20, "/c.img"), Listed("sdc", 7, 16 << 20)},
         "sdc"},  // loop0 attached again, loop1 to another file
        {{start[0], Listed("sdb", 8, 0), Listed("loop0", 9, 64 << 20, "/a.img"),
          Listed("loop1", 0, 32 << 20, "/c.img"), Listed("sdc", 7, 16 << 20)},
         "loop0 loop1"},  // the card pulled from sdb
        {{start[0], Listed("sdb", 8, 0), Listed("loop0", 9, 64 << 20, "/a.img"),
          Listed("loop1", 0, 32 << 20, "/c.img"), Listed("sdc", 7, 16 << 20)},
         ""},
    };
    ArrivalTracker tracker;
    tracker.Start(start);
    for (size_t i = 0; i < sizeof(looks) / sizeof(looks[0]); ++i) {
        EXPECT_EQ(Names(tracker.Look(looks[i].disks)), looks[i].pszOffered) << "look " << i;
    }
    EXPECT_EQ(tracker.Pending(), 0u);
}

// A medium given back (no free slot) is offered again at the next look,
// and waits no longer once it is gone.
TEST(ArrivalTracker, ADeferredMediumComesBack) {
    ArrivalTracker tracker;
    tracker.Start({});
    const std::vector<ws::WholeDisk> disks = {Listed("sdc", 5, 8 << 20), Listed("sdd", 6, 8 << 20)};
    EXPECT_EQ(Names(tracker.Look(disks)), "");
    EXPECT_EQ(tracker.Pending(), 2u);
    EXPECT_EQ(Names(tracker.Look(disks)), "sdc sdd");
    tracker.Defer("sdd");
    EXPECT_EQ(tracker.Pending(), 1u);
    EXPECT_EQ(Names(tracker.Look(disks)), "sdd");
    tracker.Defer("sdd");
    EXPECT_EQ(Names(tracker.Look({disks[0]})), "");
    EXPECT_EQ(tracker.Pending(), 0u);
}

// Windows numbers no medium: a disk is known by its disk number, the device
// instance it was enumerated through and its size. Another stick given the
// number of one pulled (between two looks) is new; a card in a reader
// (the same instance) is new once the reader gives its size.
TEST(ArrivalTracker, WithoutMediumNumbersTheDeviceInstanceTellsDisksApart) {
    const auto Enumerated = [](uint64_t qwNumber, const std::string& strInstance, uint64_t qwBytes) {
        ws::WholeDisk d;
        d.strName = "PhysicalDrive" + std::to_string(qwNumber);
        d.strNode = "\\\\.\\" + d.strName;
        d.qwDevice = qwNumber;
        d.strInstance = strInstance;
        d.qwBytes = qwBytes;
        return d;
    };
    const ws::WholeDisk system = Enumerated(0, "\\\\?\\scsi#disk&ven_a#1", 64ull << 30);
    const ws::WholeDisk reader = Enumerated(1, "\\\\?\\usbstor#disk&ven_r#r1", 0);
    struct Look {
        std::vector<ws::WholeDisk> disks;
        const char* pszOffered;
    };
    const Look looks[] = {
        {{system, reader, Enumerated(2, "\\\\?\\usbstor#disk&ven_s#s1", 8 << 20)}, ""},
        {{system, reader, Enumerated(2, "\\\\?\\usbstor#disk&ven_s#s1", 8 << 20)}, "PhysicalDrive2"},
        // pulled and another plugged in, given the same number and size
        {{system, reader, Enumerated(2, "\\\\?\\usbstor#disk&ven_s#s2", 8 << 20)}, ""},
        {{system, reader, Enumerated(2, "\\\\?\\usbstor#disk&ven_s#s2", 8 << 20)}, "PhysicalDrive2"},
        // a card in the reader
        {{system, Enumerated(1, "\\\\?\\usbstor#disk&ven_r#r1", 4 << 20),
          Enumerated(2, "\\\\?\\usbstor#disk&ven_s#s2", 8 << 20)},
         ""},
        {{system, Enumerated(1, "\\\\?\\usbstor#disk&ven_r#r1", 4 << 20),
          Enumerated(2, "\\\\?\\usbstor#disk&ven_s#s2", 8 << 20)},
         "PhysicalDrive1"},
    };
    ArrivalTracker tracker;
    tracker.Start({system, reader});
    for (size_t i = 0; i < sizeof(looks) / sizeof(looks[0]); ++i) {
        EXPECT_EQ(Names(tracker.Look(looks[i].disks)), looks[i].pszOffered) << "look " << i;
    }
}

TEST(ParseTarget, SizesAndOptions) {
    struct Case {
        const char* pszText;
        bool fOk;
        uint64_t qwSectors;
        uint32_t dwSectorBytes;
    };
    const Case cases[] = {
        {"8388607", true, 8388607, 512},
        {"8388608", true, 8388608, 512},  // 4 GiB: blockdev --getsz of a 4 GiB stick
        {"31116288", true, 31116288, 512},
        {"4294967295", true, 4294967295u, 512},
        {"2G", true, 4194304, 512},
        {"2GiB", true, 4194304, 512},
        {"64m", true, 131072, 512},
        {"1T", true, 2147483648u, 512},
        {"8388608,heads=16,spt=63", true, 8388608, 512},
        {"1M,sector=4096", true, 256, 4096},
        {"12q", false, 0, 0},
        {"", false, 0, 0},
        {"1K,sector=4096", false, 0, 0},  // not whole sectors
        {"99999999999999999999", false, 0, 0},
        {"16777216T", false, 0, 0},  // 2^64 bytes
        {"100,heads", false, 0, 0},
        {"100,sector=1000", false, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pszText);
        BlankDisk blank;
        std::string strError;
        ASSERT_EQ(ParseTarget(c.pszText, &blank, &strError), c.fOk) << strError;
        if (!c.fOk) {
            EXPECT_FALSE(strError.empty());
            continue;
        }
        EXPECT_EQ(blank.qwSectors, c.qwSectors);
        EXPECT_EQ(blank.dwSectorBytes, c.dwSectorBytes);
    }
}

// write repacks only when the partition grows by a tenth of the disk or
// more: a 2 KiB-cluster image (128 MiB at most) onto 136 MiB gains 6 %, onto
// 150 MiB 14 %; a 16 KiB-cluster image fills all but 0.2 MiB of 1 GiB.
TEST(RepackClusterSize, OnlyForATenthOfTheDisk) {
    struct Case {
        uint8_t bImageSpc;
        uint32_t dwMiB;
        uint32_t dwExpected;  // sectors per cluster, 0 for none
    };
    const Case cases[] = {
        {4, 64, 0}, {4, 136, 0}, {4, 150, 8}, {4, 2048, 64}, {32, 1024, 0}, {32, 4096, 64}, {64, 4096, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.bImageSpc) + " sectors per cluster onto " + std::to_string(c.dwMiB) + " MiB");
        const RestoreTarget target{32, 4, c.dwMiB * 16, SECTOR_BYTES};  // 64 KiB cylinders
        RestorePlan plan{};
        plan.imagePbr[BPB_SecPerClus] = c.bImageSpc;
        LePut16(plan.imagePbr, BPB_RootEntCnt, 512);
        ASSERT_EQ(ComputeRestoreLayout(32, 4, target.dwCylinders, c.bImageSpc, 512, SECTOR_BYTES, &plan.layout),
                  LAYOUT_OK);
        RestoreLayout repacked{};
        EXPECT_EQ(RepackClusterSize(plan, target, &repacked), c.dwExpected);
        if (c.dwExpected != 0) {
            EXPECT_GE(uint64_t(repacked.dwPartitionSectors - plan.layout.dwPartitionSectors) * 10,
                      uint64_t(target.dwCylinders) * 128);
        }
    }
}

TEST(NearestWord, SlipsAndStrangers) {
    const std::vector<std::string> subcommands = {"info",    "check",  "ls",     "extract",
                                                  "convert", "repack", "verify", "sum"};
    const std::vector<std::string> options = {"--target", "--bios", "--json", "--help", "-h", "--quiet", "-q"};
    struct Case {
        const char* pszWord;
        const std::vector<std::string>* pCandidates;
        const char* pszNearest;
    };
    const Case cases[] = {
        {"inf", &subcommands, "info"},       {"verfy", &subcommands, "verify"},
        {"extrct", &subcommands, "extract"}, {"chekc", &subcommands, "check"},
        {"frobnicate", &subcommands, ""},    {"x", &subcommands, ""},
        {"--targt", &options, "--target"},   {"--josn", &options, "--json"},
        {"--tar", &options, "--target"},     {"-x", &options, ""},
        {"--colour", &options, ""},
    };
    for (const Case& c : cases) EXPECT_EQ(NearestWord(c.pszWord, *c.pCandidates), c.pszNearest) << c.pszWord;
}

TEST(TerminalText, ControlsAreWrittenOut) {
    const struct {
        std::string strIn;
        std::string strOut;
    } cases[] = {
        {"plain name.txt", "plain name.txt"},
        {"a\x1b[2Jb", "a\\x1B[2Jb"},
        {"bell\a", "bell\\x07"},
        {"line\nbreak\r", "line\\x0Abreak\\x0D"},
        {"del\x7f", "del\\x7F"},
        {"csi\xc2\x9b"
         "31m",
         "csi\\u009B31m"},  // C1 control as UTF-8
        {"bad\xff\xfe", "bad\\xFF\\xFE"},
        {"\xc3\xa9t\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "\xc3\xa9t\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
        {"\xed\xa0\x80", "\\xED\\xA0\\x80"},  // an encoded surrogate is no character
    };
    for (const auto& c : cases) EXPECT_EQ(TerminalText(c.strIn), c.strOut);
}

TEST(ProgressLine, BytesPercentRateAndTimeLeft) {
    EXPECT_EQ(Progress::Line(512ull << 20, 2048ull << 20, 2.0), "512.0 MiB of 2.0 GiB  25%  256.0 MiB/s  0:06 left");
    EXPECT_EQ(Progress::Line(3 << 20, 3 << 20, 1.0), "3.0 MiB of 3.0 MiB  100%  3.0 MiB/s  0:00 left");
    EXPECT_EQ(Progress::Line(1ull << 30, 4000ull << 30, 1.0), "1.0 GiB of 3.9 TiB  0%  1.0 GiB/s  1:06:39 left");
}

std::string HashOf(const std::string& str) {
    Sha256 sha;
    sha.Update(str.data(), str.size());
    return sha.FinalHex();
}

// FIPS 180-2 examples and the NIST byte-oriented test vectors.
TEST(Sha256, NistVectors) {
    EXPECT_EQ(HashOf(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(HashOf("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(HashOf("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
              "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
    Sha256 million;
    const std::string strChunk(1000, 'a');
    for (int i = 0; i < 1000; ++i) million.Update(strChunk.data(), strChunk.size());
    EXPECT_EQ(million.FinalHex(), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

// A file of several read requests, hashed as sha256sum hashes it, and its
// IMAGE.sha256 (names with a space, a backslash and a newline) read back
// here and by sha256sum -c.
TEST(Sha256, FilesAndSumFilesAsSha256sumHasThem) {
    TempDir dir;
    for (const std::string strName : {"unit.plx", "with space.plx", "back\\slash.plx", "new\nline.plx"}) {
        SCOPED_TRACE(strName);
        const std::string strPath = dir.File(strName);
        const std::string strBytes = Pattern(3 * 1024 * 1024 + 17, 5);
        WriteFileBytes(strPath, std::vector<uint8_t>(strBytes.begin(), strBytes.end()));
        ImageReader reader;
        std::string strError, strHex;
        ASSERT_TRUE(reader.Open(strPath, &strError)) << strError;
        ASSERT_TRUE(HashFile(reader, nullptr, &strHex, &strError)) << strError;
        ProcessOptions options;
        options.strWorkDir = dir.Path();
        const ProcessResult sum = RunProcess({"sha256sum", strName}, options);
        ASSERT_EQ(sum.nExitCode, 0);
        EXPECT_EQ(sum.strStdout, SumLine(strHex, strName));  // sha256sum's own line, escapes included
        ASSERT_TRUE(WriteSumFile(strPath, strHex, &strError)) << strError;
        std::string strRead;
        EXPECT_EQ(ReadSumFile(strPath, &strRead, &strError), 1) << strError;
        EXPECT_EQ(strRead, strHex);
        EXPECT_EQ(RunProcess({"sha256sum", "--check", "--strict", strName + ".sha256"}, options).nExitCode, 0);
    }
    // No sum file; one for another file; one that is not sha256sum's format.
    std::string strHex, strError;
    EXPECT_EQ(ReadSumFile(dir.File("none.plx"), &strHex, &strError), 0);
    WriteFileBytes(dir.File("other.plx.sha256"), std::vector<uint8_t>{'x', '\n'});
    EXPECT_EQ(ReadSumFile(dir.File("other.plx"), &strHex, &strError), -1);
    EXPECT_NE(strError.find("sha256sum"), std::string::npos);
}

// The two passes of an image: whatever the data pass writes (in order or
// not, the layout's bytes again or other ones, zeros and holes), and even
// where the hash has read the bytes before they change, the hash is the
// SHA-256 of the file put in place, as sha256sum reads it.
TEST(ImageWriterHash, IsTheFilesWhateverThePassesWrite) {
    TempDir dir;
    const std::string strA = Pattern(3 << 20, 1), strFolder = Pattern(4096, 2), strHead = Pattern(512, 3);
    const std::string strZeros(65536, '\0');
    struct Write {
        uint64_t qwOffset;
        const std::string* pstr;
        size_t cb;
        uint64_t qwHashedFirst = 0;  // wait until the hash has read this far first
    };
    const struct {
        const char* pszName;
        std::vector<Write> layout, data;
    } cases[] = {
        {"as the copy core writes",
         {{5000000, &strFolder, 4096}, {0, &strHead, 512}},
         {{5004096, &strA, 1 << 20},
          {5004096 + (1 << 20), &strA, 3 << 20},
          {5000000, &strFolder, 4096},
          {0, &strHead, 512}}},
        {"data written behind what the hash has read",
         {{0, &strHead, 512}},
         {{2 << 20, &strA, 1 << 20}, {4096, &strA, 65536, 3 << 20}, {0, &strHead, 512}}},
        {"a folder written again with other bytes after the hash read it",
         {{1 << 20, &strFolder, 4096}},
         {{2 << 20, &strA, 1 << 20}, {1 << 20, &strA, 4096, 3 << 20}}},
        {"zeros and holes", {{0, &strZeros, 65536}, {9000000, &strHead, 512}}, {{70000, &strZeros, 4096}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pszName);
        const std::string strPath = dir.File("image.plx");
        ImageWriter writer;
        std::string strError, strHex;
        ASSERT_TRUE(writer.Create(strPath, false, &strError)) << strError;
        const ByteStore* pSink = writer.Sink();
        auto write = [&](const Write& w) { return StoreWriteAt(*pSink, w.qwOffset, w.pstr->data(), w.cb); };
        for (const Write& w : c.layout) ASSERT_EQ(write(w), 0);
        ASSERT_TRUE(writer.BeginDataPass(nullptr, &strError)) << strError;
        for (const Write& w : c.data) {
            for (int nWait = 0; writer.Hashed() < w.qwHashedFirst && nWait < 10000; ++nWait) usleep(1000);
            ASSERT_GE(writer.Hashed(), w.qwHashedFirst);
            ASSERT_EQ(write(w), 0);
        }
        ASSERT_TRUE(writer.Finish(&strHex, &strError)) << strError;
        ASSERT_TRUE(writer.Commit(strHex, &strError)) << strError;
        ProcessOptions options;
        options.strWorkDir = dir.Path();
        EXPECT_EQ(RunProcess({"sha256sum", "image.plx"}, options).strStdout, strHex + "  image.plx\n");
    }
}

}  // namespace
