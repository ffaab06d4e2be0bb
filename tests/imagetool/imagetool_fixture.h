// What the plxce-image tests share: running plxce-image and plxce in the
// test's folder, restoring onto fresh disks, reading host folders back as
// trees, and a captured unit disk.
#pragma once

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/support/capture_fixture.h"
#include "tests/support/compact_image.h"
#include "tests/support/fat_tools.h"
#include "tests/support/plxce_run.h"
#include "tests/support/tempdir.h"

namespace testsupport {

using Json = nlohmann::json;

class ImageTool : public PlxceTest {
  protected:
    ProcessResult Tool(const std::vector<std::string>& args) {
        ProcessOptions options;
        options.strWorkDir = m_dir.Path();
        options.env["TZ"] = "UTC";
        return RunPlxceImage(args, options);
    }
    // Runs a subcommand with --json; the document must parse, and the exit
    // code be nExpectedExit (any, when negative).
    Json ToolJson(std::vector<std::string> args, int nExpectedExit = 0) {
        args.push_back("--json");
        ProcessResult r = Tool(args);
        if (nExpectedExit >= 0) {
            EXPECT_EQ(r.nExitCode, nExpectedExit) << r.strStderr << r.strStdout;
        }
        Json j = Json::parse(r.strStdout, nullptr, false);
        EXPECT_FALSE(j.is_discarded()) << r.strStdout;
        return j;
    }
    // Restores the image onto a fresh sparse disk of qwSectors sectors with
    // the host options given; the exit code.
    int Restore(const std::string& strImage, const std::string& strDisk, uint64_t qwSectors,
                const std::string& strOptions = "") {
        unlink(strDisk.c_str());
        MakeSparseFile(strDisk, qwSectors * 512);
        m_lastRestore = Run({"-y", "-xb", "-nor", strImage}, "", {{"PLXCE_DSK1", strDisk + strOptions}});
        return m_lastRestore.nExitCode;
    }
    ProcessResult m_lastRestore;
    CompactImageOptions Options(uint8_t bSpc) {
        CompactImageOptions o;
        o.bSectorsPerCluster = bSpc;
        o.dwVolumeSectors = 32768u * bSpc;
        return o;
    }
};

// Reads a host folder as a tree (paths relative to it, '/'-separated).
inline void ReadHostTree(const std::string& strRoot, const std::string& strRel, std::vector<TreeItem>* pTree) {
    DIR* pDir = opendir((strRoot + "/" + strRel).c_str());
    ASSERT_NE(pDir, nullptr);
    while (dirent* pEntry = readdir(pDir)) {
        const std::string strName = pEntry->d_name;
        if (strName == "." || strName == "..") continue;
        const std::string strPath = strRel.empty() ? strName : strRel + "/" + strName;
        struct stat st;
        ASSERT_EQ(stat((strRoot + "/" + strPath).c_str(), &st), 0);
        if (S_ISDIR(st.st_mode)) {
            pTree->push_back({strPath, true, ""});
            ReadHostTree(strRoot, strPath, pTree);
        } else {
            const std::vector<uint8_t> bytes = ReadFileBytes(strRoot + "/" + strPath);
            pTree->push_back({strPath, false, std::string(bytes.begin(), bytes.end())});
        }
    }
    closedir(pDir);
}

class ImageToolCaptures : public ImageTool {
  protected:
    void SetUp() override {
        m_unit = MakeCaptureSource(m_dir.File("unit.img"), 4, 70);
        m_expected = CapturedTree(ReadVolumeTree(m_unit.strPath, m_unit.Offset()));
        ASSERT_EQ(Run({"-imgcopy", "-nor", "compact.plx"}, "", UnitEnv(m_unit.Device())).nExitCode, 0);
        ASSERT_EQ(Run({"-flatcopy", "-nor", "flat.plx"}, "", UnitEnv(m_unit.Device())).nExitCode, 0);
    }
    UnitDisk m_unit;
    std::vector<TreeItem> m_expected;
};

}  // namespace testsupport
