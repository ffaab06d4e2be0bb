// Restores of compact images built from tree descriptions (through mkfs.fat
// and mtools) onto file-backed targets of many sizes, judged by fsck.fat and
// mtools; and images that must be refused with the target left as it was.
#include "restore/restore.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "ondisk/le.h"
#include "port_linux/test_controls.h"
#include "report/options.h"
#include "tests/support/compact_image.h"
#include "tests/support/fat_tools.h"
#include "tests/support/restore_fixture.h"
#include "tests/support/smbios_window.h"
#include "tests/support/tempdir.h"
#include "workstation/text.h"

using namespace testsupport;

namespace {

// Files with contents (one of several clusters), long names, an empty file,
// an empty folder, a folder whose entries fill exactly one cluster of the
// image, a folder of several clusters, and nesting ten levels deep.
std::vector<TreeItem> StandardTree(uint32_t dwClusterBytes) {
    // Paths use forward slashes, and the parent folders of a nested file are not listed
    // separately. The second member is true only for the folder that would otherwise have nothing
    // to bring it into being.
    std::vector<TreeItem> tree = {
        {"README.TXT", false, "Restored by plxce\r\n"},
        {"IMAGE.INI", false, "[Image]\r\nPLXBIOS=K21V2\r\n"},
        {"Windows/nk.bin", false, Pattern(300000, 1)},
        {"Windows/Fonts/A long font name.ttf", false, Pattern(5000, 2)},
        {"EMPTY.TXT", false, ""},
        {"Program Files/Thin Client/client settings.reg", false, Pattern(777, 3)},
        {"L1/L2/L3/L4/L5/L6/L7/L8/L9/L10/deep file.txt", false, "bottom of the tree"},
        {"Empty folder", true, ""},
    };
    // "." and ".." plus empty 8.3 files fill the folder's one cluster.
    for (uint32_t i = 0; i + 2 < dwClusterBytes / 32; ++i) {
        // A FAT directory entry takes 32 bytes, so a 512-byte cluster holds 16 entries and gets 14
        // files here, while a 32768-byte cluster holds 1024 and gets 1022. Four digits are
        // therefore enough to keep each name within 8.3. A longer name would need extra entries
        // and spill the folder into a second cluster.
        char szName[32];
        snprintf(szName, sizeof(szName), "FULL/E%04u.TXT", i);
        tree.push_back({szName, false, ""});
    }
    for (int i = 0; i < 40; ++i) {
        // Names of 36 or 37 characters need three long-name entries of 13 characters each plus the
        // short entry, so 40 files take 160 entries, or 5120 bytes. With "." and ".." that is 11
        // clusters of 512 bytes or 3 of 2048. File sizes run from 100 to 1543 bytes, and the
        // second Pattern argument differs for each file.
        tree.push_back({"Many/A rather long file name number " + std::to_string(i) + ".txt", false,
                        Pattern(100 + 37 * i, 10 + i)});
    }
    return tree;
}

// Four image cluster sizes are each restored to six targets, 24 restores in all. The target's size
// and geometry vary independently of the image's cluster size, so the two need not match.
TEST_F(Restore, TreesSurviveOnTargetsOfEverySize) {
    struct TargetCase {
        const char* pszName;
        uint64_t qwSectors;
        int nHeads, nSpt;
    } targets[] = {
        {"8 MiB", 16384, 16, 63},     {"64 MiB", 131072, 16, 63},
        {"256 MiB", 524288, 255, 63}, {"1,986 cylinders of 16 x 63", 2001888, 16, 63},
        {"2 GiB", 4194304, 255, 63},  {"2.5 GiB", 5242880, 255, 63},
    };
    for (uint8_t bSpc : {1, 4, 16, 64}) {
        // The tree is rebuilt for each cluster size because the number of files in FULL depends on
        // it. A tree made for another size would no longer fill that folder's cluster exactly.
        std::vector<TreeItem> tree = StandardTree(bSpc * 512u);
        std::string strImage = m_dir.File("image" + std::to_string(bSpc) + ".plx");
        CompactImageLayout layout = BuildCompactImage(strImage, tree, Options(bSpc));
        // An ASSERT leaves the whole test function, so an image that was not built stops the test
        // here instead of failing again on each target.
        ASSERT_GT(layout.qwFileBytes, 0u);
        for (const TargetCase& t : targets) {
            SCOPED_TRACE(std::string(t.pszName) + ", image clusters of " + std::to_string(bSpc) + " sectors");
            std::string strTarget = Target(t.qwSectors, t.nHeads, t.nSpt);
            std::string strOut;
            // The output is streamed into the failure message, so a refused restore shows what the
            // program printed. Judge runs only after a result of 0, when there is a finished
            // volume to examine.
            ASSERT_EQ(RunRestore(strImage, &strOut), 0) << strOut;
            EXPECT_NE(strOut.find("Completed successfully! ("), std::string::npos);
            EXPECT_TRUE(port_linux::IsStoreMounted(1));
            Judge(strTarget, tree);
        }
    }
}

// Seven image cluster sizes meet four disk sizes, 28 restores. The sfdisk sectors are made once up
// front and patched into each new target, so sfdisk runs only four times.
TEST_F(Restore, DisksPartitionedAt2048TakeEveryClusterSize) {
    // Disks as today's partitioning tools leave them: one partition from
    // sector 2048, and a device that reports no geometry of its own.
    const uint64_t sizes[] = {131072, 1048576, 4194304, 8388608};  // 64 MiB, 512 MiB, 2 GiB, 4 GiB
    std::vector<std::vector<uint8_t>> mbrs;                        // sfdisk's sector 0 for each size
    for (uint64_t qwSectors : sizes) {
        std::string strDisk = m_dir.File("sfdisk.img");
        // The same file name serves each size, so the previous disk is removed first. Otherwise
        // its partition table would still be there when sfdisk runs.
        unlink(strDisk.c_str());
        MakeSparseFile(strDisk, qwSectors * 512);
        RunShell("printf 'label: dos\\nstart=2048, type=e, bootable\\n' | sfdisk -q " + strDisk);
        mbrs.push_back(ReadFileRange(strDisk, 0, 512));
        // The first partition entry begins at byte 446 and keeps its starting sector 8 bytes in,
        // at 454. Checking it here proves that the disks really start out at 2048, without which
        // the later comparison with 63 would show nothing.
        ASSERT_EQ(LeGet32(mbrs.back().data(), 454), 2048u);
    }
    std::vector<TreeItem> tree = {{"README.TXT", false, "partitioned by sfdisk\r\n"},
                                  {"Windows/nk.bin", false, Pattern(70000, 4)},
                                  {"Windows/Fonts/A long font name.ttf", false, Pattern(5000, 5)}};
    for (uint8_t bSpc : {1, 2, 4, 8, 16, 32, 64}) {
        std::string strImage = m_dir.File("image" + std::to_string(bSpc) + ".plx");
        ASSERT_GT(BuildCompactImage(strImage, tree, Options(bSpc)).qwFileBytes, 0u);
        for (size_t i = 0; i < std::size(sizes); ++i) {
            // 2048 sectors of 512 bytes make 1 MiB, so 131072 sectors read as 64 MiB in the trace.
            SCOPED_TRACE(std::to_string(sizes[i] / 2048) + " MiB, image clusters of " + std::to_string(bSpc));
            std::string strTarget = Target(sizes[i], 0, 0);
            // The target must carry the partition table before the restore starts, because the
            // case under test is a disk that is already partitioned.
            PatchFile(strTarget, 0, mbrs[i]);
            std::string strOut;
            ASSERT_EQ(RunRestore(strImage, &strOut), 0) << strOut;
            Judge(strTarget, tree);
            // The partition starts on the second track of 63 sectors.
            EXPECT_EQ(LeGet32(ReadFileRange(strTarget, 0, 512).data(), 454), 63u);
        }
    }
}

TEST_F(Restore, ConsoleReportsAndProgress) {
    std::vector<TreeItem> tree = StandardTree(2048);
    std::string strImage = m_dir.File("image.plx");
    BuildCompactImage(strImage, tree, Options(4));
    Target(131072, 16, 63);
    std::string strOut;
    ASSERT_EQ(RunRestore(strImage, &strOut), 0);
    // The text ends with the carriage return that opens the first progress value, so the parsing
    // below starts on the last character of this string.
    const std::string kStart =
        "Validating the image header...Extracting the image...Copying folder and data areas....\r\n\r";
    EXPECT_EQ(strOut.find(kStart), 0u) << strOut.substr(0, 200);
    // The progress line rises, never repeats, reaches 100 and is cleared.
    std::vector<int> values;
    // Steps back one character so that the position rests on that carriage return, which the loop
    // condition expects.
    size_t pos = kStart.size() - 1;
    while (pos < strOut.size() && strOut[pos] == '\r') {
        // For "\r37% completed." with the position at 0, the percent sign is found at 3, and the
        // two characters from position 1 give 37. The position then moves 12 characters past the
        // percent sign, the length of "% completed.", onto the next carriage return.
        size_t end = strOut.find("% completed.", pos);
        // The sequence that clears the line also starts with a carriage return but has no
        // percentage after it. Leaving here keeps the position at its start, so the last check can
        // compare everything that remains.
        if (end == std::string::npos) break;
        values.push_back(std::stoi(strOut.substr(pos + 1, end - pos - 1)));
        pos = end + 12;
    }
    ASSERT_FALSE(values.empty());
    // The strict comparison rejects a repeated value as well as a falling one.
    for (size_t i = 1; i < values.size(); ++i) EXPECT_LT(values[i - 1], values[i]);
    EXPECT_EQ(values.back(), 100);
    EXPECT_EQ(
        strOut.substr(pos),
        "\r                     \rPost-processing allocation structures....Completed successfully! (0 seconds)\r\n");
}

TEST_F(Restore, HeaderlessImagesAndFlatHandOff) {
    std::vector<TreeItem> tree = StandardTree(2048);
    CompactImageOptions options = Options(4);
    options.fHeader = false;
    options.strTargetBios = "NOTTHISUNIT";  // a headerless file never goes through the check
    std::string strImage = m_dir.File("noheader.img");
    BuildCompactImage(strImage, tree, options);
    // The skip flag is cleared and the BIOS window is pointed at a file that was never written, so
    // this restore can succeed only if it does without the platform check.
    dwOptions = 0;
    setenv("PLXCE_BIOS", m_dir.File("absent-window").c_str(), 1);
    std::string strTarget = Target(131072, 16, 63);
    std::string strOut;
    ASSERT_EQ(RunRestore(strImage, &strOut), 0) << strOut;
    EXPECT_EQ(strOut.find("WARNING: Header signature not present, assuming NOHEADER!Extracting the image..."), 0u);
    Judge(strTarget, tree);

    // Type byte 2 hands the file to the flat write, which writes it as it is.
    std::vector<uint8_t> flat(512 + 100 * 512);
    // The signature fills bytes 2 to 13 and is copied without a terminating zero. Bytes 14 and 15
    // hold the sector size in little-endian order, so a 2 in byte 15 means 512.
    memcpy(&flat[2], "!QV_DRN_STAR", 12);
    flat[1] = 2;
    flat[15] = 2;
    flat[510] = 2;
    // Each payload sector is filled with its own number, 1 to 100, so a sector written to the
    // wrong place, or the header written along with the data, shows up in the comparison.
    for (size_t i = 512; i < flat.size(); ++i) flat[i] = static_cast<uint8_t>(i / 512);
    unsigned sum = 0;
    for (int i = 0; i < 511; ++i) sum += flat[i];
    // The last byte brings the sum of all 512 header bytes to a multiple of 256. A sum of 700
    // leaves 188, so the byte becomes 68 and the total 768. If the remainder is 0, the cast turns
    // 256 into 0, which is also right.
    flat[511] = static_cast<uint8_t>(256 - sum % 256);
    WriteFileBytes(m_dir.File("flat.plx"), flat);
    // This file does have a header, and the BIOS window still points at an absent file, so the
    // check has to be skipped for the run to reach the flat write.
    dwOptions = OPT_SKIP_PLATFORM_CHECK;
    strTarget = Target(131072, 16, 63);
    ASSERT_EQ(RunRestore(m_dir.File("flat.plx"), &strOut), 0) << strOut;
    EXPECT_NE(strOut.find("Performing FLATCOPY to target device..."), std::string::npos);
    // The target begins with the payload: the 512-byte header is left out and sector 1 of the file
    // lands in sector 0 of the disk.
    EXPECT_EQ(ReadFileRange(strTarget, 0, 100 * 512), std::vector<uint8_t>(flat.begin() + 512, flat.end()));
    // A flat payload the flat write refuses gives its result, 4.
    flat.resize(512 + 140000 * 512);
    // The payload is now 140000 sectors against a target of 131072. The header bytes are
    // unchanged, so the checksum still holds and the size alone causes the refusal.
    WriteFileBytes(m_dir.File("big.plx"), flat);
    EXPECT_EQ(RunRestore(m_dir.File("big.plx"), &strOut), 4);
    EXPECT_NE(strOut.find("***ERROR*** The target disk is too small!\n"), std::string::npos);
}

// The unit reports K21Q1 throughout, and only the image's list and the skip option change. The
// cases show that the family may stand anywhere in the list, that letter case does not matter, and
// that the skip option admits a list without the family.
TEST_F(Restore, BiosFamilyDecidesUnlessSkipped) {
    std::vector<TreeItem> tree = {{"README.TXT", false, "x"}};
    WriteFileBytes(m_dir.File("bios"), testsupport::BiosWindowWithVersion("K21Q1 V1.02.0007 test"));
    setenv("PLXCE_BIOS", m_dir.File("bios").c_str(), 1);
    struct Case {
        const char* pszList;
        DWORD dwOptions;
        int nResult;
    } cases[] = {
        {"K21V2,K21Q1,K21Q0", 0, 0},
        {"k21q1", 0, 0},
        {"K21V2,K21Q0", 0, -1},
        {"", 0, -1},  // an empty list admits K21V2 only
        {"K21V2,K21Q0", OPT_SKIP_PLATFORM_CHECK, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pszList);
        CompactImageOptions options = Options(4);
        options.strTargetBios = c.pszList;
        BuildCompactImage(m_dir.File("image.plx"), tree, options);
        std::string strTarget = Target(131072, 16, 63);
        dwOptions = c.dwOptions;
        std::string strOut;
        EXPECT_EQ(RunRestore(m_dir.File("image.plx"), &strOut), c.nResult) << strOut;
        if (c.nResult != 0) {
            EXPECT_NE(strOut.find("***ERROR*** The system is not supported by the image!\n"), std::string::npos);
            // A new target reads as zeros, so an all-zero file of 64 MiB proves that the refusal
            // came before anything was written.
            EXPECT_EQ(ReadFileBytes(strTarget), std::vector<uint8_t>(131072 * 512, 0));
        }
    }
}

TEST_F(Restore, BootCodeFilesReplaceOnlyTheirCode) {
    std::vector<TreeItem> tree = {{"README.TXT", false, "x"}};
    std::string strImage = m_dir.File("image.plx");
    CompactImageLayout layout = BuildCompactImage(strImage, tree, Options(4));
    std::vector<uint8_t> code(512);
    // The bytes cycle from 0xA0 to 0xA6, so they differ from the fixed values checked below. The
    // file has 0xA5 at 446, 0xA2 at 450 and 0xA6 at 510, where the disk must have 0x80, 0x0E and
    // 0x55.
    for (size_t i = 0; i < code.size(); ++i) code[i] = static_cast<uint8_t>(0xA0 + i % 7);
    WriteFileBytes(m_dir.File("code.bin"), code);
    std::string strTarget = Target(131072, 16, 63);
    // The third argument names the MBR code file and the fourth the boot sector code file. One
    // file serves both, since each sector takes only its own ranges from it.
    ASSERT_EQ(RunRestore(strImage, nullptr, ws::Utf8ToUtf16(m_dir.File("code.bin")).c_str(),
                         ws::Utf8ToUtf16(m_dir.File("code.bin")).c_str()),
              0);
    std::vector<uint8_t> mbr = ReadFileRange(strTarget, 0, 512);
    std::vector<uint8_t> imageMbr = ReadFileRange(strImage, layout.qwMbrOffset, 512);
    // Boot code ends at byte 446, where the partition table begins. Copying more than that would
    // overwrite the partition entry.
    EXPECT_TRUE(std::equal(code.begin(), code.begin() + 446, mbr.begin()));
    EXPECT_EQ(mbr[450], 0x0E);
    EXPECT_EQ(mbr[446], 0x80);
    EXPECT_EQ(mbr[510], 0x55);
    // The partition starts at sector 63, so its boot record lies at byte 32256.
    std::vector<uint8_t> pbr = ReadFileRange(strTarget, 63 * 512, 512);
    std::vector<uint8_t> imagePbr = ReadFileRange(strImage, layout.qwPbrOffset, 512);
    // Only the jump in bytes 0 to 2 and the code in bytes 62 to 509 come from the file. Bytes 3 to
    // 61 describe the volume, and replacing them would make it unreadable.
    EXPECT_TRUE(std::equal(code.begin(), code.begin() + 3, pbr.begin()));
    EXPECT_TRUE(std::equal(code.begin() + 62, code.begin() + 510, pbr.begin() + 62));
    EXPECT_EQ(pbr[11], imagePbr[11]);  // the BPB stays the restore's
    // Offset 28 holds the number of sectors before the partition, which must agree with its start
    // in the MBR.
    EXPECT_EQ(LeGet32(pbr.data(), 28), 63u);
    EXPECT_EQ(pbr[510], 0x55);
    Judge(strTarget, tree);

    // Without code files the image's boot code and partition type stay.
    strTarget = Target(131072, 16, 63);
    ASSERT_EQ(RunRestore(strImage), 0);
    mbr = ReadFileRange(strTarget, 0, 512);
    EXPECT_TRUE(std::equal(imageMbr.begin(), imageMbr.begin() + 446, mbr.begin()));
    EXPECT_EQ(mbr[450], imageMbr[450]);
}

// Each case damages a copy of one good image in a single respect and expects a particular message.
// The target is filled beforehand, so a write made before the damage is noticed would be seen.
TEST_F(Restore, BadImagesAreRefusedWithTheTargetUntouched) {
    std::vector<TreeItem> tree = {{"README.TXT", false, "x"},
                                  {"OUTER/INNER/FILE.TXT", false, Pattern(5000, 5)},
                                  {"OUTER/DATA.BIN", false, Pattern(3000, 6)}};
    std::string strGood = m_dir.File("good.plx");
    CompactImageLayout layout = BuildCompactImage(strGood, tree, Options(4));
    const std::vector<uint8_t> good = ReadFileBytes(strGood);
    // Sets the header checksum again after a change within the first 512 bytes. Without it such a
    // case would be refused for its checksum and never reach the check it is meant for. Changes
    // further into the file need no new sum.
    auto resum = [](std::vector<uint8_t>& v) {
        v[511] = 0;
        unsigned sum = 0;
        for (int i = 0; i < 512; ++i) sum += v[i];
        v[511] = static_cast<uint8_t>(256 - sum % 256);
    };
    const uint64_t pbr = layout.qwPbrOffset;
    struct Case {
        const char* pszName;
        // The lambdas that capture use the good image's layout to find their place. Clusters here
        // are 4 sectors, or 2048 bytes, so the case with the last file cut short keeps all the
        // used clusters but the final one.
        std::function<void(std::vector<uint8_t>&)> mutate;
        const char* pszMessage;
        int nResult = -1;
    } cases[] = {
        {"wrong checksum", [](std::vector<uint8_t>& v) { v[200] ^= 1; }, "***ERROR*** Invalid image file!\n"},
        {"length not whole sectors", [](std::vector<uint8_t>& v) { v.push_back(0); },
         "***ERROR*** Invalid image file!\r\n"},
        {"shorter than a header", [](std::vector<uint8_t>& v) { v.resize(0); },
         "***ERROR*** read failed while testing for header!\n"},
        {"truncated before the root directory", [&](std::vector<uint8_t>& v) { v.resize(layout.qwRootOffset); },
         "***ERROR*** Invalid image file!\n"},
        {"truncated in the data area", [&](std::vector<uint8_t>& v) { v.resize(layout.qwDataOffset + 512); },
         "***ERROR*** error while updating FATs and directories....\n"},
        {"last file cut short",
         [&](std::vector<uint8_t>& v) { v.resize(layout.qwDataOffset + (layout.dwClustersUsed - 1) * 2048ull); },
         "holds more data than the image!"},
        {"truncated before the boot record", [&](std::vector<uint8_t>& v) { v.resize(pbr); },
         "***ERROR*** Couldn't read IMG PBR!\n"},
        {"no active partition", [](std::vector<uint8_t>& v) { v[512 + 446] = 0; },
         "***ERROR*** invalid settings in image file MBR.\r\n"},
        {"bytes per sector 0",
         [&](std::vector<uint8_t>& v) {
             // Bytes per sector is a 16-bit little-endian field at offset 11 of the boot record,
             // so both bytes are cleared to make it 0.
             v[pbr + 11] = 0;
             v[pbr + 12] = 0;
         },
         "***ERROR*** Invalid image file!\n"},
        {"bytes per sector 16",
         [&](std::vector<uint8_t>& v) {
             v[pbr + 11] = 16;
             v[pbr + 12] = 0;
         },
         "***ERROR*** Invalid image file!\n"},
        {"sectors per cluster 0", [&](std::vector<uint8_t>& v) { v[pbr + 13] = 0; },
         "***ERROR*** Invalid image file!\n"},
        {"sectors per cluster 3", [&](std::vector<uint8_t>& v) { v[pbr + 13] = 3; },
         "***ERROR*** Invalid image file!\n"},
        {"one FAT", [&](std::vector<uint8_t>& v) { v[pbr + 16] = 1; }, "***ERROR*** Invalid image file!\n"},
        {"sector size 0",
         [&](std::vector<uint8_t>& v) {
             v[14] = 0;
             v[15] = 0;
             // The sum has to be renewed because the sector size lies inside the header.
             resum(v);
         },
         "***ERROR*** Invalid image file!\n"},
        {"cluster beyond the FAT",
         [&](std::vector<uint8_t>& v) { LePut16(v.data(), FindEntry(v, layout, "README  TXT") + 26, 0xFF00); },
         "***ERROR*** error while updating FATs and directories....\n"},
        {"folder pointing back up the tree",
         [&](std::vector<uint8_t>& v) {
             // Entries are looked up by their 11-character form on disk, padded with spaces and
             // without a dot.
             uint64_t outer = FindEntry(v, layout, "OUTER      ");
             uint64_t inner = FindEntry(v, layout, "INNER      ");
             // Offset 26 of an entry holds the first cluster and offset 28 the size. INNER now
             // leads to the cluster of OUTER, which contains INNER again, so a walk that did not
             // notice the loop would never end.
             LePut16(v.data(), inner + 26, LeGet16(v.data(), outer + 26));
             LePut32(v.data(), inner + 28, LeGet32(v.data(), outer + 28));
         },
         "***ERROR*** error while updating FATs and directories....\n"},
        {"file size running past the volume",
         [&](std::vector<uint8_t>& v) { LePut32(v.data(), FindEntry(v, layout, "DATA    BIN") + 28, 0xFFFFFF00); },
         "***ERROR*** error while updating FATs and directories....\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pszName);
        std::vector<uint8_t> image = good;
        c.mutate(image);
        WriteFileBytes(m_dir.File("bad.plx"), image);
        std::string strTarget = Target(131072, 16, 63);
        std::vector<uint8_t> pattern(131072 * 512);
        // The first byte of each sector gets the sector number plus one, modulo 256: sector 0
        // holds 1, sector 254 holds 255 and sector 255 wraps to 0. Neighbouring sectors therefore
        // differ.
        for (size_t i = 0; i < pattern.size(); i += 512) pattern[i] = static_cast<uint8_t>(i / 512 + 1);
        // The pattern is exactly as long as the target, 131072 sectors, so the file keeps its
        // size.
        WriteFileBytes(strTarget, pattern);
        std::string strOut;
        EXPECT_EQ(RunRestore(m_dir.File("bad.plx"), &strOut), c.nResult);
        // The message is searched for anywhere in the output, as progress texts may come before it
        // and some cases give only part of the line.
        EXPECT_NE(strOut.find(c.pszMessage), std::string::npos) << strOut;
        EXPECT_EQ(strOut.find("Completed successfully"), std::string::npos);
        EXPECT_TRUE(ReadFileBytes(strTarget) == pattern);
    }
}

TEST_F(Restore, TargetsTooSmallAndMissingFiles) {
    // 3 << 20 is 3 MiB, or 6144 sectors of data, more than the first target has in total.
    std::vector<TreeItem> tree = {{"BIG.BIN", false, Pattern(3 << 20, 9)}};
    std::string strImage = m_dir.File("image.plx");
    BuildCompactImage(strImage, tree, Options(4));
    std::string strOut;
    // The image's sectors do not fit the target's whole cylinders.
    Target(4000, 4, 32);
    // 4 heads of 32 sectors make cylinders of 128, so 4000 sectors give 31 whole cylinders, or
    // 3968 usable sectors.
    EXPECT_EQ(RunRestore(strImage, &strOut), -1);
    EXPECT_NE(strOut.find("***ERROR*** FATAL: Target disk is too small.\r\n"), std::string::npos);
    std::vector<TreeItem> small = {{"A.TXT", false, "a"}};
    BuildCompactImage(strImage, small, Options(4));
    // At most 8,400 sectors: no FAT16 cluster size serves it.
    Target(8400, 16, 525);
    // 16 x 525 makes one cylinder of exactly 8400 sectors, so nothing is lost to rounding. The
    // small image would fit, and the refusal carries a different message from the one above.
    EXPECT_EQ(RunRestore(strImage, &strOut), -1);
    EXPECT_NE(strOut.find("***ERROR*** Target disk is too small.\n"), std::string::npos);
    // One sector more is enough. With one head and one sector per track each sector is a cylinder,
    // so the odd count of 8401 survives the rounding to whole cylinders.
    std::string strTarget = Target(8401, 1, 1);
    EXPECT_EQ(RunRestore(strImage, &strOut), 0) << strOut;
    Judge(strTarget, small);

    Target(131072, 16, 63);
    EXPECT_EQ(RunRestore(m_dir.File("missing.plx"), &strOut), -1);
    EXPECT_NE(strOut.find("***ERROR*** Failed to open image file ("), std::string::npos);
    EXPECT_EQ(RunRestore(strImage, &strOut, ws::Utf8ToUtf16(m_dir.File("none.bin")).c_str()), -1);
    EXPECT_NE(strOut.find("***ERROR*** Couldn't read MBR code block from file.\n"), std::string::npos);
    // One byte short of a sector, to show that a code file that exists but is incomplete is
    // refused like a missing one.
    WriteFileBytes(m_dir.File("short.bin"), std::vector<uint8_t>(511, 1));
    EXPECT_EQ(RunRestore(strImage, &strOut, nullptr, ws::Utf8ToUtf16(m_dir.File("short.bin")).c_str()), -1);
    EXPECT_NE(strOut.find("***ERROR*** Couldn't read BOOTSECTOR code block from file.\n"), std::string::npos);
    // The device state is reset after the variable is removed, so that the target set up earlier
    // is not still in use for the last run.
    unsetenv("PLXCE_DSK1");
    port_linux::ResetDeviceState();
    EXPECT_EQ(RunRestore(strImage, &strOut), -1);
    EXPECT_NE(strOut.find("ERROR: The target device could not be accessed."), std::string::npos);
}

// The expected messages also fix the order of the writes: a fault at 1 appears at the MBR, at 2 at
// the PBR, and at 4 in the data copy. A change to that order means new numbers here.
TEST_F(Restore, DeviceFaultsDuringTheCopy) {
    std::vector<TreeItem> tree = StandardTree(2048);
    std::string strImage = m_dir.File("image.plx");
    BuildCompactImage(strImage, tree, Options(4));
    std::string strOut;
    std::string strTarget = Target(131072, 16, 63, ",fail-write=4");
    EXPECT_EQ(RunRestore(strImage, &strOut), -1);
    EXPECT_NE(strOut.find("***ERROR*** error while writing data to target disk....\n"), std::string::npos);
    // Sector 0 stays cleared until the end: the unfinished disk has no
    // partition table, and so nothing to mount again.
    const std::vector<uint8_t> mbr = ReadFileRange(strTarget, 0, 512);
    EXPECT_TRUE(std::all_of(mbr.begin(), mbr.end(), [](uint8_t b) { return b == 0; }));
    EXPECT_FALSE(port_linux::IsStoreMounted(1));
    // Each fault gets a newly set up target, so the run before it leaves nothing behind that could
    // affect the result.
    Target(131072, 16, 63, ",fail-write=1");
    EXPECT_EQ(RunRestore(strImage, &strOut), -1);
    EXPECT_NE(strOut.find("***ERROR*** Couldn't write MBR to disk.\n"), std::string::npos);
    Target(131072, 16, 63, ",fail-write=2");
    EXPECT_EQ(RunRestore(strImage, &strOut), -1);
    EXPECT_NE(strOut.find("***ERROR*** Couldn't write PBR to target disk.\n"), std::string::npos);
}

}  // namespace
