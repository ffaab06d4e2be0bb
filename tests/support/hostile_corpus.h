// The restore's corpus of hostile compact images: a sound image of a small
// tree (8-sector clusters, laid out by the tests' own reference code from a
// mkfs.fat/mtools volume) and the changes that make it hostile, each with
// what the restore must say (or nullptr: restored), and for an image restored
// the tree mtools must read and the one empty file, if any, that keeps a
// one-cluster chain as the unit lays it. Shared by the restore's tests and by
// plxce-image's check and write, which must decide alike.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "ondisk/le.h"
#include "tests/support/compact_image.h"
#include "tests/support/fat_tools.h"
#include "tests/support/restore_fixture.h"
#include "tests/support/tempdir.h"

namespace testsupport {

constexpr uint64_t kTargetSectors = 34 * 1008;  // 34 cylinders of 16 x 63: row 2, 4-sector clusters
constexpr size_t kClusterField = 26;

struct HostileImage {
    std::string strName;
    std::vector<uint8_t> bytes;
    const char* pszDetail;  // the detail line's words when refused; nullptr: restored
    const char* pszMessage;
    // Restored: the tree mtools reads, and the path (as fsck.fat names it)
    // of an empty file that names a cluster (nullptr: none). The restore
    // lays such a file a one-cluster chain, as the unit does, and that chain
    // is fsck.fat's one complaint about the volume.
    std::vector<TreeItem> restored = {};
    const char* pszEmptyWithChain = nullptr;
};

// What fsck.fat -n says (FsckProblems' form) of a volume whose one fault is
// the chain of the empty file at pszPath; empty for nullptr.
inline std::string EmptyFileChainComplaint(const char* pszPath) {
    if (!pszPath) return "";
    return std::string(pszPath) +
           "\n  File size is 0 bytes, cluster chain length is > 0 bytes.\n  Truncating file to 0 bytes.\n";
}

// Builds the corpus in strDir; *pTree gets the sound image's tree. Fails
// the test (and returns nothing) when the sound image cannot be built.
inline std::vector<HostileImage> HostileImageCorpus(const std::string& strDir, std::vector<TreeItem>* pTree) {
    static constexpr const char* kFixupFailed = "***ERROR*** error while updating FATs and directories....\n";
    struct HostileCase {
        const char* pszName;
        std::function<void(std::vector<uint8_t>&)> mutate;
        const char* pszDetail;
        const char* pszMessage = kFixupFailed;
        // Restored: the path of the empty file that keeps a one-cluster
        // chain, and how the tree mtools reads differs from the sound one.
        const char* pszEmptyWithChain = nullptr;
        std::function<void(std::vector<TreeItem>&)> restoredTree = nullptr;
    };
    constexpr size_t kSizeField = 28;
    const std::vector<TreeItem>& tree = *pTree;
    *pTree = {{"README.TXT", false, "hostile images\r\n"},
              {"A/FILE1.BIN", false, Pattern(5000, 1)},
              {"A/FILE2.TXT", false, "two"},
              {"B/C/DEEP.TXT", false, "deep"}};
    CompactImageOptions options;
    options.bSectorsPerCluster = 8;
    options.dwVolumeSectors = 32768u * 8;
    options.strLabel = "UNIT";
    const std::string strGood = strDir + "/good.plx";
    const CompactImageLayout layout = BuildCompactImage(strGood, tree, options);
    EXPECT_GT(layout.qwFileBytes, 0u);
    if (layout.qwFileBytes == 0) return {};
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
        // An empty file that names a cluster is laid a one-cluster chain at
        // it, as the unit lays it; fsck.fat reports that chain and nothing
        // else. The cluster after the image's last lies inside the volume,
        // owned by nothing, and the image need hold no byte there; a file
        // emptied in a folder keeps a cluster no other item has.
        {"an empty file that names the cluster after the image's last",
         [&](std::vector<uint8_t>& v) {
             putEntry(v, rootEnd(v), "EMPTY   TXT", 0x20, static_cast<uint16_t>(layout.dwClustersUsed + 2), 0);
         },
         nullptr, kFixupFailed, "/EMPTY.TXT",
         [](std::vector<TreeItem>& t) {
             t.push_back({"EMPTY.TXT", false, ""});
         }},
        {"an emptied system file in a folder that keeps its cluster",
         [&](std::vector<uint8_t>& v) {
             const uint64_t off = entry("FILE2   TXT");
             v[off + 11] = 0x27;
             setSize(v, "FILE2   TXT", 0);
         },
         nullptr, kFixupFailed, "/A/FILE2.TXT",
         [](std::vector<TreeItem>& t) {
             for (TreeItem& item : t)
                 if (item.strPath == "A/FILE2.TXT") item.strData.clear();
         }},
        // Still refused: an empty file whose cluster another item owns, or
        // that lies past the volume.
        {"an empty file on a cluster of another file",
         [&](std::vector<uint8_t>& v) {
             putEntry(v, rootEnd(v), "EMPTY   TXT", 0x20, static_cast<uint16_t>(cluster("FILE1   BIN") + 1), 0);
         },
         "shares clusters with another entry"},
        {"an empty file past the volume",
         [&](std::vector<uint8_t>& v) { putEntry(v, rootEnd(v), "EMPTY   TXT", 0x20, 0xFFF0, 0); },
         "outside the volume"},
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
        // The root directory would be read from inside the image's FAT.
        {"a FAT too small for its volume's clusters", [&](std::vector<uint8_t>& v) { LePut16(v.data(), pbr + 22, 9); },
         "", "***ERROR*** Invalid image file!\n"},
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
    (void)tree;
    std::vector<HostileImage> corpus;
    for (const HostileCase& c : cases) {
        std::vector<uint8_t> image = good;
        c.mutate(image);
        std::vector<TreeItem> restored;
        if (!c.pszDetail) {
            restored = tree;
            if (c.restoredTree) c.restoredTree(restored);
        }
        corpus.push_back({c.pszName, std::move(image), c.pszDetail, c.pszMessage, restored, c.pszEmptyWithChain});
    }
    return corpus;
}

}  // namespace testsupport
