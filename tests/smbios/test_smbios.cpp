// SMBIOS reading and the BIOS compatibility check, on synthetic BIOS windows
// handed to the host platform through PLXCE_BIOS, and on the window of a real
// SeaBIOS run in QEMU.
#include "smbios/smbios.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "image/image_header.h"
#include "ondisk/le.h"
#include "report/options.h"
#include "tests/support/process.h"
#include "tests/support/smbios_window.h"
#include "tests/support/tempdir.h"

namespace {

// Offsets into the window and physical addresses differ by kPhys: table offset 0x5A30 is stored in
// an entry point as 0xF5A30.
constexpr size_t kWindow = BIOS_WINDOW_BYTES;
constexpr uint32_t kPhys = BIOS_WINDOW_PHYS;

// A 64 KiB BIOS window under construction.
using Window = testsupport::SmbiosWindow;

// A usual table: system, BIOS information and end-of-table structures, with
// the entry point at 0x5A10 and the table at 0xF5A30.
constexpr size_t kEntry = 0x5A10;
// Leaves 0x20 bytes after kEntry for the entry point, so the two do not overlap.
constexpr size_t kTable = 0x5A30;

// bVersion is the string number that the BIOS information structure gives for its version. Number
// 2 selects strVersion, 0 means no string, and 4 points past the three strings written here. The
// entry point's count of 3 has to match the structures that follow.
Window UsualWindow(const std::string& strVersion, uint8_t bVersion = 2) {
    Window w;
    w.EntryPoint(kEntry, kPhys + kTable, 3);
    // Structure returns the offset just past what it wrote, and the next structure must start
    // there. Here that is 0x1B formatted bytes plus 5 + 12 bytes of strings and a closing NUL,
    // 0x2D in all, so the BIOS information lands at 0x5A5D and can only be reached by walking over
    // this one.
    size_t off = w.Structure(kTable, 1, 0x1B, {"QEMU", "Standard PC"}, {0x00, 0x01, 0x01, 0x02});
    off = w.BiosInfo(off, bVersion, {"SeaBIOS", strVersion, "04/01/2014"});
    w.Structure(off, 127, 4, {});
    return w;
}

// The code under test keeps its state in process globals and takes its window from the
// environment, so both are reset around each test. Within a test szSystemBIOS survives from call
// to call, and tests that need a fresh word clear it themselves.
class Smbios : public ::testing::Test {
  protected:
    void SetUp() override {
        dwOptions = 0;
        memset(szSystemBIOS, 0, sizeof(szSystemBIOS));
    }
    void TearDown() override {
        unsetenv("PLXCE_BIOS");
        dwOptions = 0;
    }

    // Makes w the BIOS window that the next mapping reads.
    void Use(const Window& w) { UseFile(w.b); }
    // Each call writes a new file, window0.bin, window1.bin and so on, so an earlier window's file
    // is never overwritten. The last argument of setenv replaces the value left by an earlier
    // call.
    void UseFile(const std::vector<uint8_t>& bytes) {
        std::string strPath = m_temp.File("window" + std::to_string(m_nFiles++) + ".bin");
        testsupport::WriteFileBytes(strPath, bytes);
        setenv("PLXCE_BIOS", strPath.c_str(), 1);
    }

    // The BIOS version, or "<none>" when GetBiosVersion fails; *pdwNeeded
    // gets the length it reports.
    std::string Version(DWORD dwCapacity = SYSTEM_BIOS_CHARS, DWORD* pdwNeeded = nullptr) {
        // The '#' fill makes a write visible. The spare byte keeps the buffer non-empty even for a
        // capacity of 0.
        std::vector<char> buffer(dwCapacity + 1, '#');
        // The length goes in as the capacity and comes back as the length needed, on failure as
        // well as on success.
        DWORD dwLength = dwCapacity;
        bool fOk = GetBiosVersion(buffer.data(), &dwLength);
        if (pdwNeeded) *pdwNeeded = dwLength;
        if (!fOk) {
            EXPECT_EQ(buffer[0], '#') << "nothing is copied on failure";
            return "<none>";
        }
        // The text must be shorter than the capacity because the NUL counts: K21Q7 needs a
        // capacity of 6.
        EXPECT_LT(strlen(buffer.data()), dwCapacity);
        return buffer.data();
    }

