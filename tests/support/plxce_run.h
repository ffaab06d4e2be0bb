// Running plxce in a test's own folder with file-backed devices.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "tests/support/process.h"
#include "tests/support/tempdir.h"

namespace testsupport {

class PlxceTest : public ::testing::Test {
  protected:
    // Runs plxce in the test's folder without sleeps; env adds PLXCE_DSKn and
    // the like.
    ProcessResult Run(const std::vector<std::string>& args, const std::string& strStdin = "",
                      const std::map<std::string, std::string>& env = {}) {
        return RunPlxce(args, Options(strStdin, env));
    }
    // The options Run runs plxce with, for a test that adds to them.
    ProcessOptions Options(const std::string& strStdin = "", const std::map<std::string, std::string>& env = {}) {
        ProcessOptions options;
        options.env = env;
        options.env["PLXCE_NO_SLEEP"] = "1";
        options.strStdin = strStdin;
        options.strWorkDir = m_dir.Path();
        for (int n = 0; n <= 10; ++n) {
            std::string strName = "PLXCE_DSK" + std::to_string(n);
            if (!options.env.count(strName)) options.unsetEnv.push_back(strName);
        }
        options.unsetEnv.push_back("PLXCE_DEBUG");
        // No window system unless the test names a display (a private Xvfb).
        if (!options.env.count("DISPLAY")) options.unsetEnv.push_back("DISPLAY");
        // The unit's BIOS window only when the test names one: never the
        // machine's own firmware through /dev/mem.
        if (!options.env.count("PLXCE_BIOS")) options.env["PLXCE_BIOS"] = m_dir.File("no-bios-window");
        return options;
    }
    TempDir m_dir;
};

// True when plxce-image check and plxce's restore (onto a fresh disk of
// qwDiskBytes, big enough for the image finished) both refuse the image
// strImage, each judging the file alone: it is copied into strScratchDir
// first, without the sum that may lie beside it.
inline bool RefusedByCheckAndRestore(const std::vector<uint8_t>& image, uint64_t qwDiskBytes,
                                     const std::string& strScratchDir) {
    const std::string strImage = strScratchDir + "/judged.plx", strDisk = strScratchDir + "/judged-disk.img";
    WriteFileBytes(strImage, image);
    unlink((strImage + ".sha256").c_str());
    ProcessOptions options;
    options.strWorkDir = strScratchDir;
    const bool fChecked = RunPlxceImage({"check", strImage, "-q"}, options).nExitCode == 0;
    unlink(strDisk.c_str());
    MakeSparseFile(strDisk, qwDiskBytes);
    options.env = {{"PLXCE_DSK1", strDisk + ",heads=16"}, {"PLXCE_NO_SLEEP", "1"},
                   {"PLXCE_BIOS", strScratchDir + "/no-bios-window"}};
    options.unsetEnv = {"PLXCE_DEBUG", "DISPLAY"};
    const bool fRestored = RunPlxce({"-y", "-xb", "-nor", strImage}, options).nExitCode == 0;
    return !fChecked && !fRestored;
}

// Standard error without the lines the port adds to describe a run's two
// ends (the image and the disk it is about to use) and what a restore laid
// out: for tests about other lines, which must stand alone.
inline std::string WithoutRunDescription(const std::string& strStderr) {
    static const char* const rgPrefixes[] = {
        "restore from ",    "restore onto ",     "flat write from ",     "flat write onto ",
        "flat capture of ", "flat capture into ", "compact capture of ", "compact capture into ",
    };
    std::string strKept;
    size_t pos = 0;
    while (pos < strStderr.size()) {
        size_t end = strStderr.find('\n', pos);
        end = end == std::string::npos ? strStderr.size() : end + 1;
        const std::string line = strStderr.substr(pos, end - pos);
        pos = end;
        bool fDescription = false;
        for (const char* pszPrefix : rgPrefixes) fDescription |= line.rfind(std::string("plxce: ") + pszPrefix, 0) == 0;
        // "plxce: DSKn: partition of ..."
        const size_t colon = line.find(": partition of ");
        fDescription |= line.rfind("plxce: DSK", 0) == 0 && colon != std::string::npos && colon < 16;
        if (!fDescription) strKept += line;
    }
    return strKept;
}

// The number of lines of a text (its newline characters).
inline size_t LineCount(const std::string& strText) {
    return static_cast<size_t>(std::count(strText.begin(), strText.end(), '\n'));
}

// A valid 512-byte flat-image header for dwSectors sectors of 512 bytes
// from a disk of 977 cylinders, 4 heads, 32 sectors, with the type byte bType.
inline std::vector<uint8_t> FlatHeader(uint32_t dwSectors, uint8_t bType = 2) {
    std::vector<uint8_t> h(512, 0);
    h[1] = 0x02;  // headerSize 512
    memcpy(&h[2], "!QV_DRN_STAR", 12);
    h[15] = 0x02;  // sectorSize 512
    h[16] = 32;
    h[18] = 4;
    h[20] = 977 & 0xFF;
    h[21] = 977 >> 8;
    for (int i = 0; i < 4; ++i) h[32 + i] = static_cast<uint8_t>(dwSectors >> (8 * i));
    h[40] = 2;
    memcpy(&h[171], "K21Q3,K21Q0", 11);
    h[510] = bType;
    unsigned sum = 0;
    for (int i = 0; i < 511; ++i) sum += h[i];
    h[511] = static_cast<uint8_t>(256 - sum % 256);
    return h;
}

// A flat image with a header and dwSectors sectors whose bytes change from
// sector to sector: byte i of the file is i * nStep / 512 (mod 256).
inline std::vector<uint8_t> PatternedFlatImage(uint32_t dwSectors, unsigned nStep) {
    std::vector<uint8_t> image = FlatHeader(dwSectors);
    image.resize(512 + static_cast<size_t>(dwSectors) * 512);
    for (size_t i = 512; i < image.size(); ++i) image[i] = static_cast<uint8_t>(i * nStep / 512);
    return image;
}

// Every value of the console progress line "\r%d%% completed." in order.
inline std::vector<int> ConsoleProgress(const std::string& strOut) {
    std::vector<int> values;
    const std::string strMark = "% completed.";
    size_t pos = 0;
    while ((pos = strOut.find('\r', pos)) != std::string::npos) {
        ++pos;
        size_t end = pos;
        while (end < strOut.size() && isdigit(static_cast<unsigned char>(strOut[end]))) ++end;
        if (end > pos && strOut.compare(end, strMark.size(), strMark) == 0)
            values.push_back(std::stoi(strOut.substr(pos, end - pos)));
    }
    return values;
}

}  // namespace testsupport
