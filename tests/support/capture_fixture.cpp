/*
 * Builds a partitioned disk image with a known file tree as the source for capture tests, and
 * produces the expected tree and the text listings that a captured copy is compared with. The
 * image is first made from a recipe and then altered with mtools, after which the recipe's tree is
 * brought into line, so the returned description matches the volume. The listing functions filter
 * mtools output, dropping details that may differ between equal volumes and, on request, the
 * excluded item.
 */
#include "tests/support/capture_fixture.h"

#include <gtest/gtest.h>

#include <regex>
#include <sstream>

#include "tests/support/tempdir.h"

namespace testsupport {
namespace {

// Copies one file in with mtools as if it were made at the given time, so
// that the tree holds distinct dates and times.
void AddFileMadeAt(const std::string& strImage, const std::string& strPath, const std::string& strData, long lEpoch) {
    TempDir stage;
    // Without a slash find_last_of gives npos, and npos + 1 wraps to 0, so a name in the root is
    // kept whole.
    const std::string strName = strPath.substr(strPath.find_last_of('/') + 1);
    WriteFileBytes(stage.File(strName), std::vector<uint8_t>(strData.begin(), strData.end()));
    ProcessOptions options = MtoolsOptions();
    options.env["SOURCE_DATE_EPOCH"] = std::to_string(lEpoch);
    ProcessResult r = RunProcess({"mcopy", "-Q", "-i", strImage, stage.File(strName), "::/" + strPath}, options);
    EXPECT_EQ(r.nExitCode, 0) << r.strStderr;
}

// The item shows up as a path after "::/" or as a bare name after a space, depending on the tool
// and the line.
bool IsExcludedLine(const std::string& strLine) {
    return strLine.find(std::string("::/") + EXCLUDED) != std::string::npos ||
           strLine.find(std::string(" ") + EXCLUDED) != std::string::npos;
}

}  // namespace

// The date is the one part that varies, which lets CapturedTree build the expected file by passing
// another date.
std::string UnitIni(const std::string& strModDate) {
    return "[Image]\r\nVersion=7\r\nModDate=" + strModDate + "\r\nPLXBIOS=K21Q7,K21Q9\r\n";
}

UnitDisk MakeCaptureSource(const std::string& strPath, uint8_t bSectorsPerCluster, uint32_t nCylinders) {
    UnitDisk unit;
    unit.strPath = strPath;
    // A reference, so later edits to plan.tree are part of the unit that is returned.
    UnitDiskRecipe& plan = unit.plan;
    // Widened before multiplying, so the product is computed in 64 bits.
    plan.qwTotalSectors = static_cast<uint64_t>(nCylinders) * UNIT_CYLINDER;
    plan.dwPartitionStart = UNIT_SPT;
    plan.bSectorsPerCluster = bSectorsPerCluster;
    plan.wHeads = UNIT_HEADS;
    plan.wSectorsPerTrack = UNIT_SPT;
    plan.strLabel = "UNIT";
    plan.fSfdisk = true;
    // File sizes follow the cluster size so that FRAG1, GAP and FRAG2 fill 3, 2 and 1 whole
    // clusters. With 8 sectors a cluster is 4096 bytes and GAP.BIN 8192.
    const uint32_t cbCluster = 512u * bSectorsPerCluster;
    plan.tree = {
        {"IMAGE.INI", false, UnitIni()},
        {"Documents and Settings/Default User/NTUSER.DAT", false, Pattern(5000, 1)},
        {"Documents and Settings/All Users/Start Menu/Programs/Browser.lnk", false, Pattern(300, 2)},
        {"Documents and Settings/readme.txt", false, "user files"},
        {"Windows/nk.bin", false, Pattern(300000, 3)},
        {"Windows/Fonts/A Long Font File Name.ttf", false, Pattern(cbCluster, 4)},
        {"EMPTY.TXT", false, ""},
        {"L1/L2/L3/L4/L5/L6/L7/L8/L9/L10/deep file.txt", false, "bottom"},
        {"Program Files/Thin Client/client settings.reg", false, Pattern(777, 5)},
        {"Empty folder", true, ""},
        {"HIDDEN.SYS", false, "hidden and system"},
        {"READONLY.TXT", false, "read-only"},
        {"FRAG1.BIN", false, Pattern(3 * cbCluster, 6)},
        {"GAP.BIN", false, Pattern(2 * cbCluster, 7)},
        {"FRAG2.BIN", false, Pattern(cbCluster, 8)},
    };
    // Sizes run from 0 to 1450 bytes, so the first of these files is empty. Pattern arguments from
    // 20 up differ from the 1 to 9 used elsewhere.
    for (int i = 0; i < 30; ++i) {
        plan.tree.push_back({"Many/A rather long file name number " + std::to_string(i) + ".txt", false,
                             Pattern(static_cast<size_t>(50 * i), 20 + i)});
    }
    EXPECT_TRUE(MakeUnitDisk(strPath, plan));
    const std::string strImage = unit.Image();
    RunMtools({"mattrib", "-i", strImage, "+h", "+s", "::/HIDDEN.SYS"});
    RunMtools({"mattrib", "-i", strImage, "+r", "::/READONLY.TXT"});
    // Deleting GAP.BIN and copying a larger file in fragments it over the gap.
    RunMtools({"mdel", "-i", strImage, "::/GAP.BIN"});
    // 5 clusters and 3 bytes need 6 clusters, more than the 2 that GAP.BIN freed.
    AddFileMadeAt(strImage, "FRAGMENTED.BIN", Pattern(5 * cbCluster + 3, 9), 1234567890);
    AddFileMadeAt(strImage, "Windows/Older file.txt", "from 2001", 1000000000);
    const std::string strChains = RunMtools({"mshowfat", "-i", strImage, "::/FRAGMENTED.BIN"}).strStdout;
    // mshowfat prints each contiguous run in angle brackets, so "> <" proves at least two runs.
    // Without it tests would pass on an unfragmented file.
    EXPECT_NE(strChains.find("> <"), std::string::npos) << "FRAGMENTED.BIN is not fragmented: " << strChains;
    // The tree as the volume now holds it.
    plan.tree.erase(std::remove_if(plan.tree.begin(), plan.tree.end(),
                                   [](const TreeItem& item) { return item.strPath == "GAP.BIN"; }),
                    plan.tree.end());
    // Must repeat the arguments used for the copy above, or the description and the volume
    // disagree.
    plan.tree.push_back({"FRAGMENTED.BIN", false, Pattern(5 * cbCluster + 3, 9)});
    plan.tree.push_back({"Windows/Older file.txt", false, "from 2001"});
    return unit;
}

std::vector<TreeItem> CapturedTree(const std::vector<TreeItem>& unitTree) {
    std::vector<TreeItem> tree;
    for (TreeItem item : unitTree) {
        // The slash limits the prefix test to the item's own contents; a sibling whose name merely
        // starts the same way is kept.
        if (item.strPath == EXCLUDED || item.strPath.rfind(std::string(EXCLUDED) + "/", 0) == 0) continue;
        if (item.strPath == "IMAGE.INI") item.strData = UnitIni(CAPTURE_MODDATE);
        tree.push_back(item);
    }
    // Sorted so that comparison does not depend on directory order.
    return SortedTree(tree);
}

std::string NormalizedListing(const std::string& strImage, bool fWithoutExcluded) {
    const std::string strOut = RunMtools({"mdir", "-/", "-a", "-i", strImage, "::"}).strStdout;
    std::stringstream stream(strOut);
    std::string strLine, strKept;
    bool fInExcluded = false;
    while (std::getline(stream, strLine)) {
        if (!strLine.empty() && strLine.back() == '\r') strLine.pop_back();
        if (strLine.rfind("Directory for ", 0) == 0) {
            // The state holds until the next directory heading, so all rows below an excluded
            // heading are dropped with it.
            fInExcluded = fWithoutExcluded && IsExcludedLine(strLine);
        }
        if (fInExcluded || (fWithoutExcluded && IsExcludedLine(strLine))) continue;
        // Serial number, free space, file totals and the dot entries are left out, since they can
        // differ between volumes with the same files.
        if (strLine.find("Serial Number") != std::string::npos || strLine.find("bytes free") != std::string::npos ||
            std::regex_search(strLine, std::regex("^ +[0-9]+ files")) || strLine.rfind(".  ", 0) == 0 ||
            strLine.rfind(".. ", 0) == 0) {
            continue;
        }
        strKept += strLine + "\n";
    }
    return strKept;
}

std::string AttributeListing(const std::string& strImage, bool fWithoutExcluded) {
    const std::string strOut = RunMtools({"mattrib", "-/", "-i", strImage, "::"}).strStdout;
    std::stringstream stream(strOut);
    std::string strLine, strKept;
    while (std::getline(stream, strLine)) {
        // Attributes are compared through this listing because TreeItem as filled in here carries
        // no hidden, system or read-only flag.
        if (fWithoutExcluded && IsExcludedLine(strLine)) continue;
        strKept += strLine + "\n";
    }
    return strKept;
}

// A fixed local time makes dates written during a run predictable.
std::map<std::string, std::string> UnitEnv(const std::string& strDevice) {
    return {{"PLXCE_DSK1", strDevice}, {"PLXCE_LOCAL_TIME", CAPTURE_TIME}};
}

}  // namespace testsupport