    // Runs the check on a copy of a targetBIOS field holding strList.
    bool Check(const std::string& strList, std::string* pstrListAfter = nullptr) {
        char szField[TARGET_BIOS_BYTES + 1] = {};  // the restore's copy: the field and a NUL
        // At most TARGET_BIOS_BYTES are copied, so the final NUL of the zeroed array stays in
        // place and a short list is padded with zeros.
        memcpy(szField, strList.data(), std::min(strList.size(), sizeof(szField) - 1));
        bool fResult = CheckBiosCompatibility(nullptr, szField);
        // The check edits the field in place, upper-casing it or filling in a default, so callers
        // can ask for the list as it stands afterwards.
        if (pstrListAfter) *pstrListAfter = szField;
        return fResult;
    }

    testsupport::TempDir m_temp;
    // Numbers the window files within one test.
    int m_nFiles = 0;
};

// --- The entry-point scan --------------------------------------------------

TEST_F(Smbios, EntryPointScan) {
    enum Expect { FOUND_FIRST, FOUND_SECOND };
    struct Case {
        const char* pszWhat;
        // A plain function pointer is enough because the lambdas capture nothing.
        void (*pfnBuild)(Window&);  // places the first candidate at 0x100
        Expect expect;
    } cases[] = {
        {"valid entry point", [](Window& w) { w.EntryPoint(0x100, kPhys + 0x1000, 7); }, FOUND_FIRST},
        {"bad checksum, later candidate used",
         [](Window& w) {
             w.EntryPoint(0x100, kPhys + 0x1000, 7);
             // One more in the byte at offset 4 makes the sum over the entry point 1 instead of 0.
             w.b[0x104]++;
         },
         FOUND_SECOND},
        {"bad intermediate checksum with a good total",
         [](Window& w) {
             w.EntryPoint(0x100, kPhys + 0x1000, 7);
             // The two changes cancel in the total. Offset 0x15 lies in the 15 bytes summed from
             // 0x110, and offset 4 does not, so only the intermediate sum is wrong and only that
             // test can reject the candidate.
             w.b[0x115]++;
             w.b[0x104]--;
         },
         FOUND_SECOND},
        {"length byte 0: both sums empty", [](Window& w) { w.EntryPoint(0x100, kPhys + 0x1000, 7, 0); }, FOUND_FIRST},
        {"length byte 16: the intermediate area is not summed",
         [](Window& w) {
             w.EntryPoint(0x100, kPhys + 0x1000, 7, 16);
             // Guards the premise: if these 15 bytes summed to 0, the case would pass even with
             // the intermediate area summed. A failure here leaves the lambda only, and the loop
             // body still runs.
             ASSERT_NE(w.Sum(0x110, 15), 0);
         },
         FOUND_FIRST},
        {"table below the window", [](Window& w) { w.EntryPoint(0x100, kPhys - 0x10, 7); }, FOUND_SECOND},
        {"table just past the window", [](Window& w) { w.EntryPoint(0x100, kPhys + kWindow, 7); }, FOUND_SECOND},
        {"table at the last byte of the window", [](Window& w) { w.EntryPoint(0x100, kPhys + kWindow - 1, 7); },
         FOUND_FIRST},
        {"anchor off the 16-byte grid", [](Window& w) { w.EntryPoint(0x108, kPhys + 0x1000, 7); }, FOUND_SECOND},
    };
    // Each window holds two candidates with different counts, 7 and 9, so the count that comes
    // back tells which one the scan accepted.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pszWhat);
        Window w;
        c.pfnBuild(w);
        // The second candidate, 0x100 bytes on, points at a table at 0xF2000.
        w.EntryPoint(0x200, kPhys + 0x2000, 9);
        // Marks the first byte of the second table, so the returned pointer can be checked as well
        // as the count.
        w.b[0x2000] = 0xA5;
        Use(w);
        WORD wCount = 0;
        const BYTE* pTable = LocateSmbiosTable(&wCount);
        ASSERT_NE(pTable, nullptr);
        if (c.expect == FOUND_FIRST) {
            EXPECT_EQ(wCount, 7);
            // Offset 24 of the entry point holds the table's physical address. For the last-byte
            // case it is 0xFFFFF, so 0xFFFF is taken off pTable to get back to the start of the
            // mapped window.
            uint32_t dwTable = LeGet32(w.b.data(), 0x100 + 24);
            // The table pointer maps back onto the window's bytes.
            const BYTE* pWindow = pTable - (dwTable - kPhys);
            EXPECT_EQ(0, memcmp(pWindow, w.b.data(), kWindow));
        } else {
            EXPECT_EQ(wCount, 9);
            EXPECT_EQ(pTable[0], 0xA5);
        }
    }
}

