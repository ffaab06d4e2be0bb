// The restore of compact images of every cluster size onto disks of 16 MiB
// to 4 GiB in three geometries, and onto sticks partitioned from sector
// 2048, judged against this test's own reading of the unit's layout rules
// (the geometry the device layer works out, the cluster-size table, the
// MBR entry and the boot record): where the rules lay the disk out, the
// built plxce lays it out byte for byte as they do; where they end (the
// cluster test, a table row without a cluster size) or would take another
// track size (a partition start of 2048), the disk plxce writes passes
// fsck.fat and mtools and standard error says what the unit would have
// done. CI runs a subset; PLXCE_RESTORE_MATRIX=full (tools/restore-matrix)
// runs every case.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "ondisk/le.h"
#include "tests/support/compact_image.h"
#include "tests/support/fat_tools.h"
#include "tests/support/plxce_run.h"
#include "tests/support/tempdir.h"

using namespace testsupport;

namespace {

constexpr uint64_t MiB = 1024 * 1024;

// ---------------------------------------------------------------------------
// The unit's rules, as this test reads them
// ---------------------------------------------------------------------------

struct TableRow {
    uint32_t dwLimit;
    uint8_t bSpc;
};
const TableRow kTable[] = {{8400, 0},     {32680, 2},     {262144, 4},     {524288, 8},
                           {1048576, 16}, {2097152, 32}, {4194304, 64}, {0xFFFFFFFF, 0}};

enum UnitOutcome {
    UNIT_LAYS_OUT,
    UNIT_IMAGE_TOO_LARGE,  // "***ERROR*** FATAL: Target disk is too small.\r\n"
    UNIT_TOO_SMALL,        // "***ERROR*** Target disk is too small.\n"
    UNIT_CLUSTER_TEST,     // "***ERROR*** Number of disk clusters is too big.\n"
    UNIT_NO_CLUSTER_SIZE,  // the row reached says 0: the unit divides by it
};

struct UnitLayout {
    UnitOutcome outcome;
    uint32_t dwSpt, dwHeads, dwCylinders;  // the geometry the device layer works out (cylinders as laid out)
    uint32_t dwT;                          // the disk's sectors in use
    uint8_t bSpc;
    uint32_t dwS, dwF, dwR, dwRsvd;
};

// The device layer's geometry: sectors per track from the MBR's first
// partition start when sector 0 carries 55 AA, else the driver's; the size
// cut to whole cylinders.
void UnitGeometry(uint64_t qwSectors, uint32_t dwHeads, uint32_t dwSpt, const std::vector<uint8_t>& sector0,
                  UnitLayout* pLayout) {
    pLayout->dwSpt = dwSpt;
    if (sector0[510] == 0x55 && sector0[511] == 0xAA) pLayout->dwSpt = LeGet32(sector0.data(), 454);
    pLayout->dwHeads = dwHeads;
    pLayout->dwCylinders = static_cast<uint32_t>(qwSectors / (uint64_t{pLayout->dwSpt} * dwHeads));
    pLayout->dwT = pLayout->dwCylinders * pLayout->dwSpt * dwHeads;
}

// Steps 12 to 23 of the unit's restore.
UnitLayout UnitRestore(uint64_t qwSectors, uint32_t dwHeads, uint32_t dwSpt, const std::vector<uint8_t>& sector0,
                       uint64_t qwImageSectors, uint8_t bImageSpc, uint16_t wRootEntries) {
    UnitLayout u{};
    UnitGeometry(qwSectors, dwHeads, dwSpt, sector0, &u);
    if (qwImageSectors > u.dwT) return u.outcome = UNIT_IMAGE_TOO_LARGE, u;
    int i = 0;
    while (kTable[i].dwLimit < u.dwT) ++i;
    if (i == 0) return u.outcome = UNIT_TOO_SMALL, u;
    if (i <= 6 && bImageSpc >= kTable[i].bSpc) {
        u.bSpc = kTable[i].bSpc;
    } else {
        int j = i;
        while (bImageSpc < kTable[j].bSpc) --j;
        u.bSpc = kTable[j].bSpc;
        u.dwT = kTable[j].dwLimit;
        u.dwCylinders = u.dwT / (u.dwSpt * u.dwHeads);
    }
    if (u.bSpc == 0) return u.outcome = UNIT_NO_CLUSTER_SIZE, u;
    u.dwS = u.dwT - u.dwSpt;
    if (u.dwS / u.bSpc > 0xFFF6) return u.outcome = UNIT_CLUSTER_TEST, u;
    u.dwF = (u.dwS / u.bSpc + 257) / 256;
    u.dwR = (wRootEntries + 16 - 1) / 16;
    const uint32_t dwX = u.dwR + 2 * u.dwF + 1;
    u.dwRsvd = (dwX + 7) / 8 * 8 - dwX + 1;
    u.outcome = UNIT_LAYS_OUT;
    return u;
}

// The MBR and boot record the unit writes: the image's, with these fields.
void UnitRecords(const UnitLayout& u, std::vector<uint8_t>* pMbr, std::vector<uint8_t>* pPbr) {
    std::vector<uint8_t>& m = *pMbr;
    const uint32_t dwLastCylinder = u.dwCylinders - 1;
    m[451] = static_cast<uint8_t>(u.dwHeads - 1);
    m[452] = static_cast<uint8_t>((u.dwSpt & 0x3F) | ((dwLastCylinder >> 2) & 0xC0));
    m[453] = static_cast<uint8_t>(dwLastCylinder & 0xFF);
    LePut32(m.data(), 454, u.dwSpt);
    LePut32(m.data(), 458, u.dwT - u.dwSpt);
    std::vector<uint8_t>& p = *pPbr;
    p[13] = u.bSpc;
    LePut16(p.data(), 14, static_cast<uint16_t>(u.dwRsvd));
    LePut16(p.data(), 19, static_cast<uint16_t>(u.dwS < 0x10000 ? u.dwS : 0));
    LePut16(p.data(), 22, static_cast<uint16_t>(u.dwF));
    LePut16(p.data(), 24, static_cast<uint16_t>(u.dwSpt));
    LePut16(p.data(), 26, static_cast<uint16_t>(u.dwHeads));
    LePut32(p.data(), 28, u.dwSpt & 0xFFFF);
    LePut32(p.data(), 32, u.dwS >= 0x10000 ? u.dwS : 0);
    LePut32(p.data(), 39, 0);  // the volume ID: the tick counter's
}

// ---------------------------------------------------------------------------
// The matrix
// ---------------------------------------------------------------------------

struct Geometry {
    uint32_t dwHeads, dwSpt;
};

struct Image {
    uint8_t bSpc;
    std::string strName;  // in the test's folder, where plxce runs
    std::string strPath;
    std::vector<uint8_t> mbr, pbr;
    uint64_t qwSectors;
    uint16_t wRootEntries;
};

const std::vector<TreeItem> kTree = {
    {"IMAGE.INI", false, "[Image]\r\nModDate=01/02/2003 04:05\r\n"},
    {"Windows/nk.bin", false, std::string(150000, 'k')},
    {"Windows/Fonts/A long font name.ttf", false, std::string(5000, 'f')},
    {"Program Files/Empty", true, ""},
    {"README.TXT", false, "a unit\n"},
};

bool FullMatrix() {
    const char* psz = getenv("PLXCE_RESTORE_MATRIX");
    return psz != nullptr && std::string(psz) == "full";
}

class RestoreMatrix : public PlxceTest {
  protected:
    Image MakeImage(uint8_t bSpc) {
        Image image;
        image.bSpc = bSpc;
        image.strName = "image-" + std::to_string(bSpc) + ".plx";
        image.strPath = m_dir.File(image.strName);
        CompactImageOptions options;
        options.bSectorsPerCluster = bSpc;
        options.dwVolumeSectors = 32768u * bSpc;  // FAT16 for every cluster size
        const CompactImageLayout layout = BuildCompactImage(image.strPath, kTree, options);
        EXPECT_GT(layout.qwFileBytes, 0u);
        image.qwSectors = layout.qwFileBytes / 512;
        image.mbr = ReadFileRange(image.strPath, layout.qwMbrOffset, 512);
        image.pbr = ReadFileRange(image.strPath, layout.qwPbrOffset, 512);
        image.wRootEntries = LeGet16(image.pbr.data(), 17);
        return image;
    }
    // One restore onto a fresh sparse disk, judged; counted by what the
    // unit would have done (UnitOutcome, or kOtherTrack).
    static constexpr int kOtherTrack = UNIT_NO_CLUSTER_SIZE + 1;
    void RestoreOnto(const Image& image, uint64_t qwBytes, const Geometry& g, bool fFrom2048) {
        const std::string strDisk = m_dir.File("disk.img");
        unlink(strDisk.c_str());
        MakeSparseFile(strDisk, qwBytes);
        if (fFrom2048) RunShell("printf 'start=2048, type=e\\n' | sfdisk -q --no-reread '" + strDisk + "' >/dev/null");
        const std::vector<uint8_t> sector0 = ReadFileRange(strDisk, 0, 512);
        const UnitLayout u =
            UnitRestore(qwBytes / 512, g.dwHeads, g.dwSpt, sector0, image.qwSectors, image.bSpc, image.wRootEntries);
        const std::string strDevice = strDisk + ",heads=" + std::to_string(g.dwHeads) + ",spt=" + std::to_string(g.dwSpt);
        ProcessResult r = Run({"-y", "-xb", "-nor", image.strName}, "", {{"PLXCE_DSK1", strDevice}});
        const bool fSameTrack = u.dwSpt == g.dwSpt;
        ++m_counts[fSameTrack ? u.outcome : kOtherTrack];
        if (fSameTrack && (u.outcome == UNIT_IMAGE_TOO_LARGE || u.outcome == UNIT_TOO_SMALL)) {
            EXPECT_EQ(r.nExitCode, 255);
            EXPECT_NE(r.strStdout.find(u.outcome == UNIT_TOO_SMALL ? "***ERROR*** Target disk is too small.\n"
                                                                   : "***ERROR*** FATAL: Target disk is too small.\r\n"),
                      std::string::npos)
                << r.strStdout;
            EXPECT_EQ(ReadFileRange(strDisk, 0, 512), sector0);
            return;
        }
        ASSERT_EQ(r.nExitCode, 0) << r.strStdout << r.strStderr;
        const std::vector<uint8_t> mbr = ReadFileRange(strDisk, 0, 512);
        const uint64_t qwStart = LeGet32(mbr.data(), 454), qwPartition = LeGet32(mbr.data(), 458);
        if (fSameTrack && u.outcome == UNIT_LAYS_OUT) {
            ExpectAsTheUnitLaysOut(strDisk, image, u);
        } else if (!fSameTrack) {
            EXPECT_NE(r.strStderr.find("plxce: DSK1: names sector 2048 as its first partition's start, which the unit "
                                       "would take for its sectors per track; plxce takes " +
                                       std::to_string(g.dwSpt)),
                      std::string::npos)
                << r.strStderr;
        } else {
            const char* pszLine = u.outcome == UNIT_CLUSTER_TEST
                                      ? "the unit would refuse this disk with \"***ERROR*** Number of disk clusters is "
                                        "too big.\""
                                      : "the unit's rule gives this disk of ";
            EXPECT_NE(r.strStderr.find(pszLine), std::string::npos) << r.strStderr;
        }
        // Whatever laid it out: the real tools pass the disk.
        FsckResult fsck = FsckVolume(strDisk, qwStart * 512, qwPartition * 512);
        EXPECT_EQ(FsckProblems(fsck), "") << fsck.strOutput;
        EXPECT_EQ(DescribeTreeDifference(SortedTree(kTree), ReadVolumeTree(strDisk, qwStart * 512)), "");
    }
    // The MBR, the boot record and the reserved sectors byte for byte as the
    // unit writes them, the FATs where it puts them.
    void ExpectAsTheUnitLaysOut(const std::string& strDisk, const Image& image, const UnitLayout& u) {
        std::vector<uint8_t> mbr = image.mbr, pbr = image.pbr;
        UnitRecords(u, &mbr, &pbr);
        EXPECT_EQ(ReadFileRange(strDisk, 0, 512), mbr);
        std::vector<uint8_t> written = ReadFileRange(strDisk, uint64_t{u.dwSpt} * 512, 512);
        LePut32(written.data(), 39, 0);
        EXPECT_EQ(written, pbr);
        EXPECT_EQ(ReadFileRange(strDisk, (uint64_t{u.dwSpt} + 1) * 512, (u.dwRsvd - 1) * 512),
                  std::vector<uint8_t>((u.dwRsvd - 1) * 512, 0));
        const uint64_t qwFat1 = (uint64_t{u.dwSpt} + u.dwRsvd) * 512, cbFat = uint64_t{u.dwF} * 512;
        const std::vector<uint8_t> fat1 = ReadFileRange(strDisk, qwFat1, cbFat);
        EXPECT_EQ(std::vector<uint8_t>(fat1.begin(), fat1.begin() + 4), (std::vector<uint8_t>{0xF8, 0xFF, 0xFF, 0xFF}));
        EXPECT_EQ(ReadFileRange(strDisk, qwFat1 + cbFat, cbFat), fat1);
    }
    std::map<int, int> m_counts;
};

TEST_F(RestoreMatrix, AsTheUnitsRulesLayItOutOrSoundWithItsLine) {
    const bool fFull = FullMatrix();
    const std::vector<uint64_t> sizes =
        fFull ? std::vector<uint64_t>{16 * MiB,  24 * MiB,  32 * MiB,   64 * MiB,   100 * MiB,  128 * MiB,
                                      256 * MiB, 512 * MiB, 1024 * MiB, 2048 * MiB, 3000 * MiB, 4096 * MiB}
              : std::vector<uint64_t>{16 * MiB, 128 * MiB, 512 * MiB, 2048 * MiB, 4096 * MiB};
    const std::vector<uint8_t> clusters =
        fFull ? std::vector<uint8_t>{1, 2, 4, 8, 16, 32, 64} : std::vector<uint8_t>{1, 4, 64};
    const Geometry geometries[] = {{4, 32}, {16, 63}, {255, 63}};
    std::vector<Image> images;
    for (uint8_t bSpc : clusters) images.push_back(MakeImage(bSpc));
    for (const Image& image : images) {
        for (uint64_t qwBytes : sizes) {
            for (const Geometry& g : geometries) {
                SCOPED_TRACE(std::to_string(qwBytes / MiB) + " MiB, " + std::to_string(g.dwHeads) + " x " +
                             std::to_string(g.dwSpt) + ", image of " + std::to_string(image.bSpc) +
                             "-sector clusters");
                RestoreOnto(image, qwBytes, g, false);
            }
            // A stick partitioned from 2048, with the geometry a disk file gets.
            if (fFull || image.bSpc == 4) {
                SCOPED_TRACE(std::to_string(qwBytes / MiB) + " MiB from 2048, image of " +
                             std::to_string(image.bSpc) + "-sector clusters");
                RestoreOnto(image, qwBytes, Geometry{16, 63}, true);
            }
        }
    }
    // Each way the unit's rules go is met.
    for (int outcome : {int{UNIT_LAYS_OUT}, int{UNIT_CLUSTER_TEST}, int{UNIT_NO_CLUSTER_SIZE}, kOtherTrack}) {
        EXPECT_GT(m_counts[outcome], 0) << "no case of outcome " << outcome;
    }
    printf("restores: %d as the unit lays them out, %d where it ends at its cluster test, %d where its table has no "
           "cluster size, %d from sector 2048\n",
           m_counts[UNIT_LAYS_OUT], m_counts[UNIT_CLUSTER_TEST], m_counts[UNIT_NO_CLUSTER_SIZE], m_counts[kOtherTrack]);
}

}  // namespace
