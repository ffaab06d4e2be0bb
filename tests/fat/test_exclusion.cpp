// The exclusion of "\Documents and Settings" on volumes made by mkfs.fat
// and mtools: while excluded, mtools lists the volume without the folder
// and fsck.fat passes it; afterwards the disk is byte for byte as it was,
// also after a read or write fault at any request.
#include "fat/fat_exclusion.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ondisk/fat_layout.h"
#include "ondisk/le.h"
#include "tests/support/fat_tools.h"
#include "tests/support/file_volume.h"
#include "tests/support/tempdir.h"

using namespace testsupport;

namespace {

// Takes a folder off a real FAT disk image and puts it back, judging both states from outside the
// engine. MakeDisk builds an image and keeps its bytes in m_before; a test opens the image through
// FileVolume, which logs the writes and can fail a chosen read or write. BeginFolderExclusion and
// EndFolderExclusion must get the same FolderExclusion object, since it carries the state from one
// to the other. End is called after a failed Begin as well, for that is what takes back the writes
// already made.
class Exclusion : public ::testing::Test {
  protected:
    // A unit disk with 512-byte clusters holding the tree.
    void MakeDisk(std::vector<TreeItem> tree) {
        // The partition starts at sector 63. With one sector per cluster, 8,000 sectors leave well
        // over the 4,085 clusters that make a volume FAT16.
        m_disk.qwTotalSectors = 63 + 8000;
        m_disk.bSectorsPerCluster = 1;
        m_disk.tree = std::move(tree);
        m_strDisk = m_dir.File("disk.img");
        ASSERT_TRUE(MakeUnitDisk(m_strDisk, m_disk));
        // Taken before the engine touches the image. A second MakeDisk in the same test replaces
        // both the image and this copy.
        m_before = ReadFileBytes(m_strDisk);
    }
    std::vector<TreeItem> PeerTree() const { return ReadVolumeTree(m_strDisk, UnitDiskVolumeOffset(m_disk)); }
    // An empty result means that fsck.fat found nothing to complain about.
    std::string Fsck() const {
        return FsckProblems(FsckVolume(m_strDisk, UnitDiskVolumeOffset(m_disk), UnitDiskVolumeBytes(m_disk)));
    }
    // Drops the path itself and everything below it. The added slash keeps neighbours: "Documents
    // and Settings/x" goes, "Documents and Settings2/kept.txt" stays.
    static std::vector<TreeItem> Without(const std::vector<TreeItem>& tree, const std::string& strPrefix) {
        std::vector<TreeItem> kept;
        for (const TreeItem& item : tree) {
            if (item.strPath != strPrefix && item.strPath.rfind(strPrefix + "/", 0) != 0) kept.push_back(item);
        }
        return kept;
    }