// An entry point is refused when its own bytes, or the range its length byte covers, would leave
// the 64 KiB window. At 0xFFE0 a length of 0x21 ends at 0x10001, one byte too far.
TEST_F(Smbios, ScanStaysInsideTheWindow) {
    struct Case {
        const char* pszWhat;
        size_t cbOffset;
        uint8_t bLength;
    } cases[] = {
        // Its table address would lie past the window: it must not be examined.
        {"anchor in the last 16 bytes", 0xFFF0, 0},
        // Its sums would run past the window.
        {"length byte running past the window", 0xFFE0, 0xFF},
        {"length byte one past the window", 0xFFE0, 0x21},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pszWhat);
        Window w;
        w.EntryPoint(c.cbOffset, kPhys + 0x1000, 7, c.bLength);
        Use(w);
        // A value no entry point here carries, to show that a failed search leaves the caller's
        // count alone.
        WORD wCount = 0x1234;
        EXPECT_EQ(LocateSmbiosTable(&wCount), nullptr);
        EXPECT_EQ(wCount, 0x1234);
    }
    // The last candidate examined, with a length byte that ends exactly at
    // the window's end.
    Window w;
    // 0xFFE0 + 0x20 is 0x10000, the window's size, so the summed range stops exactly at the end
    // and is accepted.
    w.EntryPoint(0xFFE0, kPhys + 0x1000, 7, 0x20);
    Use(w);
    WORD wCount = 0;
    EXPECT_NE(LocateSmbiosTable(&wCount), nullptr);
    EXPECT_EQ(wCount, 7);
}

// SetUp has cleared dwOptions, so the message must appear without the debug option, unlike the
// line for a window that has no entry point.
TEST_F(Smbios, MappingFailureIsPrintedWhateverTheOptions) {
    setenv("PLXCE_BIOS", m_temp.File("missing.bin").c_str(), 1);
    testing::internal::CaptureStdout();
    WORD wCount = 0;
    EXPECT_EQ(LocateSmbiosTable(&wCount), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "***ERROR*** VirtualCopy failed (00000002)!\n");
}

// --- Structures and strings ------------------------------------------------

