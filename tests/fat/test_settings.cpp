// The PLXBIOS setting of IMAGE.INI, read from the raw disk through the FAT
// engine, with IMAGE.INI variants put on real volumes by mcopy.
#include "settings/disk_settings.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "port_linux/test_controls.h"
#include "tests/support/fat_tools.h"
#include "tests/support/tempdir.h"

using namespace testsupport;

namespace {

// Each SettingsCase becomes a disk image: its tree goes onto a FAT volume, PLXCE_DSK1 is pointed
// at that image, and ReadBiosListSetting(1) has to find the value on it. A case passes when the
// result matches and the image is byte for byte what it was before. The last test leaves the disk
// out and drives NextIniLine and NextIniField on strings in memory. Each change of PLXCE_DSK1 is
// followed by ResetDeviceState, in the test and in the teardown alike.
struct SettingsCase {
    const char* pszName;
    std::vector<TreeItem> tree;
    // An empty string is not the same as nullopt: "PLXBIOS=" must give a buffer holding "", a file
    // without the key must give a null pointer.
    std::optional<std::string> expected;  // nullopt: no value
    // One case sets 1: with 512-byte clusters its key starts at byte 3002, in the sixth cluster,
    // so the reader has to follow the cluster chain.
    uint8_t bSectorsPerCluster = 4;
};

std::vector<TreeItem> Ini(const std::string& strText) { return {{"IMAGE.INI", false, strText}}; }

class Settings : public ::testing::TestWithParam<SettingsCase> {
  protected:
    // Runs even when an ASSERT leaves the body early, so no later test in this process inherits
    // the variable.
    void TearDown() override {
        unsetenv("PLXCE_DSK1");
        port_linux::ResetDeviceState();
    }
};

TEST_P(Settings, ReadsThePlxbiosValue) {
    const SettingsCase& c = GetParam();
    TempDir dir;
    UnitDiskRecipe disk;
    // The disk grows with the cluster size, 32063 sectors for 4 and 8063 for 1, which keeps the
    // volume near 8000 clusters, within FAT16's range of 4085 to 65524.
    disk.qwTotalSectors = 63 + 8000u * c.bSectorsPerCluster;
    disk.bSectorsPerCluster = c.bSectorsPerCluster;
    disk.tree = c.tree;
    const std::string strDisk = dir.File("disk.img");
    ASSERT_TRUE(MakeUnitDisk(strDisk, disk));
    const std::vector<uint8_t> before = ReadFileBytes(strDisk);
    setenv("PLXCE_DSK1", strDisk.c_str(), 1);
    port_linux::ResetDeviceState();

    char* pszResult = ReadBiosListSetting(1);
    if (c.expected) {
        // This has to be an ASSERT, as building a std::string from a null pointer below is
        // undefined.
        ASSERT_NE(pszResult, nullptr);
        EXPECT_EQ(std::string(pszResult), *c.expected);
        // The buffer is zero-filled behind the value.
        for (size_t i = strlen(pszResult); i < BIOS_LIST_RESULT_BYTES; ++i) ASSERT_EQ(pszResult[i], 0);
    } else {
        // The message is streamed only on failure, when the pointer is not null.
        EXPECT_EQ(pszResult, nullptr) << pszResult;
    }
    // The caller owns the result; free accepts the null of the cases without a value.
    free(pszResult);
    EXPECT_EQ(ReadFileBytes(strDisk), before) << "the reader only reads";
    // Counting requests also catches a write that puts the same bytes back, which the comparison
    // above cannot see.
    EXPECT_EQ(port_linux::DeviceWriteRequests(1), 0u);
}

// The letters repeat every 26, so the 64 that are kept end in L (63 % 26 = 11) and a cut one
// character off would show.
std::string SeventyChars() {
    std::string str;
    for (int i = 0; i < 70; ++i) str.push_back(static_cast<char>('A' + i % 26));
    return str;
}

// The names become test names, so they must be unique and free of blanks and punctuation.
// EmptyValue and KeyWithoutEquals belong together: a key with "=" ends the search even when
// nothing follows it, a key without one is passed over.
INSTANTIATE_TEST_SUITE_P(
    Cases, Settings,
    ::testing::Values(
        SettingsCase{"AfterModDate", Ini("[Image]\r\nModDate=01/02/2003 04:05\r\nPLXBIOS=K21Q3,K21Q0\r\n"),
                     "K21Q3,K21Q0"},
        SettingsCase{"BlanksAreDropped", Ini("PLXBIOS = K21Q3, K21Q0\r\n"), "K21Q3,K21Q0"},
        SettingsCase{"EmptyValue", Ini("PLXBIOS=\r\nPLXBIOS=K21Q1\r\n"), ""},
        SettingsCase{"KeyWithoutEquals", Ini("PLXBIOS\r\nPLXBIOS=K21Q9\r\n"), "K21Q9"},
        SettingsCase{"FirstOfTwo", Ini("PLXBIOS=ONE\r\nPLXBIOS=TWO\r\n"), "ONE"},
        SettingsCase{"KeyInAnyCase", Ini("plxBios=k21q3\n"), "k21q3"},
        SettingsCase{"ValueCutAt64", Ini("PLXBIOS=" + SeventyChars() + "\r\n"), SeventyChars().substr(0, 64)},
        SettingsCase{"LineFeedsOnly", Ini("a=b\nPLXBIOS=LF\nc=d\n"), "LF"},
        SettingsCase{"LastLineWithoutLineEnd", Ini("a=b\r\nPLXBIOS=LAST"), "LAST"},
        SettingsCase{"LongLineBeforeTheKey", Ini(std::string(2000, 'x') + "\r\nPLXBIOS=AFTER\r\n"), "AFTER"},
        SettingsCase{"LongLineWithTheKey", Ini("PLXBIOS=" + std::string(2000, 'v') + "\r\n"), std::string(64, 'v')},
        SettingsCase{"KeyBeyondTheFirstCluster", Ini(std::string(3000, '#') + "\r\nPLXBIOS=SECOND\r\n"), "SECOND", 1},
        SettingsCase{"EmptyFile", Ini(""), std::nullopt},
        SettingsCase{"NoKey", Ini("[Image]\r\nModDate=01/02/2003 04:05\r\n"), std::nullopt},
        SettingsCase{"NoFile", {{"OTHER.INI", false, "PLXBIOS=K21Q3\r\n"}}, std::nullopt},
        SettingsCase{"OnlyInAFolder", {{"Sub/IMAGE.INI", false, "PLXBIOS=K21Q3\r\n"}}, std::nullopt},
        SettingsCase{"AFolderNamedLikeIt", {{"IMAGE.INI/x.txt", false, "PLXBIOS=K21Q3\r\n"}}, std::nullopt},
        SettingsCase{"MixedCaseName", {{"Image.Ini", false, "PLXBIOS=MIXED\r\n"}}, "MIXED"},
        SettingsCase{"OverOneMebibyte", Ini(std::string(1100000, ' ') + "PLXBIOS=BIG\r\n"), std::nullopt}),
    [](const ::testing::TestParamInfo<SettingsCase>& info) { return std::string(info.param.pszName); });

TEST(IniText, LinesAndFieldsStayInTheirBuffers) {
    // A line longer than the buffer keeps its first 511 characters.
    std::string strText = std::string(600, 'a') + "\r\nb";
    char szLine[INI_LINE_BYTES];
    const char* p = NextIniLine(sizeof(szLine), strText.c_str(), szLine);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(std::string(szLine), std::string(511, 'a'));
    // The other 89 characters of the long line are skipped, not handed out as a line of their own,
    // and "b" arrives although no line end follows it.
    p = NextIniLine(sizeof(szLine), p, szLine);
    EXPECT_STREQ(szLine, "b");
    EXPECT_EQ(NextIniLine(sizeof(szLine), p, szLine), nullptr);

    // A field stops at its delimiter, at its size or at the end of the text.
    char szField[INI_FIELD_BYTES];
    const char* pKey = "KEY=VALUE";
    const char* pAfter = NextIniField(pKey, szField, sizeof(szField), "=");
    EXPECT_STREQ(szField, "KEY");
    // The result points behind the delimiter: three letters and the "=" make 4.
    EXPECT_EQ(pAfter, pKey + 4);
    // Null says that no delimiter was found, not that the field is empty: szField still receives
    // VALUE.
    EXPECT_EQ(NextIniField(pAfter, szField, sizeof(szField), "\r\n"), nullptr);
    EXPECT_STREQ(szField, "VALUE");
    const std::string strLong(64, 'k');
    const std::string strLongKey = strLong + "=v";
    pAfter = NextIniField(strLongKey.c_str(), szField, sizeof(szField), "=");
    EXPECT_EQ(std::string(szField), strLong);
    EXPECT_EQ(pAfter, strLongKey.c_str() + 65);
    // 64 characters fill the field; the end of the text right after them
    // gives none and no read past it.
    EXPECT_EQ(NextIniField(strLong.c_str(), szField, sizeof(szField), "="), nullptr);
}

}  // namespace
