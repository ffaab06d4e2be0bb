// The fixture of the restore tests: sparse file-backed targets, the restore
// run in-process with its standard output captured, and the judges (fsck.fat
// and mtools) of what it wrote.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ondisk/le.h"
#include "port_linux/test_controls.h"
#include "report/options.h"
#include "restore/restore.h"
#include "tests/support/compact_image.h"
#include "tests/support/fat_tools.h"
#include "tests/support/tempdir.h"
#include "workstation/text.h"

namespace testsupport {

class Restore : public ::testing::Test {
  protected:
    void SetUp() override {
        setenv("PLXCE_NO_SLEEP", "1", 1);
        unsetenv("PLXCE_BIOS");
        dwOptions = OPT_SKIP_PLATFORM_CHECK;
        port_linux::ResetDeviceState();
    }
    void TearDown() override {
        unsetenv("PLXCE_DSK1");
        unsetenv("PLXCE_BIOS");
        dwOptions = 0;
        port_linux::ResetDeviceState();
    }
    // A sparse target of whole cylinders of the given geometry.
    std::string Target(uint64_t qwSectors, int nHeads, int nSpt, const std::string& strExtra = "") {
        std::string strPath = m_dir.File("target.img");
        unlink(strPath.c_str());
        MakeSparseFile(strPath, qwSectors * 512);
        setenv("PLXCE_DSK1",
               (strPath + ",heads=" + std::to_string(nHeads) + ",spt=" + std::to_string(nSpt) + strExtra).c_str(), 1);
        port_linux::ResetDeviceState();
        return strPath;
    }
    int RunRestore(const std::string& strImage, std::string* pStrOut = nullptr, const char16_t* pszMbr = nullptr,
                   const char16_t* pszPbr = nullptr) {
        std::u16string path = ws::Utf8ToUtf16(strImage);
        ::testing::internal::CaptureStdout();
        int nResult = RestoreCompactImage(nullptr, path.c_str(), 1, pszMbr, pszPbr);
        fflush(stdout);
        std::string strOut = ::testing::internal::GetCapturedStdout();
        if (pStrOut) *pStrOut = strOut;
        return nResult;
    }
    // Judges a restored target with the real tools: fsck.fat finds nothing
    // (folder sizes included), mtools lists the tree with every file's bytes,
    // both FAT copies are equal.
    // strFsckProblems: what fsck.fat must say of the volume (FsckProblems'
    // form); empty for a clean one.
    void Judge(const std::string& strTarget, const std::vector<TreeItem>& tree,
               const std::string& strFsckProblems = "") {
        std::vector<uint8_t> mbr = ReadFileRange(strTarget, 0, 512);
        ASSERT_EQ(mbr[510], 0x55);
        ASSERT_EQ(mbr[511], 0xAA);
        const uint64_t qwStart = LeGet32(mbr.data(), 454), qwSectors = LeGet32(mbr.data(), 458);
        FsckResult fsck = FsckVolume(strTarget, qwStart * 512, qwSectors * 512);
        EXPECT_EQ(FsckProblems(fsck), strFsckProblems) << fsck.strOutput;
        EXPECT_EQ(DescribeTreeDifference(SortedTree(tree), ReadVolumeTree(strTarget, qwStart * 512)), "");
        std::vector<uint8_t> pbr = ReadFileRange(strTarget, qwStart * 512, 512);
        const uint64_t qwFat1 = qwStart + LeGet16(pbr.data(), 14), qwFatSectors = LeGet16(pbr.data(), 22);
        EXPECT_EQ(ReadFileRange(strTarget, qwFat1 * 512, qwFatSectors * 512),
                  ReadFileRange(strTarget, (qwFat1 + qwFatSectors) * 512, qwFatSectors * 512));
    }
    CompactImageOptions Options(uint8_t bSpc) {
        CompactImageOptions o;
        o.bSectorsPerCluster = bSpc;
        // Volumes of 32,768 clusters: FAT16 for every cluster size.
        o.dwVolumeSectors = 32768u * bSpc;
        return o;
    }
    TempDir m_dir;
};

// A target's contents that a refused restore must leave as they are: each
// sector starts with its own number.
inline std::vector<uint8_t> SectorPattern(uint64_t qwSectors) {
    std::vector<uint8_t> pattern(qwSectors * 512);
    for (size_t i = 0; i < pattern.size(); i += 512) pattern[i] = static_cast<uint8_t>(i / 512 + 1);
    return pattern;
}

// Finds the 32-byte entry with an 8.3 name in the image's root directory or
// data area; returns its file offset.
inline uint64_t FindEntry(const std::vector<uint8_t>& image, const CompactImageLayout& layout, const char* psz83) {
    for (uint64_t off = layout.qwRootOffset; off + 32 <= image.size(); off += 32) {
        if (memcmp(&image[off], psz83, 11) == 0) return off;
    }
    ADD_FAILURE() << "no entry " << psz83;
    return 0;
}

}  // namespace testsupport