TEST_F(Smbios, StringsOfASet) {
    Window w;
    w.EntryPoint(0, kPhys + 0x100, 1);
    // A length of 4 is the bare header, so the strings start at pTable + 4. GetSmbiosString wants
    // that address, not the start of the structure.
    w.Structure(0x100, 1, 4, {"A", "BB", "CCC"});
    Use(w);
    WORD wCount = 0;
    const BYTE* pTable = LocateSmbiosTable(&wCount);
    ASSERT_NE(pTable, nullptr);
    struct Case {
        BYTE bNumber;
        const char* pszExpected;
    } cases[] = {{0, ""}, {1, "A"}, {2, "BB"}, {3, "CCC"}, {4, ""}, {255, ""}};
    // Strings are numbered from 1. Number 0 and numbers past the set give an empty string and not
    // a null pointer, so callers can use the result directly.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bNumber);
        const char* psz = GetSmbiosString(pTable + 4, c.bNumber);
        ASSERT_NE(psz, nullptr);
        EXPECT_STREQ(psz, c.pszExpected);
    }
    // Pointers that are not in the window find nothing.
    const BYTE abyElsewhere[] = {1, 4, 0, 0, 'X', 0, 0};
    // The array is a well-formed type 1 structure with the string X, so it is its address alone
    // that makes both calls come back empty-handed, one with an empty string and the other with
    // null.
    EXPECT_STREQ(GetSmbiosString(abyElsewhere + 4, 1), "");
    EXPECT_EQ(FindSmbiosStructure(abyElsewhere, 1, 1), nullptr);
}

// The types run 1, 4, 3, 4, 127. Type 4 occurs twice and the earlier one must win, and type 127 is
// the fifth, so it is found with a count of 5 but not with 4.
TEST_F(Smbios, FindsTheFirstStructureOfAType) {
    Window w;
    w.EntryPoint(0, kPhys + 0x100, 5);
    size_t off = w.Structure(0x100, 1, 8, {"x", "y"});
    size_t offType4 = off;
    off = w.Structure(off, 4, 6, {});
    // A length byte of 0: the walk looks for the end of the set right after
    // the type byte.
    size_t offType3 = off;
    off = w.Structure(off, 3, 0, {"short"});
    off = w.Structure(off, 4, 5, {"second of type 4"});
    size_t offEnd = off;
    w.Structure(off, 127, 4, {});
    Use(w);
    WORD wCount = 0;
    const BYTE* pTable = LocateSmbiosTable(&wCount);
    ASSERT_NE(pTable, nullptr);
    struct Case {
        BYTE bType;
        WORD wCount;
        long lExpected;  // window offset of the structure, -1 for none
    } cases[] = {
        {1, 5, 0x100},
        {4, 5, static_cast<long>(offType4)},
        {3, 5, static_cast<long>(offType3)},
        {127, 5, static_cast<long>(offEnd)},
        {127, 4, -1},  // beyond the given number of structures
        {4, 0, -1},
        {9, 5, -1},
    };
    for (const Case& c : cases) {
        // The cast prints the type as a number; a BYTE would be streamed as a character.
        SCOPED_TRACE(testing::Message() << "type " << int(c.bType) << " count " << c.wCount);
        const BYTE* p = FindSmbiosStructure(pTable, c.wCount, c.bType);
        if (c.lExpected < 0) {
            EXPECT_EQ(p, nullptr);
        } else {
            // Offsets are relative to the window and the table starts at 0x100. The first type 4
            // follows 8 formatted bytes and the 5 bytes of x and y with their NULs, so it is
            // expected at pTable + 13.
            EXPECT_EQ(p, pTable + (c.lExpected - 0x100));
        }
    }
}

// --- GetBiosVersion --------------------------------------------------------

TEST_F(Smbios, BiosVersion) {
    // dwNeeded includes the NUL and is checked for failures too: K21Q7 with a capacity of 5 fails
    // and reports 6, and with 6 it succeeds and reports the same 6.
    struct Case {
        const char* pszWhat;
        Window w;
        DWORD dwCapacity;
        const char* pszExpected;
        DWORD dwNeeded;
    } cases[] = {
        {"usual table", UsualWindow("K21Q7 V2.01.0005 rest"), 256, "K21Q7 V2.01.0005 rest", 22},
        {"version string 0", UsualWindow("K21Q7", 0), 256, "", 1},
        {"version beyond the last string", UsualWindow("K21Q7", 4), 256, "", 1},
        {"255 characters fit", UsualWindow(std::string(255, 'v')), 256, nullptr, 256},
        {"256 characters do not", UsualWindow(std::string(256, 'v')), 256, "<none>", 257},
        {"capacity equal to the length", UsualWindow("K21Q7"), 5, "<none>", 6},
        {"capacity one more", UsualWindow("K21Q7"), 6, "K21Q7", 6},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.pszWhat);
        Use(c.w);
        DWORD dwNeeded = 0;
        std::string strVersion = Version(c.dwCapacity, &dwNeeded);
        // A null expectation stands for the 255-character version, which has no literal in the
        // table.
        EXPECT_EQ(strVersion, c.pszExpected ? c.pszExpected : std::string(255, 'v'));
        EXPECT_EQ(dwNeeded, c.dwNeeded);
    }
}

