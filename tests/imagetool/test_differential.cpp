// The differential test: random trees (made by mkfs.fat and mtools, laid out
// as compact images by the tests' own builder), most of them then damaged
// in one of several ways, all drawn from a fixed seed so that every run
// makes the same cases. For each: plxce-image check, plxce's restore, verify
// and fsck.fat must agree: check's verdict is the restore's; a restored
// disk is one verify holds and fsck.fat passes, with the files mtools reads
// being those plxce-image extracts from the image; a refused image leaves a
// disk verify refuses.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <random>

#include "ondisk/le.h"
#include "tests/imagetool/imagetool_fixture.h"

using namespace testsupport;

namespace {

constexpr uint64_t kDiskSectors = 40 * 1008;  // 40 cylinders of 16 x 63
constexpr int kCases = 45;

std::vector<TreeItem> RandomTree(std::mt19937& rng) {
    static const char* rgNames[] = {"README.TXT",    "A long file name.txt", "nk.bin",       "Data file 7.dat", "X",
                                    "Program Files", "Thin Client",          "settings.reg", "Fonts",           "deep"};
    std::vector<TreeItem> tree;
    std::uniform_int_distribution<int> nItems(1, 14), nName(0, 9), nDepth(0, 3), nKind(0, 5), nSize(0, 20000);
    const int n = nItems(rng);
    for (int i = 0; i < n; ++i) {
        std::string strPath;
        const int nLevels = nDepth(rng);
        for (int d = 0; d < nLevels; ++d) strPath += std::string("Folder ") + char('A' + nName(rng)) + "/";
        strPath += std::to_string(i) + " " + rgNames[nName(rng)];
        if (nKind(rng) == 0) {
            tree.push_back({strPath, true, ""});
        } else {
            tree.push_back({strPath, false, Pattern(static_cast<size_t>(nSize(rng) % (i % 3 == 0 ? 50 : 20001)), i)});
        }
    }
    return tree;
}

// Where one image's records lie, from its own bytes.
struct Offsets {
    uint64_t qwBoot, qwFat, qwFatBytes, qwRoot, qwData, qwCluster;
};
Offsets OffsetsOf(const std::vector<uint8_t>& v) {
    Offsets o{};
    o.qwBoot = 512 * (1 + uint64_t(LeGet32(v.data(), 512 + 454)));
    const uint8_t* p = v.data() + o.qwBoot;
    o.qwFat = 512 * (1 + uint64_t(LeGet32(p, 28)) + LeGet16(p, 14));
    o.qwFatBytes = 512 * uint64_t(LeGet16(p, 22));
    o.qwRoot = o.qwFat + 2 * o.qwFatBytes;
    o.qwData = o.qwRoot + 32 * uint64_t(LeGet16(p, 17));
    o.qwCluster = 512 * uint64_t(p[13]);
    return o;
}

// The damages, one drawn per case (0: none).
void Damage(int nKind, std::mt19937& rng, std::vector<uint8_t>& v) {
    const Offsets o = OffsetsOf(v);
    std::uniform_int_distribution<uint64_t> any(0, ~0ull);
    auto at = [&](uint64_t qwFrom, uint64_t qwTo) { return qwFrom + any(rng) % (qwTo > qwFrom ? qwTo - qwFrom : 1); };
    // A live short entry of the root or of the first folders' clusters.
    auto entry = [&]() -> uint64_t {
        std::vector<uint64_t> live;
        for (uint64_t off = o.qwRoot; off + 32 <= v.size() && off < o.qwData + 8 * o.qwCluster; off += 32) {
            if (v[off] != 0 && v[off] != 0xE5 && v[off] != '.' && v[off + 11] != 0x0F && !(v[off + 11] & 0x08)) {
                live.push_back(off);
            }
        }
        return live.empty() ? o.qwRoot : live[any(rng) % live.size()];
    };
    switch (nKind) {
        case 1: {  // cluster 2's entry in the image's FAT (both copies): the restore never reads it
            const uint16_t w = static_cast<uint16_t>(LeGet16(v.data(), o.qwFat + 4) ^ 0x0101);
            LePut16(v.data(), o.qwFat + 4, w);
            LePut16(v.data(), o.qwFat + o.qwFatBytes + 4, w);
            break;
        }
        case 2:  // an entry's size
            LePut32(v.data(), entry() + 28, static_cast<uint32_t>(any(rng) % (4 << 20)));
            break;
        case 3:  // an entry's first cluster
            LePut16(v.data(), entry() + 26, static_cast<uint16_t>(any(rng) % 64));
            break;
        case 4:  // an entry's attributes
            v[entry() + 11] = static_cast<uint8_t>(any(rng));
            break;
        case 5:  // a byte of the directories
            v[at(o.qwRoot, std::min<uint64_t>(v.size(), o.qwData + 4 * o.qwCluster))] ^=
                static_cast<uint8_t>(1 + any(rng) % 255);
            break;
        case 6:  // the file cut short
            v.resize(std::max<uint64_t>(o.qwData, v.size() - 512 * (1 + any(rng) % 16)) / 512 * 512);
            break;
        case 7:  // a field of the boot record
            v[o.qwBoot + at(11, 24)] ^= static_cast<uint8_t>(1 + any(rng) % 255);
            break;
        case 8:  // a byte of file data: no check can see it
            if (v.size() > o.qwData) v[at(o.qwData, v.size())] ^= 0x5A;
            break;
        default:
            break;
    }
    // The header's sum stays right: the damage is in what it guards.
    unsigned sum = 0;
    v[511] = 0;
    for (int i = 0; i < 511; ++i) sum += v[i];
    v[511] = static_cast<uint8_t>(256 - sum % 256);
}

TEST_F(ImageTool, CheckRestoreVerifyAndFsckAgree) {
    std::mt19937 rng(20260504);
    int nRestored = 0, nRefused = 0;
    for (int nCase = 0; nCase < kCases; ++nCase) {
        const int nKind = nCase % 9;
        SCOPED_TRACE("case " + std::to_string(nCase) + ", damage " + std::to_string(nKind));
        const std::vector<TreeItem> tree = RandomTree(rng);
        CompactImageOptions options = Options(static_cast<uint8_t>(1u << (rng() % 5)));
        options.strLabel = nCase % 2 ? "UNIT" : "";
        ASSERT_GT(BuildCompactImage(m_dir.File("case.plx"), tree, options).qwFileBytes, 0u);
        std::vector<uint8_t> bytes = ReadFileBytes(m_dir.File("case.plx"));
        const bool fCluster2Used = LeGet16(bytes.data(), OffsetsOf(bytes).qwFat + 4) != 0;
        Damage(nKind, rng, bytes);
        WriteFileBytes(m_dir.File("case.plx"), bytes);
        const std::string strTarget = std::to_string(kDiskSectors) + ",heads=16,spt=63";
        const Json check = ToolJson({"check", "case.plx", "--target", strTarget}, -1);
        const std::string strDisk = m_dir.File("disk.img");
        const int nRestore = Restore("case.plx", strDisk, kDiskSectors, ",heads=16,spt=63");
        ASSERT_TRUE(nRestore == 0 || nRestore == 255) << m_lastRestore.strStdout;
        EXPECT_EQ(check["accepted"].get<bool>(), nRestore == 0) << check.dump() << m_lastRestore.strStdout;
        const ProcessResult verify = Tool({"verify", "case.plx", "disk.img"});
        if (nRestore != 0) {
            ++nRefused;
            EXPECT_EQ(verify.nExitCode, 1) << "a refused restore leaves a disk that holds no image";
            continue;
        }
        ++nRestored;
        EXPECT_EQ(verify.nExitCode, 0) << verify.strStderr;
        const std::vector<uint8_t> mbr = ReadFileRange(strDisk, 0, 512);
        const uint64_t qwStart = LeGet32(mbr.data(), 454), qwSectors = LeGet32(mbr.data(), 458);
        EXPECT_EQ(FsckProblems(FsckVolume(strDisk, qwStart * 512, qwSectors * 512)), "");
        const std::string strOut = m_dir.File("out-" + std::to_string(nCase));
        mkdir(strOut.c_str(), 0777);
        EXPECT_EQ(Tool({"extract", "case.plx", "/", "-C", strOut}).nExitCode, 0);
        std::vector<TreeItem> extracted;
        ReadHostTree(strOut, "", &extracted);
        EXPECT_EQ(DescribeTreeDifference(ReadVolumeTree(strDisk, qwStart * 512), SortedTree(extracted)), "");
        if (nKind == 1 && fCluster2Used) {
            EXPECT_FALSE(check["fat"]["agrees"].get<bool>()) << check.dump();
        }
    }
    // The seed gives both kinds of case.
    EXPECT_GT(nRestored, kCases / 4);
    EXPECT_GT(nRefused, kCases / 8);
}

}  // namespace
