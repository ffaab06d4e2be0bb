// The FAT16 engine judged by peers: volumes made by mkfs.fat (and sfdisk)
// and filled with mtools open with the layout minfo reports, the walker
// visits exactly the tree mdir lists and every file read through the
// engine equals what mcopy extracts; hostile volumes end with -1.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "fat/dir_cursor.h"
#include "fat/fat_check.h"
#include "fat/fat_volume.h"
#include "fat/fat_walker.h"
#include "ondisk/fat_layout.h"
#include "ondisk/le.h"
#include "tests/support/fat_tools.h"
#include "tests/support/file_volume.h"
#include "tests/support/tempdir.h"
#include "workstation/text.h"

using namespace testsupport;

namespace {

// Walker paths look like \A\B and mtools trees like A/B, so the separators are turned and the
// leading one is cut: \Deep\Deeper becomes Deep/Deeper. An empty path must be caught first,
// because substr(1) on an empty string throws. It does occur: the volume label in the root is
// visited under the path of the root itself, which is empty.
std::string TreePath(const char16_t* pszPath) {
    std::u16string path(pszPath);
    for (char16_t& c : path) {
        if (c == u'\\') c = u'/';
    }
    std::string str = ws::Utf16ToUtf8(path);
    return str.empty() ? str : str.substr(1);
}

// Collects the tree through the walker, reading each file through ReadChain.
struct Collector {
    // In walk order; the test sorts them before comparing with the tree mtools lists.
    std::vector<TreeItem> items;
    int nCarriedRuns = 0;  // items whose long-name run began in the cluster before
    // Shown with the failed assertion, so that a -1 from the walk names the file that could not be
    // read.
    std::string strFailure;
};

// Visitor that rebuilds the tree. A folder is recorded and then walked by a nested WalkDirectory
// with this same visitor, and a file is read in full through its cluster chain. A negative result
// from any depth comes back through the nested calls and ends the outer walk.
int CollectVisitor(FatVolume* pVolume, char16_t* pszPath, void* pUser, uint8_t* pEntries, int nIndex, int nRun) {
    auto* pCollector = static_cast<Collector*>(pUser);
    // nIndex is where the long-name run begins and nRun its length, so the short entry comes right
    // behind the run. A name of 14 characters takes two long entries: with nIndex 0 and nRun 2 the
    // short entry is number 2, at byte 64. Without a long name nRun is 0 and nIndex is the entry
    // itself.
    const uint8_t* pEntry = pEntries + static_cast<size_t>(nIndex + nRun) * DIR_ENTRY_BYTES;
    const uint8_t b0 = pEntry[DIR_Name];
    const uint8_t bAttr = pEntry[DIR_Attr];
    // The walker also visits entries that are no items: the end mark, dot entries, deleted ones,
    // the label and long entries without a usable run. The dot entries have to be passed over
    // here, since descending into them would lead back to this folder or its parent. Whether the
    // directory is over is left to the walker, so the end mark too answers with VISIT_CONTINUE.
    if (b0 == DIR_END || b0 == DIR_DOT || b0 == DIR_DELETED || bAttr == ATTR_LONG_NAME || (bAttr & ATTR_VOLUME_ID)) {
        return VISIT_CONTINUE;
    }
    uint32_t dwSector = 0, dwOffset = 0;
    // A location is refused for an index that is not in the cluster now held. When that happens
    // for the first entry of a run, the run was begun in the cluster before.
    if (nRun > 0 && VisitedEntryLocation(pVolume, nIndex, &dwSector, &dwOffset) != 0) ++pCollector->nCarriedRuns;
    TreeItem item;
    item.strPath = TreePath(pszPath);
    item.fFolder = (bAttr & ATTR_DIRECTORY) != 0;
    // The folder goes into the list before the descent, because the nested walk extends the same
    // path buffer. Its first cluster is likewise taken from pEntry as an argument, before the
    // nested walk loads other clusters.
    if (item.fFolder) {
        pCollector->items.push_back(item);
        return WalkDirectory(pVolume, pszPath, LeGet16(pEntry, DIR_FstClusLO), pUser, CollectVisitor);
    }
    const uint32_t dwSize = LeGet32(pEntry, DIR_FileSize);
    // Rounded up to whole clusters: with 512-byte clusters 513 bytes give (513 + 511) / 512 = 2,
    // and an empty file gives 511 / 512 = 0.
    const int nClusters = static_cast<int>((dwSize + pVolume->dwBytesPerCluster - 1) / pVolume->dwBytesPerCluster);
    // ReadChain writes whole clusters, so the buffer has room for the unused tail of the last one;
    // the resize to dwSize below cuts that tail off.
    std::string data(static_cast<size_t>(nClusters) * pVolume->dwBytesPerCluster, '\0');
    uint16_t wCluster = LeGet16(pEntry, DIR_FstClusLO);
    // ReadChain returns the number of clusters it read. Fewer than asked means that the chain
    // ended before the file size did, and a negative number means damage; both end the walk. An
    // empty file owns no chain and is not read.
    if (nClusters > 0 && ReadChain(pVolume, data.data(), &wCluster, nClusters) != nClusters) {
        pCollector->strFailure += "cannot read " + item.strPath + "\n";
        return VISIT_FAILED;
    }
    data.resize(dwSize);
    item.strData = std::move(data);
    pCollector->items.push_back(std::move(item));
    return VISIT_CONTINUE;
}

// A number that minfo prints after "label: ".
long MinfoField(const std::string& strInfo, const std::string& strLabel) {
    // The label is used as a regular expression, so callers escape its parentheses, as in
    // "reserved \\(boot\\) sectors". A missing label records a failure and gives -1, and the test
    // goes on to its other checks.
    std::smatch match;
    if (!std::regex_search(strInfo, match, std::regex(strLabel + ": ([0-9]+)"))) {
        ADD_FAILURE() << "minfo shows no " << strLabel;
        return -1;
    }
    return std::stol(match[1]);
}

// Long names of 14, 26 (a multiple of 13), 13 and 255 characters, 8.3
// names with and without extension, a folder whose long-name runs cross
// cluster boundaries, nesting, an empty file, and files to delete.
std::vector<TreeItem> RichTree(uint32_t dwClusterBytes) {
    // The sizes sit on cluster edges: exactly one cluster, one byte more (two clusters), and three
    // clusters plus 17 bytes (four clusters). Each Pattern gets its own second argument, to tell
    // the files apart.
    std::vector<TreeItem> tree = {
        {"README.TXT", false, "eight-three with an extension\r\n"},
        {"NOEXT", false, "eight-three without one"},
        {"Fourteen chars", false, Pattern(700, 1)},
        {"Twenty-six characters long", false, Pattern(dwClusterBytes, 2)},
        {"Thirteen char", false, Pattern(dwClusterBytes + 1, 3)},
        {std::string(255, 'N'), false, "the longest name"},
        {"EMPTY.TXT", false, ""},
        {"IMAGE.INI", false, "[Image]\r\nModDate=01/02/2003 04:05\r\nPLXBIOS=K21Q3\r\n"},
        {"Deep/Deeper/Deepest/Bottom folder/bottom file.dat", false, Pattern(3 * dwClusterBytes + 17, 4)},
        {"Empty folder", true, ""},
        {"Delete me with a long name.txt", false, "gone"},
        {"DELETE.ME", false, "gone too"},
    };
    // Each name has 29 characters, which makes three long entries and one short: four per item.
    // Behind the two dot entries the runs start at entries 2, 6, 10, 14 and so on. With 16 entries
    // in a 512-byte cluster, the run at 14 continues in the next cluster at 16. Changing the
    // length of these names can remove that crossing. The first file, with i = 0, is empty.
    for (int i = 0; i < 24; ++i) {
        tree.push_back({"Runs/Item with a long name " + std::to_string(100 + i) + ".bin", false,
                        Pattern(static_cast<size_t>(13 * i), 20 + i)});
    }
    return tree;
}

// One volume shape. The name becomes part of the test name, so it has to be unique and made of
// letters, digits and underscores. The partition start is also what the boot sector is expected to
// give as hidden sectors.
struct PeerCase {
    const char* pszName;
    uint8_t bSectorsPerCluster;
    uint16_t wReservedSectors;
    uint32_t dwPartitionStart;
    bool fSfdisk;
    bool fNearlyFull;
};

class EnginePeers : public ::testing::TestWithParam<PeerCase> {};

// Builds the disk, lets mtools delete two files, then compares three views of it: the layout
// against minfo, the tree and file contents against mtools, and the result of the tree check
// against 0.
TEST_P(EnginePeers, LayoutTreeAndFilesMatchMtools) {
    const PeerCase& c = GetParam();
    TempDir dir;
    const std::string strDisk = dir.File("disk.img");
    UnitDiskRecipe disk;
    // About 6,000 clusters: a FAT16 volume for every cluster size.
    const uint32_t dwVolumeSectors = 6000u * c.bSectorsPerCluster + 400;
    // The 400 sectors beyond the clusters leave room for the reserved sectors, both FATs and the
    // root. One FAT for 6,000 clusters takes about 24 sectors. The cluster count has to stay from
    // 4,085 to 65,524, the range in which a volume is FAT16.
    disk.qwTotalSectors = c.dwPartitionStart + dwVolumeSectors;
    disk.dwPartitionStart = c.dwPartitionStart;
    disk.bSectorsPerCluster = c.bSectorsPerCluster;
    disk.wReservedSectors = c.wReservedSectors;
    disk.fSfdisk = c.fSfdisk;
    const uint32_t dwClusterBytes = c.bSectorsPerCluster * 512u;
    disk.tree = RichTree(dwClusterBytes);
    if (c.fNearlyFull) {
        // Nine tenths of the volume: with one sector per cluster that is 6,400 * 512 * 9 / 10 =
        // 2,949,120 bytes, a chain of 5,760 clusters. This makes the engine follow a chain through
        // most of the FAT.
        disk.tree.push_back({"FILLER.BIN", false, Pattern(static_cast<size_t>(dwVolumeSectors) * 512 * 9 / 10, 9)});
    }
    ASSERT_TRUE(MakeUnitDisk(strDisk, disk));
    // The volume's byte offset in the disk file. mtools needs it to find the volume behind the
    // partition table, whereas the engine finds the partition through the MBR.
    const uint64_t qwOffset = UnitDiskVolumeOffset(disk);
    const std::string strImage = MtoolsImage(strDisk, qwOffset);
    // Deletion leaves marked entries, long ones included, among the live entries of the root, and
    // the walker has to step over them. It must happen before Open, which loads the FAT and the
    // root directory into memory.
    RunMtools({"mdel", "-i", strImage, "::/Delete me with a long name.txt", "::/DELETE.ME"});

    FileVolume fv(strDisk);
    ASSERT_EQ(fv.Open(), 0);
    const FatVolume& v = fv.volume;
    const std::string strInfo = RunMtools({"minfo", "-i", strImage, "::"}).strStdout;
    const long lHidden = MinfoField(strInfo, "hidden sectors");
    const long lReserved = MinfoField(strInfo, "reserved \\(boot\\) sectors");
    const long lFatSectors = MinfoField(strInfo, "sectors per fat");
    const long lRootEntries = MinfoField(strInfo, "max available root directory slots");
    // The start sectors in FatVolume count from the start of the disk, not of the partition, so
    // the expectations below add the hidden sectors. A volume at 63 with one reserved sector has
    // its FAT at 64.
    EXPECT_EQ(lHidden, static_cast<long>(c.dwPartitionStart));
    EXPECT_EQ(v.wSectorsPerCluster, MinfoField(strInfo, "cluster size"));
    EXPECT_EQ(v.wFatStart, lHidden + lReserved);
    EXPECT_EQ(v.wFatSectors, lFatSectors);
    EXPECT_EQ(v.wRootEntries, lRootEntries);
    // The root directory follows the two copies of the FAT.
    EXPECT_EQ(v.wRootStart, lHidden + lReserved + 2 * lFatSectors);
    // A directory entry takes 32 bytes and the root is rounded up to whole sectors: 512 entries
    // fill (16,384 + 511) / 512 = 32 sectors.
    EXPECT_EQ(v.wDataStart, v.wRootStart + (lRootEntries * 32 + 511) / 512);
    EXPECT_EQ(v.dwBytesPerCluster, dwClusterBytes);
    EXPECT_EQ(v.wEntriesPerCluster, dwClusterBytes / 32);

    Collector collector;
    // One buffer serves the whole walk, and the walker writes the path of the current entry into
    // it. It starts empty for the root, which WalkDirectory takes as cluster 0.
    char16_t szPath[FAT_PATH_CHARS] = {0};
    ASSERT_EQ(WalkDirectory(&fv.volume, szPath, 0, &collector, CollectVisitor), WALK_END_OF_DIR)
        << collector.strFailure;
    // Read by mtools from the same disk file, so the deletions above show in both trees.
    const std::vector<TreeItem> peerTree = ReadVolumeTree(strDisk, qwOffset);
    EXPECT_EQ(DescribeTreeDifference(peerTree, SortedTree(collector.items)), "");
    // Every file of the tree but the two deleted ones, and its folders.
    EXPECT_GE(peerTree.size(), disk.tree.size() - 2);
    // With 16 entries to a cluster the folder "Runs" is sure to spread its 98 entries over several
    // clusters. From 8 sectors on, a cluster has 128 entries or more and holds that folder whole,
    // so the count is tested for the smallest size alone.
    if (c.bSectorsPerCluster == 1) {
        EXPECT_GT(collector.nCarriedRuns, 0) << "no long-name run crossed a cluster";
    }

    uint32_t dwInUse = 0;
    EXPECT_EQ(CheckVolumeTree(&fv.volume, &dwInUse), 0);
    EXPECT_GT(dwInUse, 0u);
}

// The cases take each cluster size FAT16 allows, 1 to 128 sectors in powers of two, and mix in
// different partition starts, reserved sectors, partitioning by sfdisk and nearly full volumes.
INSTANTIATE_TEST_SUITE_P(
    Volumes, EnginePeers,
    ::testing::Values(PeerCase{"Spc1Start63NearlyFull", 1, 1, 63, false, true},
                      PeerCase{"Spc2Reserved32Start32Sfdisk", 2, 32, 32, true, false},
                      PeerCase{"Spc4Start2048Sfdisk", 4, 1, 2048, true, false},
                      PeerCase{"Spc4NearlyFull", 4, 1, 63, false, true}, PeerCase{"Spc8", 8, 1, 63, false, false},
                      PeerCase{"Spc16Reserved32", 16, 32, 63, false, false},
                      PeerCase{"Spc32Sfdisk", 32, 1, 63, true, false}, PeerCase{"Spc64", 64, 1, 63, false, false},
                      PeerCase{"Spc128Sfdisk", 128, 4, 2048, true, false}),
    [](const ::testing::TestParamInfo<PeerCase>& info) { return std::string(info.param.pszName); });

// A directory walk that descends and reads nothing but folders: each folder
// cluster is read exactly once, and the root not at all (it is in memory).
int DescendVisitor(FatVolume* pVolume, char16_t* pszPath, void* pUser, uint8_t* pEntries, int nIndex, int nRun) {
    const uint8_t* pEntry = pEntries + static_cast<size_t>(nIndex + nRun) * DIR_ENTRY_BYTES;
    // The label needs no test of its own, as it lacks the directory attribute. The dot entries do
    // have that attribute and are told by their first byte; following them would send the walk in
    // circles.
    if (pEntry[DIR_Name] == DIR_END || pEntry[DIR_Name] == DIR_DOT || pEntry[DIR_Name] == DIR_DELETED ||
        pEntry[DIR_Attr] == ATTR_LONG_NAME || !(pEntry[DIR_Attr] & ATTR_DIRECTORY)) {
        return VISIT_CONTINUE;
    }
    // Counted before the descent, so a walk that ends with an error still leaves the number of
    // folders it tried to enter.
    ++*static_cast<int*>(pUser);
    return WalkDirectory(pVolume, pszPath, LeGet16(pEntry, DIR_FstClusLO), pUser, DescendVisitor);
}

// A unit disk of 512-byte clusters holding the tree (many folder clusters,
// long names carried over cluster ends); "" when it cannot be made.
std::string SmallClusterDisk(TempDir& dir, const std::vector<TreeItem>& tree) {
    // One sector per cluster makes a folder of more than 16 entries span clusters, and lets a test
    // that counts reads by sector count them by cluster. The 16,000 sectors keep the cluster count
    // within FAT16. The first 63 sectors lie before the partition.
    UnitDiskRecipe disk;
    disk.qwTotalSectors = 63 + 16000;
    disk.bSectorsPerCluster = 1;
    disk.tree = tree;
    const std::string strDisk = dir.File("disk.img");
    return MakeUnitDisk(strDisk, disk) ? strDisk : std::string();
}

// Descends like DescendVisitor and counts, by sector, the folder entries
// a walk comes back to after walking their folder.
struct ReturnCount {
    // Folder entries met, the ones in the root included.
    int nFolders = 0;
    // Keyed by the disk sector that holds the folder's short entry. Entries in the root are left
    // out, since coming back to the root costs no read.
    std::map<uint32_t, int> returnsBySector;
};

int ReturnCountingVisitor(FatVolume* pVolume, char16_t* pszPath, void* pUser, uint8_t* pEntries, int nIndex, int nRun) {
    const uint8_t* pEntry = pEntries + static_cast<size_t>(nIndex + nRun) * DIR_ENTRY_BYTES;
    if (!IsItemEntry(pEntry) || !(pEntry[DIR_Attr] & ATTR_DIRECTORY)) return VISIT_CONTINUE;
    auto* pCount = static_cast<ReturnCount*>(pUser);
    ++pCount->nFolders;
    uint32_t dwSector = 0, dwOffset = 0;
    // Has to come before the descent: the location refers to the cluster held now, and the nested
    // walk replaces it. The short entry, unlike the start of its run, is expected to lie in that
    // cluster.
    EXPECT_EQ(VisitedEntryLocation(pVolume, nIndex + nRun, &dwSector, &dwOffset), 0);
    if (dwSector >= pVolume->wDataStart) ++pCount->returnsBySector[dwSector];
    return WalkDirectory(pVolume, pszPath, LeGet16(pEntry, DIR_FstClusLO), pUser, ReturnCountingVisitor);
}

// The walk holds one cluster whatever the depth: each folder cluster is
// read once, and once more each time the walk comes back to it from a
// folder inside it; the root not at all (it is in memory).
TEST(Walker, ReadsEachFolderClusterOnceAndAgainOnTheWayBack) {
    // Ten folders (f / 6 runs from 0 to 9) with six sub folders each and 20 files in each sub
    // folder: 70 folders in all.
    TempDir dir;
    std::vector<TreeItem> tree;
    for (int f = 0; f < 60; ++f) {
        for (int i = 0; i < 20; ++i) {
            tree.push_back({"Folder " + std::to_string(f / 6) + "/Sub " + std::to_string(f) + "/file " +
                                std::to_string(i) + ".txt",
                            false, "x"});
        }
    }
    const std::string strDisk = SmallClusterDisk(dir, tree);
    FileVolume fv(strDisk);
    ASSERT_EQ(fv.Open(), 0);
    // Drops the reads that Open made, so the counts below belong to the walk.
    fv.reads.clear();
    ReturnCount count;
    char16_t szPath[FAT_PATH_CHARS] = {0};
    ASSERT_GE(WalkDirectory(&fv.volume, szPath, 0, &count, ReturnCountingVisitor), 0);
    EXPECT_EQ(count.nFolders, 70);
    int nReturns = 0;
    for (const auto& [dwSector, nReads] : fv.reads) {
        const auto it = count.returnsBySector.find(dwSector);
        // A sector with folder entries in it is read once on the way in and once more for each of
        // them. "Folder 0" fits in one cluster: two dot entries and six sub folders of at most two
        // entries each make 14. Its sector is therefore read 1 + 6 = 7 times. A sector with files
        // alone is read once.
        const int nBack = it == count.returnsBySector.end() ? 0 : it->second;
        nReturns += nBack;
        EXPECT_EQ(nReads, 1 + nBack) << "sector " << dwSector;
        // Nothing below the data area is read: the FAT and the root are served from memory.
        EXPECT_GE(dwSector, fv.volume.wDataStart);
    }
    EXPECT_EQ(nReturns, 60);  // the 60 sub folders' entries lie in folder clusters; the 10 others in the root
    // Sub folders hold 22 entries of 3 each: several 512-byte clusters.
    EXPECT_GT(fv.nReadCalls, 2 * count.nFolders);
}

// Paths of a walk that descends into every folder, in walk order.
int PathVisitor(FatVolume* pVolume, char16_t* pszPath, void* pUser, uint8_t* pEntries, int nIndex, int nRun) {
    const uint8_t* pEntry = pEntries + static_cast<size_t>(nIndex + nRun) * DIR_ENTRY_BYTES;
    // Leaves out the end mark, dots, deleted entries and stray long ones. The volume label passes,
    // so it adds an empty path to the list; StepCursor uses the same test, which keeps the two
    // lists comparable.
    if (!IsItemEntry(pEntry)) return VISIT_CONTINUE;
    // Copied before the descent, because the nested walk goes on writing in the same buffer.
    static_cast<std::vector<std::string>*>(pUser)->push_back(TreePath(pszPath));
    if (!(pEntry[DIR_Attr] & ATTR_DIRECTORY)) return VISIT_CONTINUE;
    return WalkDirectory(pVolume, pszPath, LeGet16(pEntry, DIR_FstClusLO), pUser, PathVisitor);
}

// One step of a cursor walk that enters every folder: false when it is done.
bool StepCursor(DirCursor& cursor, char16_t* pszPath, std::vector<std::string>* pPaths) {
    // Does by hand what the recursive walker does by nesting: Next brings an entry or the end of
    // the folder, Enter goes down and Leave goes back up. pszPath has to be the buffer this cursor
    // was opened with, as the cursor writes the visited path there.
    DirVisit visit;
    const int nNext = cursor.Next(&visit);
    // The comma operator records the failure and then returns false, which stops this cursor's
    // walk and leaves the other one running.
    if (nNext < 0) return ADD_FAILURE() << "the walk failed: " << nNext, false;
    if (nNext != DIR_VISIT) {
        // The end of a folder ends the walk only at depth 0, the root. Deeper down the cursor
        // leaves the folder, and the next step goes on in the parent.
        if (cursor.Depth() == 0) return false;
        cursor.Leave();
        return true;
    }
    const uint8_t* pEntry = visit.pEntries + static_cast<size_t>(visit.nIndex + visit.nRun) * DIR_ENTRY_BYTES;
    // Still true: an entry that is no item is passed over, and the walk has more to do.
    if (!IsItemEntry(pEntry)) return true;
    pPaths->push_back(TreePath(pszPath));
    if (pEntry[DIR_Attr] & ATTR_DIRECTORY) {
        EXPECT_EQ(cursor.Enter(LeGet16(pEntry, DIR_FstClusLO)), IO_OK);
    }
    return true;
}

// A walk's state is its cursor's: two cursors over one volume, stepped in
// turn, each walk the tree the walker walks (long names carried over
// cluster ends included), the second reading every folder cluster again.
TEST(Cursor, TwoWalksOfOneVolumeAtOnce) {
    TempDir dir;
    std::vector<TreeItem> tree;
    // One outer folder, three inner ones (i % 3) and 30 files make the 34 paths expected at least.
    // All names are long, and each inner folder takes more than one 512-byte cluster.
    for (int i = 0; i < 30; ++i) {
        tree.push_back({"A folder with a long name/Inner " + std::to_string(i % 3) + "/A file with a long name " +
                            std::to_string(i) + ".txt",
                        false, "x"});
    }
    const std::string strDisk = SmallClusterDisk(dir, tree);
    FileVolume fv(strDisk);
    ASSERT_EQ(fv.Open(), 0);
    // The recursive walker supplies the reference list, in its own order. The cursors must match
    // it path by path, not just as a set.
    std::vector<std::string> expected;
    char16_t szPath[FAT_PATH_CHARS] = {0};
    ASSERT_GE(WalkDirectory(&fv.volume, szPath, 0, &expected, PathVisitor), 0);
    ASSERT_GE(expected.size(), 34u);  // the folders and files (and the label, an item too)

    DirCursor first, second;
    char16_t szFirst[FAT_PATH_CHARS] = {0}, szSecond[FAT_PATH_CHARS] = {0};
    ASSERT_EQ(first.Open(&fv.volume, szFirst), IO_OK);
    ASSERT_EQ(second.Open(&fv.volume, szSecond), IO_OK);
    ASSERT_EQ(first.EnterRoot(), IO_OK);
    ASSERT_EQ(second.EnterRoot(), IO_OK);
    std::vector<std::string> firstPaths, secondPaths;
    bool fFirst = true, fSecond = true;
    // Forgets the reads of Open and of the reference walk; the counts below are those of the two
    // cursors together.
    fv.reads.clear();
    // The cursors take single steps in turn, so each one nearly always finds that the other has
    // read something else in between. A cluster buffer or run state shared through the volume
    // would mix up their paths.
    while (fFirst || fSecond) {
        if (fFirst) fFirst = StepCursor(first, szFirst, &firstPaths);
        if (fSecond) fSecond = StepCursor(second, szSecond, &secondPaths);
    }
    EXPECT_EQ(firstPaths, expected);
    EXPECT_EQ(secondPaths, expected);
    // At least one read by each cursor, plus the reads on the way back from inner folders. A
    // sector read once would mean that one cursor used what the other had loaded.
    for (const auto& [dwSector, nReads] : fv.reads) EXPECT_GE(nReads, 2) << "sector " << dwSector;
}

// ---------------------------------------------------------------------------
// Hostile volumes: each case patches a sound volume and must end as damage
// (IO_DAMAGED) from OpenVolume, or from the walks, without a crash or a hang.
// ---------------------------------------------------------------------------

std::vector<uint8_t> Le16(uint16_t w) { return {static_cast<uint8_t>(w), static_cast<uint8_t>(w >> 8)}; }
// Low byte first, as FAT and MBR fields are stored: 0x00F00000 becomes 00 00 F0 00.
std::vector<uint8_t> Le32(uint32_t d) {
    return {static_cast<uint8_t>(d), static_cast<uint8_t>(d >> 8), static_cast<uint8_t>(d >> 16),
            static_cast<uint8_t>(d >> 24)};
}

// The byte offset in the disk file of the short entry named (11 bytes,
// blank-padded) in the directory of dwDirSectors at dwDirSector.
uint64_t FindEntry(const std::string& strDisk, uint32_t dwDirSector, uint32_t dwDirSectors, const char* psz11) {
    // Compares the raw 11 bytes on the disk, so "FILE1.BIN" has to be given as "FILE1   BIN". The
    // result counts from the start of the disk file and can be passed to PatchFile as it is. When
    // the name is missing, a failure is recorded and the 0 returned is no entry's offset.
    std::vector<uint8_t> dir = ReadFileRange(strDisk, static_cast<uint64_t>(dwDirSector) * 512, dwDirSectors * 512);
    for (size_t off = 0; off + 32 <= dir.size(); off += 32) {
        if (memcmp(&dir[off], psz11, 11) == 0) return static_cast<uint64_t>(dwDirSector) * 512 + off;
    }
    ADD_FAILURE() << "no entry " << psz11;
    return 0;
}

// The stages build on each other. An OPEN case ends at OpenVolume. The other cases must open, and
// must then fail the tree check; a WALK case must fail the walk through the folders as well.
enum class Fails {
    OPEN,
    CHECK,
    WALK
};  // where the damage must show: OpenVolume, the tree
    // check, or already a plain walk through the folders

struct HostileCase {
    const char* pszName;
    Fails where;
    // Patches the disk; given the sound volume's layout and the entries.
    std::function<void(const std::string& strDisk, const FatVolume& v, const std::function<uint64_t(const char*)>& root,
                       const std::function<uint64_t(const char*)>& inA)>
        patch;
};

class HostileVolumes : public ::testing::TestWithParam<HostileCase> {};

// Makes a sound volume and proves it sound, so that damage found later comes from the patch. It
// then patches the disk file and opens it afresh, because an open volume would go on using the FAT
// and root it has in memory.
TEST_P(HostileVolumes, EndAsDamage) {
    const HostileCase& c = GetParam();
    TempDir dir;
    const std::string strDisk = dir.File("disk.img");
    UnitDiskRecipe disk;
    disk.qwTotalSectors = 63 + 8000;
    disk.bSectorsPerCluster = 1;
    // Upper-case 8.3 names, so that the patches can find the entries by their 11 bytes. FILE1 has
    // three clusters and FILE2 two, which gives the chain patches links to break; A, B and E give
    // the folder patches something to point at each other.
    disk.tree = {{"FILE1.BIN", false, Pattern(3 * 512, 1)},
                 {"FILE2.BIN", false, Pattern(2 * 512, 2)},
                 {"A/C.TXT", false, "in a"},
                 {"A/B/D.TXT", false, "in b"},
                 {"E/F.TXT", false, "in e"}};
    ASSERT_TRUE(MakeUnitDisk(strDisk, disk));
    FatVolume v{};
    uint16_t wClusterA = 0;
    {
        FileVolume fv(strDisk);
        ASSERT_EQ(fv.Open(), 0);
        v = fv.volume;
        // The copy of the layout outlives the block, while the FAT and root buffers belong to fv.
        // With the pointers cleared, v carries the layout numbers alone.
        v.pFat = nullptr;
        v.pRootDir = nullptr;
        uint32_t dwInUse = 0;
        ASSERT_EQ(CheckVolumeTree(&fv.volume, &dwInUse), 0) << "the base volume is sound";
        // Cluster A is looked up while the disk is sound, since the patch may change the entry of
        // A itself.
        const uint64_t qwA = FindEntry(strDisk, v.wRootStart, v.wRootSectors, "A          ");
        wClusterA = LeGet16(ReadFileRange(strDisk, qwA, 32).data(), DIR_FstClusLO);
    }
    auto root = [&](const char* psz) { return FindEntry(strDisk, v.wRootStart, v.wRootSectors, psz); };
    // One sector is enough: A holds two dot entries, C.TXT and B, well under the 16 entries of its
    // single-sector cluster. Both lookups read the disk file each time they are called.
    auto inA = [&](const char* psz) { return FindEntry(strDisk, ClusterToSector(&v, wClusterA), 1, psz); };
    c.patch(strDisk, v, root, inA);

    FileVolume fv(strDisk);
    const int nOpen = fv.Open();
    // Nothing was opened, so there is no volume to walk.
    if (c.where == Fails::OPEN) {
        EXPECT_EQ(nOpen, IO_DAMAGED);
        return;
    }
    ASSERT_EQ(nOpen, 0);
    int nFolders = 0;
    char16_t szWalkPath[FAT_PATH_CHARS] = {0};
    // Reads folders and no file data. Damage in a file's chain can therefore pass unnoticed here,
    // and the result is tested for the WALK cases alone.
    const int nWalk = WalkDirectory(&fv.volume, szWalkPath, 0, &nFolders, DescendVisitor);
    if (c.where == Fails::WALK) {
        EXPECT_EQ(nWalk, IO_DAMAGED);
    }
    uint32_t dwInUse = 0;
    EXPECT_EQ(CheckVolumeTree(&fv.volume, &dwInUse), IO_DAMAGED);
    // The reading walk meets the damage too, or reads what is there; it
    // never runs away.
    Collector collector;
    char16_t szPath[FAT_PATH_CHARS] = {0};
    (void)WalkDirectory(&fv.volume, szPath, 0, &collector, CollectVisitor);
}

// The partition of the test disk starts at sector 63, so its boot sector is at byte 32,256.
uint64_t BootOffset(const FatVolume&) { return 63 * 512; }
uint64_t FatOffset(const FatVolume& v, uint32_t dwCluster) {
    // An entry takes two bytes. With the FAT at sector 64, the entry of cluster 5 is at 32,768 +
    // 10 = 32,778.
    return static_cast<uint64_t>(v.wFatStart) * 512 + 2 * dwCluster;
}
uint16_t ClusterOf(const std::string& strDisk, uint64_t qwEntry) {
    return LeGet16(ReadFileRange(strDisk, qwEntry, 32).data(), DIR_FstClusLO);
}

using Roots = std::function<uint64_t(const char*)>;

std::function<void(const std::string&, const FatVolume&, const Roots&, const Roots&)> BootPatch(
    size_t off, std::vector<uint8_t> b) {
    // The closure copies off and b, since it is kept in the test parameters and runs long after
    // BootPatch has returned. The offset counts from the start of the boot sector.
    return [off, b](const std::string& strDisk, const FatVolume& v, const Roots&, const Roots&) {
        PatchFile(strDisk, BootOffset(v) + off, b);
    };
}

// Patches the FAT entry of FILE1's k-th cluster in both copies.
std::function<void(const std::string&, const FatVolume&, const Roots&, const Roots&)> File1FatPatch(int k,
                                                                                                    uint16_t wValue) {
    return [k, wValue](const std::string& strDisk, const FatVolume& v, const Roots& root, const Roots&) {
        // The k-th cluster is taken as the first one plus k, which relies on FILE1 being stored in
        // consecutive clusters, as on a freshly filled volume. k counts from 0.
        const uint16_t wFirst = ClusterOf(strDisk, root("FILE1   BIN"));
        // 0xFEED is a marker of this test: the first cluster is not known until the disk exists,
        // so the marker is replaced by it here and the chain turns back to its start. Other values
        // are written as they are.
        const uint16_t wValueOrLoop = wValue == 0xFEED ? wFirst : wValue;
        PatchFile(strDisk, FatOffset(v, wFirst + k), Le16(wValueOrLoop));
    };
}

// Sets the first cluster of an entry.
std::function<void(const std::string&, const FatVolume&, const Roots&, const Roots&)> FirstClusterPatch(
    bool fInA, const char* pszEntry, std::function<uint16_t(const std::string&, const Roots&, const Roots&)> value) {
    // Everything is captured by value because the closure outlives this call; pszEntry stays valid
    // as the callers pass string literals. The new cluster is worked out when the patch runs, from
    // the entries then on the disk.
    return [=](const std::string& strDisk, const FatVolume&, const Roots& root, const Roots& inA) {
        const uint64_t qwEntry = fInA ? inA(pszEntry) : root(pszEntry);
        PatchFile(strDisk, qwEntry + DIR_FstClusLO, Le16(value(strDisk, root, inA)));
    };
}

uint16_t Fixed(uint16_t w) { return w; }

// The OPEN cases break the boot sector, the partition table or the length of the disk. The CHECK
// cases break file chains or make entries share clusters, which needs the whole tree and FAT to be
// seen. The WALK cases break folders, so that following them is enough to meet the damage. A
// folder pointing at cluster 0 belongs there, because WalkDirectory would take that as the root.
INSTANTIATE_TEST_SUITE_P(
    Cases, HostileVolumes,
    ::testing::Values(
        HostileCase{"BytesPerSector0", Fails::OPEN, BootPatch(BPB_BytsPerSec, Le16(0))},
        HostileCase{"BytesPerSector4096", Fails::OPEN, BootPatch(BPB_BytsPerSec, Le16(4096))},
        HostileCase{"SectorsPerCluster0", Fails::OPEN, BootPatch(BPB_SecPerClus, {0})},
        HostileCase{"SectorsPerCluster3", Fails::OPEN, BootPatch(BPB_SecPerClus, {3})},
        HostileCase{"ReservedSectors0", Fails::OPEN, BootPatch(BPB_RsvdSecCnt, Le16(0))},
        HostileCase{"OneFat", Fails::OPEN, BootPatch(BPB_NumFATs, {1})},
        HostileCase{"ThreeFats", Fails::OPEN, BootPatch(BPB_NumFATs, {3})},
        HostileCase{"RootEntries0", Fails::OPEN, BootPatch(BPB_RootEntCnt, Le16(0))},
        HostileCase{"FatSectors0", Fails::OPEN, BootPatch(BPB_FATSz16, Le16(0))},
        HostileCase{"FatTooSmallForTheClusters", Fails::OPEN, BootPatch(BPB_FATSz16, Le16(2))},
        HostileCase{"DataStartBeyond16Bits", Fails::OPEN, BootPatch(BPB_FATSz16, Le16(40000))},
        HostileCase{"HiddenSectors0InAPartitionAt63", Fails::OPEN, BootPatch(BPB_HiddSec, Le32(0))},
        HostileCase{"MbrStartSectorByte0x40", Fails::OPEN,
                    [](const std::string& strDisk, const FatVolume&, const Roots&, const Roots&) {
                        PatchFile(strDisk, MBR_PART1_START_SECT, {0x40});
                    }},
        HostileCase{"PartitionBeyondTheDevice", Fails::OPEN,
                    [](const std::string& strDisk, const FatVolume&, const Roots&, const Roots&) {
                        // Sector 15,728,640, far behind the end of a disk of 8,063 sectors.
                        PatchFile(strDisk, MBR_PART1_LBA, Le32(0x00F00000));
                    }},
        HostileCase{"TruncatedInTheFat", Fails::OPEN,
                    [](const std::string& strDisk, const FatVolume& v, const Roots&, const Roots&) {
                        // Leaves the first sector of the FAT and cuts off the rest, so the open
                        // can read the MBR and the boot sector but not the whole FAT.
                        ASSERT_EQ(truncate(strDisk.c_str(), static_cast<off_t>(v.wFatStart + 1) * 512), 0);
                    }},
        HostileCase{"TruncatedBeforeFolderA", Fails::WALK,
                    [](const std::string& strDisk, const FatVolume& v, const Roots& root, const Roots&) {
                        // Looked up before the cut, while the entry can be read. The file then
                        // ends right where folder A begins: the FAT and the root are still there,
                        // so the volume opens, and the walk fails on its first read of A.
                        const uint16_t wA = ClusterOf(strDisk, root("A          "));
                        ASSERT_EQ(truncate(strDisk.c_str(), static_cast<off_t>(ClusterToSector(&v, wA)) * 512), 0);
                    }},
        HostileCase{"FileChainLoop", Fails::CHECK, File1FatPatch(1, 0xFEED)},
        HostileCase{"FileChainToAFreeCluster", Fails::CHECK, File1FatPatch(1, 0)},
        HostileCase{"FileChainThroughTheBadMark", Fails::CHECK, File1FatPatch(0, 0xFFF7)},
        HostileCase{"FileChainBeyondTheFat", Fails::CHECK, File1FatPatch(0, 0xFF00)},
        HostileCase{"FileShorterThanItsSize", Fails::CHECK, File1FatPatch(0, 0xFFFF)},
        HostileCase{"CrossLinkedFiles", Fails::CHECK,
                    FirstClusterPatch(false, "FILE2   BIN",
                                      [](const std::string& d, const Roots& root, const Roots&) {
                                          // FILE2 starts at the second cluster of FILE1. The chain
                                          // from there has two clusters, just what the size of
                                          // FILE2 asks for, so its length gives nothing away and
                                          // the damage lies in two files owning the same clusters.
                                          return static_cast<uint16_t>(ClusterOf(d, root("FILE1   BIN")) + 1);
                                      })},
        HostileCase{"FileOverAFolder", Fails::CHECK,
                    FirstClusterPatch(false, "FILE2   BIN",
                                      [](const std::string& d, const Roots& root, const Roots&) {
                                          // A file and a folder now claim the same cluster, and
                                          // the chain of one cluster is also too short for the two
                                          // that FILE2 needs.
                                          return ClusterOf(d, root("A          "));
                                      })},
        HostileCase{"FolderPointingAtTheRoot", Fails::WALK,
                    FirstClusterPatch(true, "B          ",
                                      [](const std::string&, const Roots&, const Roots&) { return Fixed(0); })},
        HostileCase{"FolderCycle", Fails::WALK,
                    FirstClusterPatch(true, "B          ",
                                      [](const std::string& d, const Roots& root, const Roots&) {
                                          // B lies inside A and now leads back to it, so a walk
                                          // without a guard would go A, B, B and on.
                                          return ClusterOf(d, root("A          "));
                                      })},
        HostileCase{"FoldersSharingACluster", Fails::WALK,
                    FirstClusterPatch(false, "E          ",
                                      [](const std::string& d, const Roots& root, const Roots&) {
                                          // No circle this time: A and E are siblings with one
                                          // cluster between them. The walk still has to refuse the
                                          // second visit to a folder cluster it has been through.
                                          return ClusterOf(d, root("A          "));
                                      })},
        HostileCase{"FolderClusterBeyondTheFat", Fails::WALK,
                    FirstClusterPatch(false, "A          ",
                                      [](const std::string&, const Roots&, const Roots&) { return Fixed(0xFF00); })},
        HostileCase{"LabelOwningACluster", Fails::CHECK,
                    FirstClusterPatch(false, "UNIT       ",
                                      [](const std::string& d, const Roots& root, const Roots&) {
                                          // A label is a name without contents, so any cluster in
                                          // its entry is damage. The folder walk does not look at
                                          // labels, which leaves this to the tree check.
                                          return ClusterOf(d, root("FILE2   BIN"));
                                      })}),
    [](const ::testing::TestParamInfo<HostileCase>& info) { return std::string(info.param.pszName); });

// ---------------------------------------------------------------------------
// Names, runs and paths on hand-made entries.
// ---------------------------------------------------------------------------

// A 32-byte entry.
std::vector<uint8_t> ShortEntry(const char* psz11, uint8_t bAttr = 0x20) {
    // Copies 11 bytes whatever they are, so a name may start with a zero byte: "\0" and ten blanks
    // make an end mark. The string must have at least 11 bytes. Cluster and size stay 0.
    std::vector<uint8_t> e(32, 0);
    memcpy(e.data(), psz11, 11);
    e[DIR_Attr] = bAttr;
    return e;
}

// The long-name entries of name, in disk order (the name's end first).
std::vector<std::vector<uint8_t>> LongEntries(const std::u16string& name) {
    // Rounded up to whole entries of 13 characters: 13 give one, 14 and 26 give two, 255 give 20.
    const size_t n = (name.size() + 12) / 13;
    std::vector<std::vector<uint8_t>> entries;
    // Where the 13 two-byte characters lie in an entry: five from byte 1, six from byte 14 and two
    // from byte 28. The bytes between them hold the attribute, type, checksum and cluster fields.
    static const size_t offsets[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
    for (size_t j = 0; j < n; ++j) {
        const size_t part = n - 1 - j;  // entry j holds part n-1-j
        std::vector<uint8_t> e(32, 0);
        // Parts are numbered from 1, and the entry that comes first on the disk, which holds the
        // end of the name, also has 0x40 set. For "Fourteen chars" the first bytes are 0x42 and
        // then 0x01.
        e[0] = static_cast<uint8_t>((part + 1) | (j == 0 ? 0x40 : 0));
        e[DIR_Attr] = ATTR_LONG_NAME;
        for (size_t k = 0; k < 13; ++k) {
            const size_t i = part * 13 + k;
            // After the name come one zero and then 0xFFFF up to the end of the entry. The last
            // part of "Fourteen chars" holds the s, a zero and eleven times 0xFFFF. A name of 13
            // or 26 characters fills its entries and has no zero at all.
            const uint16_t ch = i < name.size() ? name[i] : (i == name.size() ? 0 : 0xFFFF);
            LePut16(e.data(), offsets[k], ch);
        }
        entries.push_back(e);
    }
    return entries;
}

struct Visit {
    std::string strPath;
    int nIndex;
    int nRun;
};

int RecordVisitor(FatVolume*, char16_t* pszPath, void* pUser, uint8_t*, int nIndex, int nRun) {
    // Stores a copy of the path, as the walker reuses the buffer for the next entry.
    static_cast<std::vector<Visit>*>(pUser)->push_back({ws::Utf16ToUtf8(pszPath), nIndex, nRun});
    return VISIT_CONTINUE;
}

// Runs WalkEntries on an array in memory. The volume is all zeros, which will do because
// RecordVisitor never descends or reads. The walk starts at \DIR, so a visit with a name shows as
// \DIR\name, and a visit without one leaves \DIR as it is.
std::vector<Visit> WalkArray(std::vector<std::vector<uint8_t>> entries, int* pnResult) {
    std::vector<uint8_t> flat;
    for (const auto& e : entries) flat.insert(flat.end(), e.begin(), e.end());
    FatVolume v{};
    std::vector<Visit> visits;
    char16_t szPath[FAT_PATH_CHARS] = u"\\DIR";
    *pnResult = WalkEntries(&v, szPath, flat.data(), static_cast<int>(entries.size()), &visits, nullptr, RecordVisitor);
    return visits;
}

// The expected strings give path, index and run. "\DIR\Fourteen chars@0/2" is a run from entry 0
// with two long entries; its short entry is number 2, so the next visit is 3. End marks, dots,
// labels and deleted entries show the folder's own path. A long entry that belongs to no valid run
// is visited by itself and shows an empty name behind the backslash.
TEST(Walker, DeletedAndMalformedRunsNeverHideAShortEntry) {
    struct Case {
        const char* pszName;
        std::vector<std::vector<uint8_t>> entries;
        std::vector<std::string> expected;  // "path@index/run"
    };
    auto with = [](std::vector<std::vector<uint8_t>> a, const std::vector<std::vector<uint8_t>>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    std::vector<std::vector<uint8_t>> twoRun = LongEntries(u"Fourteen chars");
    std::vector<std::vector<uint8_t>> deletedRun = twoRun;
    // Deletion overwrites the first byte, and with it the part number, so these entries no longer
    // form a run and are visited singly.
    for (auto& e : deletedRun) e[0] = DIR_DELETED;
    std::vector<std::vector<uint8_t>> tooLong = twoRun;
    // 21 parts are more than a name can have: 255 characters fill 20. The run is refused as a
    // whole, and the short entry behind it must still be visited under its own name.
    tooLong[0][0] = 0x40 | 21;
    const Case cases[] = {
        {"WellFormed",
         with(twoRun, {ShortEntry("FOURTE~1   "), ShortEntry("\0          ")}),
         {"\\DIR\\Fourteen chars@0/2", "\\DIR@3/0"}},
        {"DeletedRunThenAFile",
         with(deletedRun, {ShortEntry("A       TXT"), ShortEntry("\0          ")}),
         {"\\DIR@0/0", "\\DIR@1/0", "\\DIR\\A.TXT@2/0", "\\DIR@3/0"}},
        {"SequenceAbove20", with(tooLong, {ShortEntry("B          ")}), {"\\DIR\\@0/0", "\\DIR\\@1/0", "\\DIR\\B@2/0"}},
        {"RunWithoutItsShortEntry",
         with(twoRun, {ShortEntry("\xE5"
                                  "OURTE~1   ")}),
         {"\\DIR\\@0/0", "\\DIR\\@1/0", "\\DIR@2/0"}},
        {"RunBrokenByAShortEntry",
         {twoRun[0], ShortEntry("C       D  "), twoRun[1], ShortEntry("E          ")},
         {"\\DIR\\@0/0", "\\DIR\\C.D@1/0", "\\DIR\\@2/0", "\\DIR\\E@3/0"}},
        {"LabelAndDotEntries",
         {ShortEntry(".          ", 0x10), ShortEntry("LABEL      ", 0x28)},
         {"\\DIR@0/0", "\\DIR@1/0"}},
    };
    // WalkEntries must also end without an error in each case: a broken run is passed over and is
    // not treated as damage.
    for (const Case& c : cases) {
        int nResult = 0;
        std::vector<Visit> visits = WalkArray(c.entries, &nResult);
        std::vector<std::string> got;
        for (const Visit& v : visits)
            got.push_back(v.strPath + "@" + std::to_string(v.nIndex) + "/" + std::to_string(v.nRun));
        EXPECT_EQ(got, c.expected) << c.pszName;
        EXPECT_GE(nResult, 0) << c.pszName;
    }
}

TEST(Walker, LongNamesOfEveryLength) {
    // The lengths lie around the 13 characters of an entry, where the closing zero appears or is
    // missing, and end with the longest name, 255.
    for (size_t n : {1u, 12u, 13u, 14u, 26u, 100u, 255u}) {
        std::u16string name;
        for (size_t i = 0; i < n; ++i) name.push_back(static_cast<char16_t>(u'a' + i % 26));
        auto entries = LongEntries(name);
        entries.push_back(ShortEntry("LONG~1     "));
        int nResult = 0;
        std::vector<Visit> visits = WalkArray(entries, &nResult);
        // One visit for the whole run and its short entry. No end mark is appended, so there is no
        // visit for one, and the walk ends with WALK_EXHAUSTED because the array ran out.
        ASSERT_EQ(visits.size(), 1u) << n;
        EXPECT_EQ(visits[0].strPath, "\\DIR\\" + ws::Utf16ToUtf8(name)) << n;
        EXPECT_EQ(visits[0].nRun, static_cast<int>((n + 12) / 13));
        EXPECT_EQ(nResult, WALK_EXHAUSTED);
    }
}

TEST(Walker, ShortNames) {
    const struct {
        const char* psz11;
        const char* pszText;
    } cases[] = {{"README     ", "README"}, {"AUTOEXECBAT", "AUTOEXEC.BAT"}, {"A       B  ", "A.B"}};
    for (const auto& c : cases) {
        char szText[FAT_SHORT_NAME_BYTES] = {0};
        // The vector made by ShortEntry lives until the end of this statement, long enough for the
        // call.
        FormatShortName(szText, ShortEntry(c.psz11).data());
        EXPECT_STREQ(szText, c.pszText);
    }
}

TEST(Walker, PathsCompareByComponent) {
    // The result tells where the visited path stands as seen from the target: for the target \a\b
    // the visited \a is above. Case does not matter. The pairs with "Settings2" and "abd" would
    // fool a comparison that looks for a common beginning and not for whole components.
    const struct {
        const char16_t* pszTarget;
        const char16_t* pszVisited;
        int nResult;
    } cases[] = {
        {u"\\Documents and Settings", u"\\Documents and Settings", PATH_SAME},
        {u"\\Documents and Settings", u"\\documents and settings", PATH_SAME},
        {u"\\Documents and Settings", u"\\Documents and Settings2", PATH_UNRELATED},
        {u"\\Documents and Settings", u"\\Documents", PATH_UNRELATED},
        {u"\\a\\b", u"\\a", PATH_ABOVE},
        {u"\\a", u"\\a\\b", PATH_BELOW},
        {u"\\abc\\x", u"\\abd\\x", PATH_UNRELATED},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ComparePath(c.pszTarget, c.pszVisited), c.nResult) << ws::Utf16ToUtf8(c.pszVisited);
    }
}

TEST(Walker, APathThatWouldNotFitEndsTheWalk) {
    std::u16string name(200, u'n');
    auto entries = LongEntries(name);
    entries.push_back(ShortEntry("NNNNNN~1   "));
    std::vector<uint8_t> flat;
    for (const auto& e : entries) flat.insert(flat.end(), e.begin(), e.end());
    FatVolume v{};
    std::vector<Visit> visits;
    char16_t szPath[FAT_PATH_CHARS];
    // Leaves 99 characters before the closing zero, too few for a backslash and a name of 200.
    for (size_t i = 0; i < FAT_PATH_CHARS - 100; ++i) szPath[i] = u'x';
    szPath[FAT_PATH_CHARS - 100] = 0;
    EXPECT_EQ(WalkEntries(&v, szPath, flat.data(), static_cast<int>(entries.size()), &visits, nullptr, RecordVisitor),
              IO_TOO_DEEP);
    // The visitor must not be called with a shortened path, which could pass for another item.
    EXPECT_TRUE(visits.empty());
}

// ---------------------------------------------------------------------------
// Clusters, chains and allocation on a volume made in memory.
// ---------------------------------------------------------------------------

TEST(Volume, AllocationAndChains) {
    // The volume is filled in by hand with the fields that the allocator and CountChain need, and
    // no reading is set up. One FAT sector has 256 entries, hence dwClusterEnd. The allocator is
    // held to the smaller wClusterCount, so it may give out clusters 2 to 9.
    FatVolume v{};
    v.wFatSectors = 1;
    v.wBytesPerSector = 512;
    v.wSectorsPerCluster = 1;
    v.dwBytesPerCluster = 512;
    v.dwClusterEnd = 256;
    v.wClusterCount = 10;
    std::vector<uint16_t> fat(256, 0);
    fat[0] = 0xFFF8;
    fat[1] = 0xFFFF;
    v.pFat = fat.data();
    // A second argument of 0 starts a new chain. Passing a cluster links the new one behind it:
    // after both calls entry 2 points to 3, and 3 has the end mark.
    const uint16_t a = AllocCluster(&v, 0);
    const uint16_t b = AllocCluster(&v, a);
    EXPECT_EQ(a, 2);
    EXPECT_EQ(b, 3);
    EXPECT_EQ(fat[2], 3);
    EXPECT_EQ(fat[3], 0xFFFF);
    EXPECT_EQ(CountChain(&v, a), 2);
    // Beyond the last free cluster the search wraps once.
    for (int i = 4; i < 10; ++i) fat[i] = 0xFFFF;
    // Cluster 2 is now the only free one below 10, and the search starts at 8. It has to pass 8
    // and 9 and begin again at the front to find it.
    fat[2] = 0;
    v.wNextFree = 8;
    EXPECT_EQ(AllocCluster(&v, 0), 2);
    // Nothing free below the bound: 0, twice, and wNextFree 0.
    EXPECT_EQ(AllocCluster(&v, 0), 0);
    EXPECT_EQ(v.wNextFree, 0);
    EXPECT_EQ(AllocCluster(&v, 0), 0);
    // Chains through the bad mark, free entries or loops are damaged.
    fat[5] = 0xFFF7;
    EXPECT_EQ(CountChain(&v, 5), IO_DAMAGED);
    fat[6] = 0;
    EXPECT_EQ(CountChain(&v, 6), IO_DAMAGED);
    // 7 leads to 8 and 8 back to 7, so counting has to stop by some bound of its own; no end mark
    // will ever come.
    fat[7] = 8;
    fat[8] = 7;
    EXPECT_EQ(CountChain(&v, 7), IO_DAMAGED);
    // A start that is itself an end mark is an empty chain, not damage.
    EXPECT_EQ(CountChain(&v, 0xFFF8), 0);
    // The FAT belongs to the vector, so the volume lets go of it before both go out of scope.
    v.pFat = nullptr;
}

// Sectors of a memory volume: sector s holds the byte s + 1 throughout.
int MarkedSectors(FatVolume*, uint32_t dwFirst, uint32_t dwCount, void* pBuffer, uint32_t cbBuffer) {
    // A reader in the place of a device. Since the contents give away the sector number, a test
    // can tell from the buffer which sectors were read and where they were put.
    if (cbBuffer < dwCount * 512u) return -1;
    for (uint32_t k = 0; k < dwCount; ++k) memset(static_cast<uint8_t*>(pBuffer) + 512 * k, int(dwFirst + k + 1), 512);
    return 0;
}

TEST(Volume, ReadChainGoesOnWhereItStopped) {
    FatVolume v{};
    v.wFatSectors = 1;
    v.wBytesPerSector = 512;
    v.wSectorsPerCluster = 1;
    v.dwBytesPerCluster = 512;
    v.dwClusterEnd = 256;
    // Cluster 2 is the first of the data area, so cluster c is at sector 10 + c - 2, and a buffer
    // filled from cluster 5 holds 10 + 3 + 1 = 14.
    v.wDataStart = 10;
    v.pfnReadSectors = MarkedSectors;
    std::vector<uint16_t> fat(256, 0);
    // The chain runs 2, 5, 7 with gaps, so a reader that simply took the next sectors would
    // deliver the wrong bytes.
    fat[2] = 5;
    fat[5] = 7;
    fat[7] = 0xFFFF;
    v.pFat = fat.data();
    std::vector<uint8_t> buffer(3 * 512, 0);
    // Starting at an end mark reads nothing and is no error.
    uint16_t c = 0xFFF8;
    EXPECT_EQ(ReadChain(&v, buffer.data(), &c, 3), 0);
    c = 2;
    EXPECT_EQ(ReadChain(&v, buffer.data(), &c, 0), 0);
    EXPECT_EQ(c, 2);
    // ReadChain moves c on to the next cluster to read, so a caller can fetch a long file piece by
    // piece with the same variable.
    EXPECT_EQ(ReadChain(&v, buffer.data(), &c, 1), 1);
    EXPECT_EQ(c, 5);
    EXPECT_EQ(buffer[0], 10 + 0 + 1);
    // Three clusters are asked for and two are left. The short count together with the end mark in
    // c tells the caller that the chain is over.
    EXPECT_EQ(ReadChain(&v, buffer.data(), &c, 3), 2);
    EXPECT_EQ(c, 0xFFFF);
    EXPECT_EQ(buffer[0], 10 + 3 + 1);
    EXPECT_EQ(buffer[512], 10 + 5 + 1);
    // Clusters outside the volume are refused without a read.
    EXPECT_EQ(ReadCluster(&v, 1, buffer.data(), 512), IO_DAMAGED);
    // dwClusterEnd is the first number past the volume, as 1 is the last before it.
    EXPECT_EQ(ReadCluster(&v, 256, buffer.data(), 512), IO_DAMAGED);
    v.pFat = nullptr;
}

}  // namespace

namespace {

// A disk held in memory: sector s at byte 512 * s; sectors past the end
// read as zeros.
struct MemoryDisk {
    std::vector<uint8_t> bytes;
    // Takes the disk from pDevice. The buffer is cleared first and then covered with as much as
    // the vector has, so a read that begins or ends past the stored bytes still gives zeros there.
    static int Read(FatVolume* pVolume, uint32_t dwFirst, uint32_t dwCount, void* pBuffer, uint32_t cbBuffer) {
        auto* pDisk = static_cast<MemoryDisk*>(pVolume->pDevice);
        if (cbBuffer < dwCount * 512u) return -1;
        memset(pBuffer, 0, dwCount * 512u);
        const uint64_t qwFrom = uint64_t(dwFirst) * 512;
        if (qwFrom < pDisk->bytes.size()) {
            memcpy(pBuffer, pDisk->bytes.data() + qwFrom,
                   std::min<uint64_t>(dwCount * 512u, pDisk->bytes.size() - qwFrom));
        }
        return 0;
    }
    // Grows the disk when the sector is not there yet. Growing may move the bytes, so a pointer
    // from an earlier call must not be used after a call for a sector behind the end.
    uint8_t* Sector(uint32_t s) {
        if (bytes.size() < (s + 1) * 512u) bytes.resize((s + 1) * 512u, 0);
        return bytes.data() + s * 512u;
    }
};

// An MBR with its first partition at dwStart of dwSectors, and that
// partition's boot sector.
void MakeVolumeRecords(MemoryDisk& disk, uint32_t dwStart, uint32_t dwSectors, uint8_t bSpc, uint16_t wReserved,
                       uint16_t wFatSectors, uint16_t wRootEntries) {
    // The MBR fields are written before the boot sector is asked for, because that call may move
    // the memory pMbr points to. dwSectors goes into a 16-bit field of the boot sector, so it must
    // stay below 65,536. The hidden sectors repeat dwStart, as OpenVolume refuses a partition
    // whose two records disagree.
    uint8_t* pMbr = disk.Sector(0);
    LePut32(pMbr, MBR_PART1_LBA, dwStart);
    LePut32(pMbr, MBR_PART1_SECTORS, dwSectors);
    pMbr[MBR_PART1_TYPE] = PART_TYPE_FAT16_LBA;
    uint8_t* pBoot = disk.Sector(dwStart);
    LePut16(pBoot, BPB_BytsPerSec, 512);
    pBoot[BPB_SecPerClus] = bSpc;
    LePut16(pBoot, BPB_RsvdSecCnt, wReserved);
    pBoot[BPB_NumFATs] = 2;
    LePut16(pBoot, BPB_RootEntCnt, wRootEntries);
    LePut16(pBoot, BPB_TotSec16, static_cast<uint16_t>(dwSectors));
    LePut16(pBoot, BPB_FATSz16, wFatSectors);
    LePut32(pBoot, BPB_HiddSec, dwStart);
}

TEST(Volume, TheAllocatorBoundCountsTheHiddenSectors) {
    // Hidden 63, reserved 1, two FATs of 200 sectors, 512 root entries
    // (32 sectors), 4 sectors per cluster, a partition of 2,048 sectors.
    MemoryDisk disk;
    MakeVolumeRecords(disk, 63, 2048, 4, 1, 200, 512);
    FatVolume v{};
    v.pDevice = &disk;
    v.pfnReadSectors = MemoryDisk::Read;
    uint8_t mbr[512], boot[512];
    ASSERT_EQ(OpenVolume(&v, mbr, boot), 0);
    EXPECT_EQ(v.wFatStart, 64);
    EXPECT_EQ(v.wRootStart, 464);
    EXPECT_EQ(v.wDataStart, 496);
    EXPECT_EQ(v.wRootSectors, 32);
    // (2,048 - 496) / 4 = 388. The 496 counts from the start of the disk and so includes the 63
    // hidden sectors, which makes this bound smaller than the end of the clusters.
    EXPECT_EQ(v.wClusterCount, 388);
    // (2,048 + 63 - 496) / 4 + 2 = 403 + 2 = 405: the true end of the partition, less the data
    // start, with 2 added because cluster numbers begin there.
    EXPECT_EQ(v.dwClusterEnd, (2048u + 63 - 496) / 4 + 2);
    ReleaseVolume(&v);
    ReleaseVolume(&v);  // twice frees nothing twice
    // 500 root entries take 32 sectors too; a start-sector byte of 0x40
    // ends the open before the boot sector is read.
    LePut16(disk.Sector(63), BPB_RootEntCnt, 500);
    // 500 * 32 = 16,000 bytes are 31.25 sectors, which must be rounded up.
    ASSERT_EQ(OpenVolume(&v, mbr, boot), 0);
    EXPECT_EQ(v.wRootSectors, 32);
    ReleaseVolume(&v);
    disk.Sector(0)[MBR_PART1_START_SECT] = 0x40;
    EXPECT_EQ(OpenVolume(&v, mbr, boot), IO_DAMAGED);
    ReleaseVolume(&v);
}

// Folders nested nDepth deep, each in one cluster of its own: the root's
// "D" at cluster 2, whose "D" is at cluster 3, and so on.
void MakeNestedFolders(MemoryDisk& disk, FatVolume* pVolume, int nDepth) {
    // Layout: MBR at 0, boot sector at 63, two FATs of 16 sectors at 64 and 80, the root with 16
    // entries in sector 96, clusters from 97. One FAT has 4,096 entries, enough for the volume's
    // 3,966 clusters.
    MakeVolumeRecords(disk, 63, 4000, 1, 1, 16, 16);
    uint8_t mbr[512], boot[512];
    // The root and the FAT come from the disk; the folders are written in.
    uint8_t* pRoot = disk.Sector(63 + 1 + 32);
    memcpy(pRoot, "D          ", 11);
    pRoot[DIR_Attr] = ATTR_DIRECTORY;
    LePut16(pRoot, DIR_FstClusLO, 2);
    const uint32_t dwData = 63 + 1 + 32 + 1;
    for (int k = 0; k < nDepth; ++k) {
        const uint16_t wCluster = static_cast<uint16_t>(2 + k);
        // A FAT sector holds 256 entries, so cluster 256 is the first entry of sector 65. Each
        // folder's entry gets an end mark, as it has one cluster. This is written before the
        // sector of the folder is requested, since that may move the memory.
        uint8_t* pFat = disk.Sector(64 + (2 * wCluster) / 512);
        LePut16(pFat, (2 * wCluster) % 512, 0xFFFF);
        uint8_t* pDir = disk.Sector(dwData + k);
        memcpy(pDir, ".          ", 11);
        pDir[DIR_Attr] = ATTR_DIRECTORY;
        memcpy(pDir + 32, "..         ", 11);
        pDir[32 + DIR_Attr] = ATTR_DIRECTORY;
        // The deepest folder gets no "D". Its third entry stays zero, which is the end mark of the
        // directory.
        if (k + 1 < nDepth) {
            memcpy(pDir + 64, "D          ", 11);
            pDir[64 + DIR_Attr] = ATTR_DIRECTORY;
            LePut16(pDir + 64, DIR_FstClusLO, static_cast<uint16_t>(wCluster + 1));
        }
    }
    // FAT copy 2 as FAT 1.
    for (uint32_t s = 0; s < 16; ++s) memcpy(disk.Sector(80 + s), disk.Sector(64 + s), 512);
    pVolume->pDevice = &disk;
    pVolume->pfnReadSectors = MemoryDisk::Read;
    // A failure here leaves this function alone; the calling test goes on.
    ASSERT_EQ(OpenVolume(pVolume, mbr, boot), 0);
}

TEST(Walker, NestingIsBoundedAt512Folders) {
    // Both sides of the limit: 512 folders must be walked to the end, and one more must end the
    // walk with IO_TOO_DEEP.
    for (const auto& [nDepth, nExpected] :
         std::vector<std::pair<int, int>>{{512, WALK_END_OF_DIR}, {513, IO_TOO_DEEP}}) {
        MemoryDisk disk;
        FatVolume v{};
        MakeNestedFolders(disk, &v, nDepth);
        int nFolders = 0;
        char16_t szPath[FAT_PATH_CHARS] = {0};
        // The path grows by 2 characters a level: 1,026 at 513 levels, well
        // inside the path buffer, so the depth limit is what ends the walk.
        const int nResult = WalkDirectory(&v, szPath, 0, &nFolders, DescendVisitor);
        if (nExpected < 0) {
            EXPECT_EQ(nResult, IO_TOO_DEEP) << nDepth;
        } else {
            // The count shows that the walk went all the way down and did not just end early
            // without an error.
            EXPECT_GE(nResult, 0) << nDepth;
            EXPECT_EQ(nFolders, nDepth);
        }
        ReleaseVolume(&v);
    }
}

}  // namespace
