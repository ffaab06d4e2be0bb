// Hostile compact images, each judged by fsck.fat and mtools: refused with
// the target byte for byte as it was, or restored onto a volume fsck.fat
// passes, never anything in between.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "image/le.h"
#include "restore/restore_plan.h"
#include "tests/restore/restore_fixture.h"
#include "tests/support/compact_image.h"
#include "tests/support/fat_tools.h"
#include "tests/support/tempdir.h"

using namespace testsupport;

namespace {

constexpr uint64_t kTargetSectors = 34 * 1008;  // 34 cylinders of 16 x 63: row 2, 4-sector clusters
constexpr size_t kClusterField = 26;
constexpr size_t kSizeField = 28;

// One hostile image: a change to a sound one, and what the restore must do.
struct HostileCase {
    const char* pszName;
    std::function<void(std::vector<uint8_t>&)> mutate;
    const char* pszDetail;  // the detail line's words when refused; nullptr: restored
    const char* pszMessage = "***ERROR*** error while updating FATs and directories....\n";
};

class HostileImages : public Restore {
  protected:
    // Refused: the message (after the detail line) and the target as it was.
    // Restored: a volume fsck.fat passes with the tree mtools reads.
    void Expect(const HostileCase& c, const std::vector<uint8_t>& image, const std::vector<TreeItem>& tree) {
        SCOPED_TRACE(c.pszName);
        WriteFileBytes(m_dir.File("hostile.plx"), image);
        std::string strTarget = Target(kTargetSectors, 16, 63);
        const std::vector<uint8_t> pattern = SectorPattern(kTargetSectors);
        WriteFileBytes(strTarget, pattern);
        std::string strOut;
        const int nResult = RunRestore(m_dir.File("hostile.plx"), &strOut);
        // The plan over the same bytes in memory decides as the restore did.
        MemoryImage memory{image.data(), image.size()};
        const RestoreTarget target{63, 16, static_cast<uint32_t>(kTargetSectors / 1008), 512};
        RestorePlan plan;
        RestoreRefusal refusal;
        const PlanResult result = PlanRestore(MemoryImageSource(&memory), target, PlanHooks{}, &plan, &refusal);
        if (!c.pszDetail) {
            EXPECT_EQ(result, PLAN_COMPACT);
            ASSERT_EQ(nResult, 0) << strOut;
            Judge(strTarget, tree);
            return;
        }
        ASSERT_EQ(result, PLAN_REFUSED);
        EXPECT_NE(strOut.find(host::Utf16ToUtf8(refusal.szDetail) + host::Utf16ToUtf8(refusal.pszMessage)),
                  std::string::npos)
            << strOut;
        EXPECT_EQ(nResult, -1);
        const size_t nDetail = strOut.find(c.pszDetail);
        EXPECT_NE(nDetail, std::string::npos) << strOut;
        EXPECT_NE(strOut.find(c.pszMessage, nDetail == std::string::npos ? 0 : nDetail), std::string::npos) << strOut;
        EXPECT_EQ(strOut.find("Completed successfully"), std::string::npos);
        EXPECT_TRUE(ReadFileBytes(strTarget) == pattern);
    }
};

TEST_F(HostileImages, AreRefusedOrRestoredSound) {
    // Image clusters of 8 sectors onto a target of 4: each image cluster is
    // two target clusters.
    const std::vector<TreeItem> tree = {{"README.TXT", false, "hostile images\r\n"},
                                        {"A/FILE1.BIN", false, Pattern(5000, 1)},
                                        {"A/FILE2.TXT", false, "two"},
                                        {"B/C/DEEP.TXT", false, "deep"}};
    CompactImageOptions options = Options(8);
    options.strLabel = "UNIT";
    const std::string strGood = m_dir.File("good.plx");
    const CompactImageLayout layout = BuildCompactImage(strGood, tree, options);
    ASSERT_GT(layout.qwFileBytes, 0u);
    const std::vector<uint8_t> good = ReadFileBytes(strGood);
    auto entry = [&](const char* psz83) { return FindEntry(good, layout, psz83); };
    auto cluster = [&](const char* psz83) { return LeGet16(good.data(), entry(psz83) + kClusterField); };
    auto setCluster = [&](std::vector<uint8_t>& v, const char* psz83, uint16_t c) {
        LePut16(v.data(), entry(psz83) + kClusterField, c);
    };
    auto setSize = [&](std::vector<uint8_t>& v, const char* psz83, uint32_t dwSize) {
        LePut32(v.data(), entry(psz83) + kSizeField, dwSize);
    };
    auto putEntry = [](std::vector<uint8_t>& v, uint64_t off, const char* psz83, uint8_t bAttr, uint16_t c,
                       uint32_t dwSize) {
        memset(&v[off], 0, 32);
        memcpy(&v[off], psz83, 11);
        v[off + 11] = bAttr;
        LePut16(v.data(), off + kClusterField, c);
        LePut32(v.data(), off + kSizeField, dwSize);
    };
    // The first free slot of the root directory (its end mark).
    auto rootEnd = [&](const std::vector<uint8_t>& v) {
        uint64_t off = layout.qwRootOffset;
        while (v[off] != 0) off += 32;
        return off;
    };
    const uint64_t pbr = layout.qwPbrOffset;
    const uint64_t cOffset = layout.ClusterOffset(cluster("C          "));

    const HostileCase cases[] = {
        {"two folders at one cluster",
         [&](std::vector<uint8_t>& v) {
             setCluster(v, "B          ", cluster("A          "));
             setSize(v, "B          ", LeGet32(good.data(), entry("A          ") + kSizeField));
         },
         "shares clusters with another entry"},
        {"a folder reaching over the items after it",
         [&](std::vector<uint8_t>& v) { setSize(v, "A          ", 3 * 4096); }, "shares clusters with another entry"},
        {"a file entry inside its own folder",
         [&](std::vector<uint8_t>& v) { setCluster(v, "FILE2   TXT", cluster("A          ")); },
         "shares clusters with another entry"},
        {"cross-linked files", [&](std::vector<uint8_t>& v) { setCluster(v, "FILE2   TXT", cluster("FILE1   BIN")); },
         "shares clusters with another entry"},
        {"a file over a folder", [&](std::vector<uint8_t>& v) { setCluster(v, "README  TXT", cluster("C          ")); },
         "shares clusters with another entry"},
        {"a volume label that owns a cluster",
         [&](std::vector<uint8_t>& v) {
             setCluster(v, "UNIT       ", static_cast<uint16_t>(layout.dwClustersUsed + 2));
         },
         "is a volume label that owns data"},
        {"a folder whose cluster is 0", [&](std::vector<uint8_t>& v) { setCluster(v, "C          ", 0); },
         "is a folder without a cluster"},
        {"a file of bytes without a cluster", [&](std::vector<uint8_t>& v) { setCluster(v, "FILE2   TXT", 0); },
         "holds data but no cluster"},
        {"a folder of size 0", [&](std::vector<uint8_t>& v) { setSize(v, "C          ", 0); },
         "has a size of 0 bytes, which cannot hold it"},
        {"\".\" naming another folder",
         [&](std::vector<uint8_t>& v) { LePut16(v.data(), cOffset + kClusterField, cluster("B          ")); },
         "does not begin with its \".\" and \"..\" entries"},
        {"a live entry after the root's end mark",
         [&](std::vector<uint8_t>& v) { putEntry(v, rootEnd(v) + 32, "LATE    TXT", 0x20, 0, 0); },
         "lies after the end of its directory"},
        // The folder's target chain is one 2 KiB cluster; the pass reads its
        // first sector. A checker reads the rest of that cluster too.
        {"an entry hidden in a folder's cluster beyond its size",
         [&](std::vector<uint8_t>& v) { putEntry(v, cOffset + 1024, "HIDDEN  TXT", 0x20, 0, 0); },
         "lies after the end of its directory"},
        {"a file beyond the image's end",
         [&](std::vector<uint8_t>& v) {
             setCluster(v, "DEEP    TXT", static_cast<uint16_t>(layout.dwClustersUsed + 10));
         },
         "holds more data than the image"},
        {"reserved sectors 0", [&](std::vector<uint8_t>& v) { LePut16(v.data(), pbr + 14, 0); }, "",
         "***ERROR*** Invalid image file!\n"},
        {"root entries 0", [&](std::vector<uint8_t>& v) { LePut16(v.data(), pbr + 17, 0); }, "",
         "***ERROR*** Invalid image file!\n"},
        {"sectors per FAT 0", [&](std::vector<uint8_t>& v) { LePut16(v.data(), pbr + 22, 0); }, "",
         "***ERROR*** Invalid image file!\n"},
        // Sound enough: what the target receives is consistent.
        {"stale entries in the half of a folder's image cluster the target leaves free",
         [&](std::vector<uint8_t>& v) { putEntry(v, cOffset + 2048, "STALE   TXT", 0x20, 0, 100); }, nullptr},
        {"a deleted entry whose stale cluster lies in a live file",
         [&](std::vector<uint8_t>& v) {
             const uint64_t off = rootEnd(v);
             putEntry(v, off, "GONE    TXT", 0x20, cluster("FILE1   BIN"), 5000);
             v[off] = 0xE5;
         },
         nullptr},
        {"a deleted entry after the end mark",
         [&](std::vector<uint8_t>& v) {
             const uint64_t off = rootEnd(v) + 64;
             putEntry(v, off, "GONE    TXT", 0x20, 0, 100);
             v[off] = 0xE5;
         },
         nullptr},
    };
    for (const HostileCase& c : cases) {
        std::vector<uint8_t> image = good;
        c.mutate(image);
        Expect(c, image, tree);
    }
}

// 512 nested folders, as the pass enters them: restored. Each claiming more
// than it holds (such claims once took a 2 MiB buffer per level): refused at
// the first. 513: refused for the depth.
TEST_F(HostileImages, NestedFolders) {
    std::string strPath;
    for (int i = 0; i < 512; ++i) strPath += "D/";
    std::vector<TreeItem> tree = {{strPath + "BOTTOM.TXT", false, "512 folders down"}};
    const std::string strImage = m_dir.File("nested.plx");
    const CompactImageLayout layout = BuildCompactImage(strImage, tree, Options(4));
    ASSERT_GT(layout.qwFileBytes, 0u);
    const std::vector<uint8_t> nested = ReadFileBytes(strImage);
    Expect({"512 nested folders", nullptr, nullptr}, nested, tree);

    auto claiming = [&](uint32_t dwSize) {
        std::vector<uint8_t> v = nested;
        for (uint64_t off = layout.qwRootOffset; off + 32 <= v.size(); off += 32) {
            if (memcmp(&v[off], "D          ", 11) == 0) LePut32(v.data(), off + kSizeField, dwSize);
        }
        return v;
    };
    Expect({"every folder claiming 2 MiB", nullptr, "holds more data than the image"}, claiming(2u << 20), tree);
    Expect({"every folder claiming 64 KiB", nullptr, "shares clusters with another entry"}, claiming(64u << 10), tree);

    tree = {{strPath + "D/BOTTOM.TXT", false, "513 folders down"}};
    ASSERT_GT(BuildCompactImage(strImage, tree, Options(4)).qwFileBytes, 0u);
    Expect({"513 nested folders", nullptr, "lies more than 512 folders deep"}, ReadFileBytes(strImage), tree);
}

}  // namespace