    TempDir m_dir;
    UnitDiskRecipe m_disk;
    std::string m_strDisk;
    std::vector<uint8_t> m_before;
};

// The folder with a long name, a subfolder holding two files, and enough
// entries to span several 512-byte clusters; neighbours with similar names.
std::vector<TreeItem> UserTree() {
    std::vector<TreeItem> tree = {
        {"IMAGE.INI", false, "[Image]\r\nModDate=01/02/2003 04:05\r\n"},
        {"Documents and Settings/Default User/ntuser.dat", false, Pattern(3000, 1)},
        {"Documents and Settings/Default User/Desktop.ini", false, Pattern(700, 2)},
        {"Documents and Settings2/kept.txt", false, "kept"},
        {"Documents/kept too.txt", false, "kept too"},
        {"Windows/nk.bin", false, Pattern(5000, 3)},
    };
    // Each 25-character name takes two long-name entries and a short one, so eight files make 24
    // entries. With the two dot entries and two for "Default User" that is 28 entries or 896
    // bytes, which need two clusters.
    for (int i = 0; i < 8; ++i) {
        tree.push_back({"Documents and Settings/profile file number " + std::to_string(i) + ".txt", false,
                        Pattern(100u * static_cast<unsigned>(i), 10 + i)});
    }
    return tree;
}

TEST_F(Exclusion, TheFolderIsGoneWhileExcludedAndBackAfterwards) {
    MakeDisk(UserTree());
    // The full listing is read before the exclusion and serves as the reference; taking the folder
    // out of it also shows that the neighbours with similar names are still there.
    const std::vector<TreeItem> full = PeerTree();
    FileVolume fv(m_strDisk, true);
    ASSERT_EQ(fv.Open(), 0);
    const FatVolume& v = fv.volume;
    FolderExclusion exclusion;
    ASSERT_EQ(BeginFolderExclusion(&fv.volume, &exclusion), 0);

    EXPECT_EQ(DescribeTreeDifference(Without(full, "Documents and Settings"), PeerTree()), "");
    EXPECT_EQ(Fsck(), "");
    // Folder clusters first (the subfolder's before the folder's own), then
    // the root directory, FAT 1 and FAT 2.
    ASSERT_GE(fv.writes.size(), 5u);
    const size_t nWrites = fv.writes.size();
    // Leaves out the last three writes, which are checked one by one below. Adding 3 on the left
    // avoids an unsigned subtraction that would wrap for a short log.
    for (size_t i = 0; i + 3 < nWrites; ++i) {
        EXPECT_GE(fv.writes[i].first, v.wDataStart) << "write " << i;
        EXPECT_EQ(fv.writes[i].second, 1u);
    }
    // Two clusters for the folder's own 28 entries and one for "Default User".
    EXPECT_GE(nWrites - 3, 3u) << "the folder spans two clusters and holds a folder";
    // Each logged write is a first sector and a sector count: the root directory and each FAT copy
    // go out whole, in one write apiece.
    EXPECT_EQ(fv.writes[nWrites - 3], std::make_pair(uint32_t(v.wRootStart), uint32_t(v.wRootSectors)));
    EXPECT_EQ(fv.writes[nWrites - 2], std::make_pair(uint32_t(v.wFatStart), uint32_t(v.wFatSectors)));
    EXPECT_EQ(fv.writes[nWrites - 1], std::make_pair(uint32_t(v.wFatStart + v.wFatSectors), uint32_t(v.wFatSectors)));
    // Every entry of every cluster inside the folder is marked on the disk.
    for (size_t i = 0; i + 3 < nWrites; ++i) {
        std::vector<uint8_t> cluster = ReadFileRange(m_strDisk, uint64_t(fv.writes[i].first) * 512, 512);
        // The mark sits in the first byte of each 32-byte entry. A zero there ends the directory,
        // so what follows it is not looked at.
        for (size_t off = 0; off < 512 && cluster[off] != 0; off += 32) EXPECT_EQ(cluster[off], DIR_DELETED);
    }
    // Deepest first: the subfolder's cluster, whose ".." names the folder,
    // then the folder's own first cluster, whose "." does.
    auto dotCluster = [&](size_t nWrite, size_t nEntry) {
        // Entry 0 of a folder's first cluster is "." and names the folder itself, entry 1 is ".."
        // and names its parent; 64 bytes cover both. The cluster numbers can still be read during
        // the exclusion because marking an entry leaves this field alone.
        return LeGet16(ReadFileRange(m_strDisk, uint64_t(fv.writes[nWrite].first) * 512, 64).data(),
                       32 * nEntry + DIR_FstClusLO);
    };
    EXPECT_EQ(dotCluster(0, 1), dotCluster(1, 0));
    // Guards against both writes being clusters of one and the same folder.
    EXPECT_NE(dotCluster(0, 0), dotCluster(1, 0));

    ASSERT_EQ(EndFolderExclusion(&fv.volume, &exclusion), 0);
    EXPECT_EQ(ReadFileBytes(m_strDisk), m_before);
}

// A volume without the folder is a success and not an error, and names that merely begin alike
// must not match.
TEST_F(Exclusion, NothingToExcludeWritesNothing) {
    MakeDisk(
        {{"IMAGE.INI", false, "x"}, {"Documents and Settings2/a.txt", false, "a"}, {"Documents/b.txt", false, "b"}});
    FileVolume fv(m_strDisk, true);
    ASSERT_EQ(fv.Open(), 0);
    FolderExclusion exclusion;
    EXPECT_EQ(BeginFolderExclusion(&fv.volume, &exclusion), 0);
    EXPECT_EQ(EndFolderExclusion(&fv.volume, &exclusion), 0);
    EXPECT_TRUE(fv.writes.empty());
    EXPECT_EQ(ReadFileBytes(m_strDisk), m_before);
}

TEST_F(Exclusion, NamesMatchInAnyCaseAndFilesToo) {
    for (const char* pszName : {"DOCUMENTS AND SETTINGS", "documents and settings"}) {
        SCOPED_TRACE(pszName);
        for (bool fFile : {false, true}) {
            // The 2,000 bytes take four clusters. They are freed in the FAT alone, which is why
            // the data clusters do not show up in the write counts below.
            MakeDisk({{fFile ? std::string(pszName) : std::string(pszName) + "/in.txt", false, Pattern(2000, 4)},
                      {"OTHER.TXT", false, "other"}});
            FileVolume fv(m_strDisk, true);
            ASSERT_EQ(fv.Open(), 0);
            FolderExclusion exclusion;
            ASSERT_EQ(BeginFolderExclusion(&fv.volume, &exclusion), 0);
            EXPECT_EQ(DescribeTreeDifference({{"OTHER.TXT", false, "other"}}, PeerTree()), "");
            EXPECT_EQ(Fsck(), "");
            // A file owns no folder cluster: the root and the FATs are all
            // that is written.
            EXPECT_EQ(fv.writes.size(), fFile ? 3u : 4u);
            EXPECT_EQ(EndFolderExclusion(&fv.volume, &exclusion), 0);
            EXPECT_EQ(ReadFileBytes(m_strDisk), m_before);
        }
    }
}

TEST_F(Exclusion, OnlyTargetsJustBelowTheRoot) {
    MakeDisk(UserTree());
    FileVolume fv(m_strDisk, true);
    ASSERT_EQ(fv.Open(), 0);
    FolderExclusion exclusion;
    // The third argument replaces the default target. A target two levels down is refused before
    // anything is written, and End then accepts the object with nothing to undo.
    EXPECT_EQ(BeginFolderExclusion(&fv.volume, &exclusion, u"\\Documents and Settings\\Default User"), -1);
    EXPECT_EQ(EndFolderExclusion(&fv.volume, &exclusion), 0);
    EXPECT_TRUE(fv.writes.empty());
}

// A clean run first counts the writes of one exclusion, then each of them is made to fail in turn,
// so no point of the sequence is left out.
TEST_F(Exclusion, AWriteFaultAnywhereIsPutBack) {
    MakeDisk(UserTree());
    size_t nWrites = 0;
    {
        FileVolume fv(m_strDisk, true);
        ASSERT_EQ(fv.Open(), 0);
        FolderExclusion exclusion;
        ASSERT_EQ(BeginFolderExclusion(&fv.volume, &exclusion), 0);
        nWrites = fv.writes.size();
        ASSERT_EQ(EndFolderExclusion(&fv.volume, &exclusion), 0);
    }
    for (size_t n = 1; n <= nWrites; ++n) {
        SCOPED_TRACE("write " + std::to_string(n) + " fails");
        FileVolume fv(m_strDisk, true);
        ASSERT_EQ(fv.Open(), 0);
        // Counted from 1 and set after Open, so the number refers to the writes of the exclusion.
        fv.nFailWrite = static_cast<int>(n);
        FolderExclusion exclusion;
        EXPECT_EQ(BeginFolderExclusion(&fv.volume, &exclusion), -1);
        EXPECT_EQ(fv.writes.size(), n) << "Begin stops at the failed write";
        // The fault hits a single write, so End can write again and restore what the earlier
        // writes changed.
        EXPECT_EQ(EndFolderExclusion(&fv.volume, &exclusion), 0);
        EXPECT_EQ(ReadFileBytes(m_strDisk), m_before);
    }
}

TEST_F(Exclusion, AReadFaultBeforeTheFirstWriteWritesNothing) {
    MakeDisk(UserTree());
    for (int n = 1; n < 40; ++n) {
        SCOPED_TRACE("read " + std::to_string(n) + " fails");
        FileVolume fv(m_strDisk, true);
        ASSERT_EQ(fv.Open(), 0);
        fv.nFailRead = n;
        FolderExclusion exclusion;
        const int nResult = BeginFolderExclusion(&fv.volume, &exclusion);
        // The counter runs down to 0 when the fault strikes. It is read before End, so it tells
        // about Begin alone; still being above 0 means that Begin makes fewer than n reads, and
        // the loop ends.
        const bool fFaultHit = fv.nFailRead == 0;
        // Once something has been written the result of Begin is not judged here, only that End
        // brings every byte back.
        if (fFaultHit && fv.writes.empty()) {
            EXPECT_EQ(nResult, -1);
        }
        EXPECT_EQ(EndFolderExclusion(&fv.volume, &exclusion), 0);
        EXPECT_EQ(ReadFileBytes(m_strDisk), m_before);
        if (!fFaultHit) break;  // past the last read of the exclusion
    }
}

TEST_F(Exclusion, AVolumeWhoseChainsAreSharedIsRefused) {
    MakeDisk(UserTree());
    // Windows\nk.bin's chain now starts at a file of the folder: freeing the
    // folder would free it too.
    FileVolume probe(m_strDisk);
    ASSERT_EQ(probe.Open(), 0);
    const FatVolume& v = probe.volume;
    // Looks for an 11-byte short name in a run of directory sectors and returns the entry's byte
    // offset in the image. 0 can mean "not found" because the image starts with the partition
    // record, never with a directory entry.
    auto findIn = [&](uint32_t dwSector, uint32_t dwSectors, const char* psz11) -> uint64_t {
        std::vector<uint8_t> dir = ReadFileRange(m_strDisk, uint64_t(dwSector) * 512, dwSectors * 512);
        for (size_t off = 0; off + 32 <= dir.size(); off += 32) {
            if (memcmp(&dir[off], psz11, 11) == 0) return uint64_t(dwSector) * 512 + off;
        }
        return 0;
    };
    const uint64_t qwWindows = findIn(v.wRootStart, v.wRootSectors, "WINDOWS    ");
    const uint64_t qwDocs = findIn(v.wRootStart, v.wRootSectors, "DOCUME~1   ");
    ASSERT_NE(qwWindows, 0u);
    ASSERT_NE(qwDocs, 0u);
    auto clusterAt = [&](uint64_t qwEntry) { return LeGet16(ReadFileRange(m_strDisk, qwEntry, 32).data(), 26); };
    // Only one sector is searched, so the entry must lie in the folder's first cluster.
    const uint64_t qwNk = findIn(ClusterToSector(&v, clusterAt(qwWindows)), 1, "NK      BIN");
    const uint64_t qwUser = findIn(ClusterToSector(&v, clusterAt(qwDocs)), 1, "DEFAUL~1   ");
    ASSERT_NE(qwNk, 0u);
    ASSERT_NE(qwUser, 0u);
    const uint64_t qwNtuser = findIn(ClusterToSector(&v, clusterAt(qwUser)), 1, "NTUSER  DAT");
    ASSERT_NE(qwNtuser, 0u);
    const uint16_t wShared = clusterAt(qwNtuser);
    // The cluster field is little-endian: 0x0123 is stored as 23 01. From here on nk.bin and
    // ntuser.dat own the same chain, one outside the folder and one inside it.
    PatchFile(m_strDisk, qwNk + 26, {static_cast<uint8_t>(wShared), static_cast<uint8_t>(wShared >> 8)});
    // The reference is taken after the patch, since m_before still shows the undamaged image.
    const std::vector<uint8_t> damaged = ReadFileBytes(m_strDisk);

    FileVolume fv(m_strDisk, true);
    ASSERT_EQ(fv.Open(), 0);
    FolderExclusion exclusion;
    // Damage must be found before the first write; a refusal halfway would already have changed
    // the volume.
    EXPECT_EQ(BeginFolderExclusion(&fv.volume, &exclusion), IO_DAMAGED);
    EXPECT_EQ(EndFolderExclusion(&fv.volume, &exclusion), 0);
    EXPECT_TRUE(fv.writes.empty());
    EXPECT_EQ(ReadFileBytes(m_strDisk), damaged);
}

}  // namespace
