// plxce-image beside plxce: what it predicts and checks is what plxce then
// does (read back from the MBR and boot record plxce wrote, or from its
// exit code); what it lists, extracts, converts, repacks and verifies is
// judged by mtools, fsck.fat and byte comparison with plxce's own images.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "image/image_header.h"
#include "ondisk/le.h"
#include "tests/imagetool/imagetool_fixture.h"
#include "tests/support/capture_fixture.h"
#include "tests/support/compact_image.h"
#include "tests/support/fat_tools.h"
#include "tests/support/hostile_corpus.h"
#include "tests/support/plxce_run.h"
#include "tests/support/tempdir.h"

using namespace testsupport;

namespace {

const std::vector<TreeItem> kSmallTree = {{"README.TXT", false, "readme\r\n"},
                                          {"A/FILE1.BIN", false, Pattern(70000, 1)},
                                          {"A/B/C/DEEP.TXT", false, "deep"},
                                          {"Long folder name/A long file name.txt", false, Pattern(3000, 2)}};

// info --target against the restore itself: for each image cluster size,
// a disk too small, the smallest disk info names (and one cylinder less), a
// disk where the image's cluster size limits the partition, and 2 GiB.
TEST_F(ImageTool, InfoTargetAgreesWithTheRestore) {
    for (uint8_t bSpc : {1, 2, 4, 8, 16, 32, 64}) {
        SCOPED_TRACE("image clusters of " + std::to_string(bSpc) + " sectors");
        const std::string strImage = m_dir.File("image.plx");
        ASSERT_GT(BuildCompactImage(strImage, kSmallTree, Options(bSpc)).qwFileBytes, 0u);
        const Json info = ToolJson({"info", strImage});
        ASSERT_TRUE(info["smallestTarget"].is_object());
        const uint64_t qwSmallest = info["smallestTarget"]["sectors"];
        struct TargetCase {
            uint64_t qwSectors;
            std::string strOptions;
        };
        const TargetCase targets[] = {
            {8400, ""},                             // refused: too small for FAT16
            {qwSmallest, ",heads=4,spt=32"},        // the exact fit
            {qwSmallest - 128, ",heads=4,spt=32"},  // one cylinder less
            {1100000, ",heads=16,spt=63"},          // limited by small clusters
            {4194304, ""},                          // 2 GiB, the host's geometry
        };
        for (const TargetCase& t : targets) {
            SCOPED_TRACE(std::to_string(t.qwSectors) + t.strOptions);
            const Json j = ToolJson({"info", strImage, "--target", std::to_string(t.qwSectors) + t.strOptions});
            const Json& target = j["target"];
            const std::string strDisk = m_dir.File("disk.img");
            const int nExit = Restore("image.plx", strDisk, t.qwSectors, t.strOptions);
            ASSERT_EQ(target["accepted"].get<bool>(), nExit == 0) << target.dump() << m_lastRestore.strStdout;
            if (nExit != 0) {
                // Refused with the same message.
                EXPECT_NE(m_lastRestore.strStdout.find(target["message"].get<std::string>()), std::string::npos)
                    << m_lastRestore.strStdout;
                continue;
            }
            const std::vector<uint8_t> mbr = ReadFileRange(strDisk, 0, 512);
            const uint32_t dwStart = LeGet32(mbr.data(), 454);
            const std::vector<uint8_t> pbr = ReadFileRange(strDisk, uint64_t(dwStart) * 512, 512);
            EXPECT_EQ(target["partition"]["start"].get<uint32_t>(), dwStart);
            EXPECT_EQ(target["partition"]["sectors"].get<uint32_t>(), LeGet32(mbr.data(), 458));
            EXPECT_EQ(target["partition"]["sectorsPerCluster"].get<uint32_t>(), pbr[13]);
            EXPECT_EQ(target["partition"]["fatSectors"].get<uint32_t>(), LeGet16(pbr.data(), 22));
            const bool fLimited =
                uint64_t(dwStart) + LeGet32(mbr.data(), 458) < target["wholeCylinderSectors"].get<uint64_t>();
            EXPECT_EQ(target["partition"]["limited"].get<bool>(), fLimited);
            // A repack is proposed only where the image's cluster size limits
            // the partition, and only for a tenth of the disk or more.
            const bool fByImage = fLimited && target["partition"]["limitedBy"] == "imageClusterSize";
            const uint64_t qwWhole = target["wholeCylinderSectors"].get<uint64_t>();
            const uint64_t qwUnused = qwWhole - dwStart - LeGet32(mbr.data(), 458);
            if (!target["repack"].is_null()) {
                EXPECT_TRUE(fByImage);
                EXPECT_GE((target["repack"]["partitionSectors"].get<uint64_t>() - LeGet32(mbr.data(), 458)) * 10,
                          qwWhole);
            } else {
                EXPECT_TRUE(!fByImage || qwUnused * 10 < qwWhole) << target.dump();
            }
        }
        EXPECT_EQ(Tool({"info", strImage, "--target", std::to_string(qwSmallest - 128) + ",heads=4,spt=32"}).nExitCode,
                  0);
    }
}

// check decides as the restore does on every hostile image of the
// restore's corpus, on header faults and on the kept fuzz inputs.
TEST_F(ImageTool, CheckAgreesWithPlxceOnHostileImages) {
    std::vector<TreeItem> tree;
    std::vector<HostileImage> corpus = HostileImageCorpus(m_dir.Path(), &tree);
    ASSERT_FALSE(corpus.empty());
    const std::vector<uint8_t> good = ReadFileBytes(m_dir.File("good.plx"));
    auto headerCase = [&](const char* pszName, auto mutate) {
        std::vector<uint8_t> v = good;
        mutate(v);
        corpus.push_back({pszName, v, nullptr, nullptr});
    };
    headerCase("a header whose sum is wrong", [](std::vector<uint8_t>& v) { v[100] ^= 1; });
    headerCase("headerSize 511", [](std::vector<uint8_t>& v) {
        v[0] = 0xFF;
        v[1] = 0x01;
        v[511] = static_cast<uint8_t>(v[511] + 1);
    });
    headerCase("no header", [](std::vector<uint8_t>& v) { v.erase(v.begin(), v.begin() + 512); });
    headerCase("a length that is not whole sectors", [](std::vector<uint8_t>& v) { v.push_back(0); });
    headerCase("a flat header over a file larger than the disk", [](std::vector<uint8_t>& v) {
        v[510] = 2;
        v.resize(kTargetSectors * 512 + 1024);
        unsigned sum = 0;
        v[511] = 0;
        for (int i = 0; i < 511; ++i) sum += v[i];
        v[511] = static_cast<uint8_t>(256 - sum % 256);
    });
    const std::string strRegressions = SourceDir() + "/fuzz/regressions/restore";
    if (DIR* pDir = opendir(strRegressions.c_str())) {
        while (dirent* pEntry = readdir(pDir)) {
            if (pEntry->d_name[0] == '.') continue;
            corpus.push_back({pEntry->d_name, ReadFileBytes(strRegressions + "/" + pEntry->d_name), nullptr, nullptr});
        }
        closedir(pDir);
    }
    const std::string strTarget = std::to_string(kTargetSectors) + ",heads=16,spt=63";
    for (const HostileImage& c : corpus) {
        SCOPED_TRACE(c.strName);
        WriteFileBytes(m_dir.File("case.plx"), c.bytes);
        const ProcessResult check = Tool({"check", "case.plx", "--target", strTarget});
        const int nRestore = Restore("case.plx", m_dir.File("disk.img"), kTargetSectors, ",heads=16,spt=63");
        EXPECT_EQ(check.nExitCode == 0, nRestore == 0) << check.strStderr << m_lastRestore.strStdout;
        if (nRestore != 0) {
            // The same refusal: plxce's own message is in check's reason.
            const std::string& strOut = m_lastRestore.strStdout;
            const size_t nError = strOut.rfind("***ERROR***");
            ASSERT_NE(nError, std::string::npos) << strOut;
            std::string strMessage = strOut.substr(nError);
            while (!strMessage.empty() && (strMessage.back() == '\n' || strMessage.back() == '\r'))
                strMessage.pop_back();
            EXPECT_NE(check.strStderr.find(strMessage), std::string::npos) << check.strStderr << strOut;
        }
        EXPECT_TRUE(check.nExitCode == 0 || check.nExitCode == 1);
        if (c.pszDetail != nullptr && c.pszDetail[0] != 0) {
            EXPECT_NE(check.strStderr.find(c.pszDetail), std::string::npos) << check.strStderr;
        }
        // An empty file that names a cluster: accepted, with a warning that
        // names it, as many warnings as such files.
        const std::string strWarning = ": warning: an empty file that names cluster ";
        size_t nWarnings = 0;
        for (size_t n = check.strStderr.find(strWarning); n != std::string::npos;
             n = check.strStderr.find(strWarning, n + 1))
            ++nWarnings;
        EXPECT_EQ(nWarnings, c.pszEmptyWithChain ? 1u : 0u) << check.strStderr;
        if (c.pszEmptyWithChain) {
            EXPECT_EQ(check.nExitCode, 0) << check.strStderr;
            EXPECT_NE(check.strStderr.find(std::string("case.plx: ") + c.pszEmptyWithChain + strWarning),
                      std::string::npos)
                << check.strStderr;
            // Every reading takes it: the file lists and extracts as empty,
            // the disk restored holds the image, a repack lays the file
            // without a cluster.
            const Json ls = ToolJson({"ls", "case.plx", "-r"});
            bool fListed = false;
            for (const Json& e : ls["entries"])
                fListed = fListed || (e["path"] == c.pszEmptyWithChain && e["size"] == 0);
            EXPECT_TRUE(fListed) << ls.dump(1);
            EXPECT_EQ(Tool({"info", "case.plx"}).nExitCode, 0);
            const std::string strOut = m_dir.File("out");
            std::filesystem::create_directory(strOut);
            EXPECT_EQ(Tool({"extract", "case.plx", "/", "--directory", strOut}).nExitCode, 0);
            EXPECT_EQ(ReadFileBytes(strOut + c.pszEmptyWithChain).size(), 0u);
            std::filesystem::remove_all(strOut);
            const ProcessResult verify = Tool({"verify", "case.plx", m_dir.File("disk.img")});
            EXPECT_EQ(verify.nExitCode, 0) << verify.strStdout << verify.strStderr;
            const ProcessResult repack = Tool({"repack", "case.plx", "repacked.plx", "--cluster-size", "4"});
            ASSERT_EQ(repack.nExitCode, 0) << repack.strStderr;
            const ProcessResult again = Tool({"check", "repacked.plx"});
            EXPECT_EQ(again.nExitCode, 0) << again.strStderr;
            EXPECT_EQ(again.strStderr.find(strWarning), std::string::npos) << again.strStderr;
        }
    }
    // The BIOS family, when given, is checked as the unit checks it.
    EXPECT_EQ(Tool({"check", "good.plx", "--bios", "k21v2 1.07"}).nExitCode, 0);
    const ProcessResult refused = Tool({"check", "good.plx", "--bios", "K99 1.0"});
    EXPECT_EQ(refused.nExitCode, 1);
    EXPECT_NE(refused.strStderr.find("The system is not supported by the image!"), std::string::npos);
}

// ls and extract give what mtools reads from the unit's volume, less the
// excluded folder, from the compact and from the flat image alike.
TEST_F(ImageToolCaptures, ListAndExtractEqualMtools) {
    for (const char* pszImage : {"compact.plx", "flat.plx"}) {
        SCOPED_TRACE(pszImage);
        const Json list = ToolJson({"ls", pszImage, "-r"});
        std::vector<TreeItem> listed;
        for (const Json& e : list["entries"]) {
            const std::string strPath = e["path"].get<std::string>().substr(1);
            listed.push_back({strPath, e["type"] == "folder", ""});
            if (e["type"] == "file") {
                const auto it = std::find_if(m_expected.begin(), m_expected.end(),
                                             [&](const TreeItem& item) { return item.strPath == strPath; });
                ASSERT_NE(it, m_expected.end()) << strPath;
                EXPECT_EQ(e["size"].get<size_t>(), it->strData.size()) << strPath;
            }
        }
        std::vector<TreeItem> names = m_expected;
        for (TreeItem& item : names) item.strData.clear();
        EXPECT_EQ(DescribeTreeDifference(names, SortedTree(listed)), "");

        const std::string strOut = m_dir.File(std::string("out-") + pszImage);
        mkdir(strOut.c_str(), 0777);
        const Json extracted = ToolJson({"extract", pszImage, "/", "-C", strOut});
        EXPECT_TRUE(extracted["errors"].empty());
        std::vector<TreeItem> tree;
        ReadHostTree(strOut, "", &tree);
        EXPECT_EQ(DescribeTreeDifference(m_expected, SortedTree(tree)), "");
        // A file by its path, any case; its modification time from its entry.
        const std::string strOne = m_dir.File(std::string("one-") + pszImage);
        mkdir(strOne.c_str(), 0777);
        ASSERT_EQ(Tool({"extract", pszImage, "/windows/OLDER FILE.TXT", "-C", strOne}).nExitCode, 0);
        struct stat st;
        ASSERT_EQ(stat((strOne + "/Windows/Older file.txt").c_str(), &st), 0);
        EXPECT_NEAR(static_cast<double>(st.st_mtime), 1000000000.0, 2.0);
    }
    EXPECT_EQ(Tool({"ls", "compact.plx", "/no such folder"}).nExitCode, 1);
}

// Every item is found by its long name and by its 8.3 name, in ls and
// extract alike, component by component and in any letter case.
TEST_F(ImageToolCaptures, ShortNamesFindItemsToo) {
    const Json list = ToolJson({"ls", "compact.plx", "-r"});
    std::map<std::string, std::string> shortPaths;  // long path -> the same path in 8.3 names
    int nChecked = 0;
    for (const Json& e : list["entries"]) {
        const std::string strPath = e["path"];
        const std::string strParent = strPath.substr(0, strPath.rfind('/'));
        const std::string strShort =
            (strParent.empty() ? "" : shortPaths[strParent]) + "/" + e["shortName"].get<std::string>();
        shortPaths[strPath] = strShort;
        if (e["name"] == e["shortName"] || e["type"] == "folder" || nChecked == 5) continue;
        SCOPED_TRACE(strPath + " as " + strShort);
        ++nChecked;
        std::string strLower = strShort;
        for (char& c : strLower) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
        for (const std::string& strAsked : {strShort, strLower}) {
            const Json found = ToolJson({"ls", "compact.plx", strAsked});
            ASSERT_EQ(found["entries"].size(), 1u);
            EXPECT_EQ(found["entries"][0]["path"], strPath);
        }
        const std::string strOut = m_dir.File("short-" + std::to_string(nChecked));
        mkdir(strOut.c_str(), 0777);
        ASSERT_EQ(Tool({"extract", "compact.plx", strShort, "-C", strOut}).nExitCode, 0);
        struct stat st;
        EXPECT_EQ(stat((strOut + strPath).c_str(), &st), 0) << "extracted under its long name";
        EXPECT_EQ(static_cast<uint64_t>(st.st_size), e["size"].get<uint64_t>());
    }
    EXPECT_EQ(nChecked, 5);
}

// convert of the flat capture is the compact capture of the same disk, byte
// for byte, and leaves the flat image as it was.
TEST_F(ImageToolCaptures, ConvertEqualsTheCompactCapture) {
    const std::vector<uint8_t> flat = ReadFileBytes(m_dir.File("flat.plx"));
    ASSERT_EQ(Tool({"convert", "flat.plx", "converted.plx"}).nExitCode, 0);
    EXPECT_TRUE(ReadFileBytes(m_dir.File("converted.plx")) == ReadFileBytes(m_dir.File("compact.plx")));
    EXPECT_TRUE(ReadFileBytes(m_dir.File("flat.plx")) == flat);
    // A compact image is not a flat one; the output may not replace the input.
    EXPECT_EQ(Tool({"convert", "compact.plx", "again.plx"}).nExitCode, 1);
    EXPECT_EQ(Tool({"convert", "flat.plx", "flat.plx"}).nExitCode, 1);
    EXPECT_TRUE(ReadFileBytes(m_dir.File("flat.plx")) == flat);
}

// info names the source disk's cylinders for both captures of a disk of
// 70 cylinders: the compact header stores them less one, the flat one as
// they are (JSON keeps the stored count as cylinders).
TEST_F(ImageToolCaptures, InfoNamesTheSourceDisksCylinders) {
    struct Case {
        const char* pszImage;
        uint32_t dwStored;
    };
    for (const Case& c : {Case{"compact.plx", 69}, Case{"flat.plx", 70}}) {
        SCOPED_TRACE(c.pszImage);
        const Json j = ToolJson({"info", c.pszImage});
        EXPECT_EQ(j["header"]["cylinders"], c.dwStored);
        EXPECT_EQ(j["header"]["sourceCylinders"], 70);
        const ProcessResult text = Tool({"info", c.pszImage});
        EXPECT_NE(text.strStdout.find("source 70 cylinders x "), std::string::npos) << text.strStdout;
    }
}

// convert, repack and sum write IMAGE.sha256 as sha256sum writes it; with
// it, check sees a changed byte of file data, which the format alone
// cannot show.
TEST_F(ImageToolCaptures, SumsLetCheckSeeAChangedByte) {
    ASSERT_EQ(Tool({"convert", "flat.plx", "converted.plx"}).nExitCode, 0);
    ASSERT_EQ(Tool({"repack", "compact.plx", "repacked.plx", "--cluster-size", "16"}).nExitCode, 0);
    ASSERT_EQ(Tool({"sum", "compact.plx"}).nExitCode, 0);
    ProcessOptions options;
    options.strWorkDir = m_dir.Path();
    for (const char* pszImage : {"converted.plx", "repacked.plx", "compact.plx"}) {
        SCOPED_TRACE(pszImage);
        const std::string strSum = std::string(pszImage) + ".sha256";
        EXPECT_EQ(RunProcess({"sha256sum", "--check", "--strict", strSum}, options).nExitCode, 0);
        const Json good = ToolJson({"check", pszImage});
        EXPECT_TRUE(good["sha256"]["matches"].get<bool>());
        std::vector<uint8_t> bytes = ReadFileBytes(m_dir.File(pszImage));
        const std::string strNk = Pattern(300000, 3);
        const size_t nData = std::string(bytes.begin(), bytes.end()).find(strNk.substr(0, 4096));
        ASSERT_NE(nData, std::string::npos);
        bytes[nData + 1234] ^= 0x10;
        WriteFileBytes(m_dir.File(pszImage), bytes);
        const Json bad = ToolJson({"check", pszImage}, 1);
        EXPECT_TRUE(bad["accepted"].get<bool>()) << "plxce's checks cannot see it";
        EXPECT_FALSE(bad["sha256"]["matches"].get<bool>());
        EXPECT_NE(Tool({"check", pszImage}).strStderr.find("does not match " + strSum), std::string::npos);
        unlink(m_dir.File(strSum).c_str());
        const ProcessResult blind = Tool({"check", pszImage});
        EXPECT_EQ(blind.nExitCode, 0);
        EXPECT_NE(blind.strStdout.find("changed file data cannot be seen"), std::string::npos) << blind.strStdout;
    }
    EXPECT_EQ(Tool({"sum", "missing.plx"}).nExitCode, 1);
}

// A 2 KiB-cluster image restores onto 2 GiB as 128 MiB; repacked to 32 KiB
// clusters it fills the disk, with every file as it was, and check takes it.
TEST_F(ImageToolCaptures, RepackTo32KiBClustersFillsA2GiBDisk) {
    constexpr uint64_t kTwoGiB = 4194304;
    const Json before = ToolJson({"info", "compact.plx", "--target", std::to_string(kTwoGiB)});
    EXPECT_EQ(before["target"]["partition"]["limitedBy"], "imageClusterSize");
    EXPECT_EQ(before["target"]["repack"]["sectorsPerCluster"], 64);
    const Json repack = ToolJson({"repack", "compact.plx", "big.plx", "--cluster-size", "64"});
    EXPECT_EQ(repack["sectorsPerCluster"], 64);
    EXPECT_EQ(Tool({"check", "big.plx"}).nExitCode, 0);
    const std::string strDisk = m_dir.File("big-disk.img");
    ASSERT_EQ(Restore("big.plx", strDisk, kTwoGiB), 0);
    const std::vector<uint8_t> mbr = ReadFileRange(strDisk, 0, 512);
    const uint64_t qwStart = LeGet32(mbr.data(), 454), qwSectors = LeGet32(mbr.data(), 458);
    EXPECT_GT(qwSectors, kTwoGiB * 99 / 100);
    EXPECT_EQ(ReadFileRange(strDisk, qwStart * 512, 512)[13], 64);
    EXPECT_EQ(FsckProblems(FsckVolume(strDisk, qwStart * 512, qwSectors * 512)), "");
    EXPECT_EQ(DescribeTreeDifference(m_expected, ReadVolumeTree(strDisk, qwStart * 512)), "");
    EXPECT_EQ(Tool({"verify", "big.plx", "big-disk.img"}).nExitCode, 0);
    // Every cluster size, smaller ones too, lists the same files.
    for (const char* pszSpc : {"1", "8", "16"}) {
        ASSERT_EQ(Tool({"repack", "compact.plx", "other.plx", "--cluster-size", pszSpc}).nExitCode, 0) << pszSpc;
        EXPECT_EQ(Tool({"check", "other.plx"}).nExitCode, 0) << pszSpc;
        const std::string strOut = m_dir.File(std::string("repacked-") + pszSpc);
        mkdir(strOut.c_str(), 0777);
        ASSERT_EQ(Tool({"extract", "other.plx", "/", "-C", strOut}).nExitCode, 0);
        std::vector<TreeItem> tree;
        ReadHostTree(strOut, "", &tree);
        EXPECT_EQ(DescribeTreeDifference(m_expected, SortedTree(tree)), "") << pszSpc;
    }
    EXPECT_EQ(Tool({"repack", "compact.plx", "x.plx", "--cluster-size", "3"}).nExitCode, 2);
    // A header the restore refuses for its sector size is refused here too,
    // with nothing made.
    std::vector<uint8_t> odd = ReadFileBytes(m_dir.File("compact.plx"));
    LePut16(odd.data(), IH_SectorSize, 1024);
    SetImageHeaderChecksum(odd.data());
    WriteFileBytes(m_dir.File("odd.plx"), odd);
    const ProcessResult r = Tool({"repack", "odd.plx", "y.plx", "--cluster-size", "8"});
    EXPECT_EQ(r.nExitCode, 1);
    EXPECT_NE(r.strStderr.find("sectors of 1024 bytes"), std::string::npos) << r.strStderr;
    EXPECT_FALSE(std::filesystem::exists(m_dir.File("y.plx")));
}

// verify passes on a correct restore and names the file on a disk where one
// byte of it, its FAT entry or its attribute was changed.
TEST_F(ImageToolCaptures, VerifyFindsTheChangedFile) {
    const std::string strDisk = m_dir.File("restored.img");
    ASSERT_EQ(Restore("compact.plx", strDisk, 200000), 0);
    const Json good = ToolJson({"verify", "compact.plx", strDisk});
    EXPECT_TRUE(good["equal"].get<bool>());
    const std::vector<uint8_t> restored = ReadFileBytes(strDisk);
    const uint64_t qwVolume = uint64_t(LeGet32(restored.data(), 454)) * 512;
    const std::string strNk = Pattern(300000, 3);
    const uint64_t qwData = std::string(restored.begin(), restored.end()).find(strNk.substr(0, 4096));
    ASSERT_NE(qwData, std::string::npos);
    const uint8_t* pPbr = restored.data() + qwVolume;
    const uint64_t qwFat1 = qwVolume + uint64_t(LeGet16(pPbr, 14)) * 512;
    const uint64_t qwFatBytes = uint64_t(LeGet16(pPbr, 22)) * 512;
    const uint64_t qwDataStart = qwFat1 + 2 * qwFatBytes + uint64_t(LeGet16(pPbr, 17)) * 32;
    const uint32_t dwCluster = static_cast<uint32_t>((qwData - qwDataStart) / (512 * pPbr[13]) + 2);

    struct Change {
        const char* pszName;
        std::function<void(const std::string&)> apply;
        const char* pszWhat;
    };
    const Change changes[] = {
        {"one byte of the file",
         [&](const std::string& s) { PatchFile(s, qwData + 777, {uint8_t(strNk[777] ^ 0x40)}); },
         "differs at byte 777"},
        {"its FAT entry, in both copies",
         [&](const std::string& s) {
             PatchFile(s, qwFat1 + 2 * dwCluster, {0xFF, 0xFF});
             PatchFile(s, qwFat1 + qwFatBytes + 2 * dwCluster, {0xFF, 0xFF});
         },
         "not one contiguous run"},
        {"its attribute",
         [&](const std::string& s) {
             RunMtools({"mattrib", "-i", MtoolsImage(s, qwVolume), "+h", "::/Windows/nk.bin"});
         },
         "attributes differ"},
    };
    for (const Change& c : changes) {
        SCOPED_TRACE(c.pszName);
        WriteFileBytes(strDisk, restored);
        c.apply(strDisk);
        const Json j = ToolJson({"verify", "compact.plx", strDisk}, 1);
        EXPECT_FALSE(j["equal"].get<bool>());
        EXPECT_EQ(j["difference"]["path"], "/Windows/nk.bin") << j.dump();
        EXPECT_NE(j["difference"]["what"].get<std::string>().find(c.pszWhat), std::string::npos) << j.dump();
    }
    // One FAT copy alone: the copies differ.
    WriteFileBytes(strDisk, restored);
    PatchFile(strDisk, qwFat1 + qwFatBytes + 2 * dwCluster, {0xFF, 0xFF});
    const Json fats = ToolJson({"verify", "compact.plx", strDisk}, 1);
    EXPECT_NE(fats["difference"]["what"].get<std::string>().find("two FAT copies differ"), std::string::npos);

    // A flat image against the disk it was written onto, and one byte off.
    const std::string strFlatDisk = m_dir.File("written.img");
    MakeSparseFile(strFlatDisk, m_unit.plan.qwTotalSectors * 512);
    ASSERT_EQ(Run({"-writeflat", "-y", "-nor", "flat.plx"}, "", {{"PLXCE_DSK1", strFlatDisk + ",heads=16"}}).nExitCode,
              0);
    EXPECT_EQ(Tool({"verify", "flat.plx", "written.img"}).nExitCode, 0);
    PatchFile(strFlatDisk, 123457, {0x5A});
    const ProcessResult r = Tool({"verify", "flat.plx", "written.img"});
    EXPECT_EQ(r.nExitCode, 1);
    EXPECT_NE(r.strStderr.find("differs at byte 123457"), std::string::npos) << r.strStderr;
}

TEST_F(ImageTool, LinuxConventions) {
    EXPECT_EQ(Tool({"--help"}).nExitCode, 0);
    const ProcessResult version = Tool({"--version"});
    EXPECT_EQ(version.nExitCode, 0);
    EXPECT_NE(version.strStdout.find("plxce-image"), std::string::npos);
    EXPECT_EQ(Tool({}).nExitCode, 2);
    EXPECT_EQ(Tool({"info"}).nExitCode, 2);
    EXPECT_EQ(Tool({"frobnicate"}).nExitCode, 2);
    EXPECT_EQ(Tool({"info", "x.plx", "--target", "12q"}).nExitCode, 2);
    const ProcessResult missing = Tool({"info", "missing.plx"});
    EXPECT_EQ(missing.nExitCode, 1);
    EXPECT_NE(missing.strStderr.find("plxce-image: missing.plx: No such file or directory"), std::string::npos);
    const Json j = ToolJson({"check", "missing.plx"}, 1);
    EXPECT_TRUE(j.contains("error"));
}

}  // namespace