TEST_F(Smbios, VersionWalksStayInsideTheWindow) {
    struct Case {
        const char* pszWhat;
        void (*pfnBuild)(Window&);
        const char* pszExpected;
    } cases[] = {
        {"count far beyond the structures present",
         [](Window& w) {
             // Only two structures exist, so a walk that trusts the count of 65535 runs into the
             // filler and must give up at the window's end.
             w.EntryPoint(0, kPhys + 0x100, 0xFFFF);
             size_t off = w.Structure(0x100, 1, 8, {"x"});
             off = w.Structure(off, 127, 4, {});
             // No two zero bytes in a row from here to the window's end.
             memset(&w.b[off], 0x11, kWindow - off);
         },
         "<none>"},
        {"type 0 after the counted structures",
         [](Window& w) {
             // The type 0 structure is intact but second, and a count of 1 must keep the walk from
             // reaching it.
             w.EntryPoint(0, kPhys + 0x100, 1);
             size_t off = w.Structure(0x100, 1, 8, {"x"});
             w.BiosInfo(off, 2, {"vendor", "K21Q7 later"});
         },
         "<none>"},
        {"length byte running past the window",
         [](Window& w) {
             // 0xFFF0 + 0xFF is 0x100EF, so the string set would begin outside the window.
             w.EntryPoint(0, kPhys + 0xFFF0, 2);
             w.Structure(0xFFF0, 1, 0xFF, {});
         },
         "<none>"},
        {"formatted area ending at the window's end",
         [](Window& w) {
             // 0xFFF0 + 0x10 is exactly 0x10000: the structure fits, but no byte is left for its
             // string set or for the second structure.
             w.EntryPoint(0, kPhys + 0xFFF0, 2);
             w.b[0xFFF0] = 1;
             w.b[0xFFF1] = 0x10;
         },
         "<none>"},
        {"type 0 whose formatted area runs past the window",
         [](Window& w) {
             // The type matches at once, yet 0xFFF0 + 0x18 is 0x10008, so the structure must be
             // refused although its first bytes are readable.
             w.EntryPoint(0, kPhys + 0xFFF0, 1);
             w.b[0xFFF0] = 0;
             w.b[0xFFF1] = 0x18;
         },
         "<none>"},
        {"structures ending at the window's end, more counted",
         [](Window& w) {
             // 0x0E formatted bytes and two NULs fill the last 16 bytes exactly, leaving nothing
             // for the two further structures counted.
             w.EntryPoint(0, kPhys + 0xFFF0, 3);
             w.Structure(0xFFF0, 1, 0x0E, {});
         },
         "<none>"},
        {"one byte left after the last structure",
         [](Window& w) {
             // The same structure one byte lower ends at 0xFFFF. The single byte left could hold a
             // type but no length.
             w.EntryPoint(0, kPhys + 0xFFEF, 3);
             w.Structure(0xFFEF, 1, 0x0E, {});
         },
         "<none>"},
        {"type 0 whose formatted area ends at the window's end",
         [](Window& w) {
             w.EntryPoint(0, kPhys + 0xFFE8, 1);
             w.b[0xFFE8] = 0;
             w.b[0xFFE9] = 0x18;
             // Offset 5 holds the number of the version string. It asks for string 1, but 0xFFE8 +
             // 0x18 is already the window's end, so the set is empty.
             w.b[0xFFED] = 1;
         },
         ""},
        {"type 0 too short to hold a version number",
         [](Window& w) {
             // With 4 bytes the structure stops before offset 5, which would be at 0x10001,
             // outside the window.
             w.EntryPoint(0, kPhys + 0xFFFC, 1);
             w.b[0xFFFC] = 0;
             w.b[0xFFFD] = 4;
         },
         ""},
        {"string set of the walk without its double NUL",
         [](Window& w) {
             w.EntryPoint(0, kPhys + 0xFF00, 2);
             w.Structure(0xFF00, 1, 4, {});
             // Overwrites the NULs that close the first structure, so the search for the second
             // never finds where the set ends.
             memset(&w.b[0xFF04], 'S', kWindow - 0xFF04);
         },
         "<none>"},
        {"version string cut by the window's end",
         [](Window& w) {
             w.EntryPoint(0, kPhys + 0xFF00, 1);
             w.BiosInfo(0xFF00, 2, {"vendor"});
             // The set starts at 0xFF18 and "vendor" takes 7 bytes, so string 2 starts at 0xFF1F.
             // It runs to the window's end without a NUL and is not returned in part.
             memset(&w.b[0xFF18 + 7], 'V', kWindow - (0xFF18 + 7));
         },
         ""},
        {"number beyond a set cut by the window's end",
         [](Window& w) {
             w.EntryPoint(0, kPhys + 0xFF00, 1);
             w.BiosInfo(0xFF00, 3, {"vendor"});
             // Here string 2 does end, with its NUL in the window's last byte, but string 3 would
             // begin at 0x10000.
             memset(&w.b[0xFF18 + 7], 'V', kWindow - (0xFF18 + 7) - 1);
         },
         ""},
        {"version ending at the window's last byte, set unfinished",
         [](Window& w) {
             w.EntryPoint(0, kPhys + 0xFF00, 1);
             w.BiosInfo(0xFF00, 2, {"vendor"});
             // The bytes are laid out as in the case before, but string 2 is asked for. It has its
             // own NUL, so it counts as whole even though the NUL that closes the set is missing.
             memset(&w.b[0xFF18 + 7], 'V', kWindow - (0xFF18 + 7) - 1);
         },
         nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pszWhat);
        Window w;
        c.pfnBuild(w);
        Use(w);
        // Null stands for the string of the last case: 0x10000 - 0xFF1F - 1 gives 224 characters.
        std::string strExpected = c.pszExpected ? c.pszExpected : std::string(kWindow - (0xFF18 + 7) - 1, 'V');
        EXPECT_EQ(Version(), strExpected);
    }
}

