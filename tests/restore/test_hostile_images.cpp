// Hostile compact images, each judged by fsck.fat and mtools: refused with
// the target byte for byte as it was, or restored onto a volume fsck.fat
// passes (or whose one fault is the one-cluster chain the unit gives an
// empty file that names a cluster), never anything in between.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "ondisk/le.h"
#include "restore/restore_plan.h"
#include "tests/support/compact_image.h"
#include "tests/support/fat_tools.h"
#include "tests/support/hostile_corpus.h"
#include "tests/support/restore_fixture.h"
#include "tests/support/tempdir.h"

using namespace testsupport;

namespace {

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
    // Restored: a volume fsck.fat passes with the tree mtools reads, or whose
    // one complaint is the chain of the empty file at pszEmptyWithChain.
    void Expect(const HostileCase& c, const std::vector<uint8_t>& image, const std::vector<TreeItem>& tree,
                const char* pszEmptyWithChain = nullptr) {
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
        const PlanResult result =
            PlanRestore(MemoryImageStore(&memory), memory.cbImage, target, PlanHooks{}, &plan, &refusal);
        if (!c.pszDetail) {
            EXPECT_EQ(result, PLAN_COMPACT);
            ASSERT_EQ(nResult, 0) << strOut;
            Judge(strTarget, tree, EmptyFileChainComplaint(pszEmptyWithChain));
            return;
        }
        ASSERT_EQ(result, PLAN_REFUSED);
        EXPECT_NE(strOut.find(ws::Utf16ToUtf8(refusal.szDetail) + ws::Utf16ToUtf8(refusal.pszMessage)),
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
    std::vector<TreeItem> tree;
    for (const HostileImage& c : HostileImageCorpus(m_dir.Path(), &tree)) {
        Expect({c.strName.c_str(), nullptr, c.pszDetail, c.pszMessage}, c.bytes, c.pszDetail ? tree : c.restored,
               c.pszEmptyWithChain);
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