TEST_F(Smbios, DebugLinesOnlyWithTheOption) {
    Window noType0;
    noType0.EntryPoint(0, kPhys + 0x100, 1);
    noType0.Structure(0x100, 1, 4, {});
    struct Case {
        const char* pszWhat;
        Window w;
        std::vector<std::string> debugLines;  // each must appear with -d, in order
    } cases[] = {
        {"no entry point", Window(), {"***ERROR*** SMBIOS was not found!\n"}},
        {"no BIOS information",
         noType0,
         {"wStructCount = 0001, lpbySMBIOSTable = ", "lpbySMBIOSStruct_Type0 = ",
          "***ERROR*** An SMBIOS structure of type 0 was not found!\n"}},
        {"version found",
         UsualWindow("K21Q7 x"),
         {"wStructCount = 0003, lpbySMBIOSTable = ", "\nlpbySMBIOSStruct_Type0 = "}},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.pszWhat);
        // Each window is read twice: without the option nothing at all may be printed, and with it
        // the listed pieces must appear.
        for (DWORD dwOpt : {0u, OPT_DEBUG}) {
            dwOptions = dwOpt;
            Use(c.w);
            testing::internal::CaptureStdout();
            (void)Version();
            std::string strOut = testing::internal::GetCapturedStdout();
            if (dwOpt == 0) {
                EXPECT_EQ(strOut, "");
                continue;
            }
            size_t pos = 0;
            // The search resumes after each match, which enforces the order. Pieces that introduce
            // a pointer stop before its value, since addresses can vary between runs.
            for (const std::string& strLine : c.debugLines) {
                size_t found = strOut.find(strLine, pos);
                EXPECT_NE(found, std::string::npos) << strLine << " in " << strOut;
                if (found != std::string::npos) pos = found + strLine.size();
            }
        }
    }
}

// --- CheckBiosCompatibility ------------------------------------------------

TEST_F(Smbios, CompatibilityCheck) {
    // The word is the version up to its first space, in upper case, and it is searched for as
    // plain text in the upper-cased list. So 21Q1 matches inside K21Q1X, V2,K21 matches across a
    // comma, and an empty word matches any list. An empty list is replaced by K21V2 before the
    // search.
    struct Case {
        const char* pszWhat;
        Window w;
        std::string strList;
        bool fSupported;
        const char* pszListAfter;
        const char* pszWord;
    } cases[] = {
        {"family in the list", UsualWindow("K21Q7 V2.01"), "K21V2,K21Q7", true, "K21V2,K21Q7", "K21Q7"},
        {"family not in the list", UsualWindow("K21Q7 V2.01"), "K21V2,K21Q1,K21Q0", false, "K21V2,K21Q1,K21Q0",
         "K21Q7"},
        {"lower-case version", UsualWindow("k21q1 v2"), "K21V2,K21Q1", true, "K21V2,K21Q1", "K21Q1"},
        {"lower-case list", UsualWindow("K21Q1 v2"), "k21v2,k21q1", true, "K21V2,K21Q1", "K21Q1"},
        {"version without spaces", UsualWindow("K21V2"), "K21Q0,K21V2", true, "K21Q0,K21V2", "K21V2"},
        {"version beginning with a space", UsualWindow(" K21Q7"), "K21Q0", true, "K21Q0", ""},
        {"part of a longer identifier", UsualWindow("21Q1 x"), "K21Q1X", true, "K21Q1X", "21Q1"},
        {"word spanning a comma", UsualWindow("V2,K21 x"), "K21V2,K21Q1", true, "K21V2,K21Q1", "V2,K21"},
        {"empty list defaults to K21V2", UsualWindow("K21V2 x"), "", true, "K21V2", "K21V2"},
        {"empty list refuses others", UsualWindow("K21Q1 x"), "", false, "K21V2", "K21Q1"},
        {"empty list takes part of K21V2", UsualWindow("21v x"), "", true, "K21V2", "21V"},
        {"version string 0", UsualWindow("K21Q7", 0), "K21Q0", true, "K21Q0", ""},
        {"version of 256 characters", UsualWindow(std::string(256, 'Q')), "K21Q0", true, "K21Q0", ""},
        {"no SMBIOS at all", Window(), "K21Q0", true, "K21Q0", ""},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.pszWhat);
        // A version that cannot be read leaves the earlier word in place, so without this the
        // cases that expect an empty word would see the previous one.
        memset(szSystemBIOS, 0, sizeof(szSystemBIOS));
        Use(c.w);
        std::string strListAfter;
        EXPECT_EQ(Check(c.strList, &strListAfter), c.fSupported);
        EXPECT_EQ(strListAfter, c.pszListAfter);
        EXPECT_STREQ(szSystemBIOS, c.pszWord);
    }
}

// The field is 256 bytes with no NUL of its own: the check reads, upper-cases
// and searches bytes 0..255 only (a heap block of exactly 256 bytes, so the
// sanitizer build sees any access beyond it).
TEST_F(Smbios, FullTargetFieldWithoutNul) {
    // The field becomes 256 letters A. AA is found in it, AX is not, and a word of 255 letters
    // still fits.
    struct Case {
        std::string strVersion;
        bool fSupported;
    } cases[] = {{"aa x", true}, {"AX", false}, {std::string(255, 'a'), true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.strVersion);
        memset(szSystemBIOS, 0, sizeof(szSystemBIOS));
        Use(UsualWindow(c.strVersion));
        std::vector<char> field(TARGET_BIOS_BYTES, 'a');
        EXPECT_EQ(CheckBiosCompatibility(nullptr, field.data()), c.fSupported);
        // Built from iterators because the field has no NUL to stop at.
        EXPECT_EQ(std::string(field.begin(), field.end()), std::string(TARGET_BIOS_BYTES, 'A'));
    }
}

TEST_F(Smbios, FailedReadKeepsTheEarlierWord) {
    Use(UsualWindow("K21Q7 x"));
    EXPECT_TRUE(Check("K21Q7"));
    Use(Window());
    // The empty window gives no new word, so K21Q7 is searched for again and is missing from
    // K21V2. An empty word would have passed.
    EXPECT_FALSE(Check("K21V2"));
    EXPECT_STREQ(szSystemBIOS, "K21Q7");
}

TEST_F(Smbios, DebugReportShowsWordAndListAsFound) {
    dwOptions = OPT_DEBUG;
    Use(UsualWindow("k21q7 V2"));
    testing::internal::CaptureStdout();
    EXPECT_FALSE(Check("k21v2,"));
    std::string strOut = testing::internal::GetCapturedStdout();
    // The report comes after the word is upper-cased but before the list is, so the two differ in
    // case here.
    EXPECT_NE(strOut.find("BIOS = (K21Q7), ih.targetBIOS = k21v2,\n"), std::string::npos) << strOut;

    Use(Window());
    // Without this the report would still show K21Q7, because the empty window supplies no word.
    memset(szSystemBIOS, 0, sizeof(szSystemBIOS));
    testing::internal::CaptureStdout();
    EXPECT_TRUE(Check(""));
    strOut = testing::internal::GetCapturedStdout();
    // The list prints as empty, so the report also precedes the filling in of the default K21V2.
    EXPECT_NE(strOut.find("BIOS = (), ih.targetBIOS = \n"), std::string::npos) << strOut;
}

// --- The real firmware -----------------------------------------------------

// SeaBIOS in QEMU builds real SMBIOS tables; tools/qemu-bios-window saves
// its BIOS window. QEMU is required: without it the test fails.
TEST_F(Smbios, SeaBiosWindowFromQemu) {
    testsupport::ProcessResult which = testsupport::RunProcess({"/bin/sh", "-c", "command -v qemu-system-i386"});
    ASSERT_EQ(which.nExitCode, 0) << "qemu-system-i386 is not installed (Debian package qemu-system-x86); "
                                     "this test reads the BIOS window of a real SeaBIOS run and cannot run without it";
    // Handed to the tool and expected back from the firmware's own tables, so the whole path from
    // SMBIOS string to version is covered.
    const std::string strVersion = "K21Q7 V2.01.0005 rest";
    std::string strWindow = m_temp.File("seabios.bin");
    testsupport::ProcessResult run =
        testsupport::RunProcess({testsupport::SourceDir() + "/tools/qemu-bios-window", strWindow, strVersion});
    ASSERT_EQ(run.nExitCode, 0) << run.strStdout << run.strStderr;
    setenv("PLXCE_BIOS", strWindow.c_str(), 1);

    EXPECT_EQ(Version(), strVersion);
    EXPECT_TRUE(Check("K21V2,k21q7"));
    // Cleared so that the word compared at the end must come from the second check.
    memset(szSystemBIOS, 0, sizeof(szSystemBIOS));
    EXPECT_FALSE(Check("K21V2,K21Q1,K21Q0"));
    EXPECT_STREQ(szSystemBIOS, "K21Q7");
}

}  // namespace
