// The unit's image files as byte stores (image/file_store.h): reads and
// writes at offsets in any order, each failure with its one cause, and a
// transfer of no bytes that only asks whether the offset can be reached.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "image/file_store.h"
#include "platform/ce.h"
#include "tests/support/tempdir.h"
#include "workstation/text.h"

using namespace testsupport;

namespace {

// The tests open a file in a temporary folder, attach its handle to a FileStore and work through
// the ByteStore it gives, so that every transfer names its own offset. kReach is the limit handed
// to Attach, and the offsets one past it must be refused with IO_ERROR. The fixture keeps the
// handle and closes it once the test body, and the FileStore in it, is done.
constexpr uint64_t kReach = 1u << 20;

class FileStoreTest : public ::testing::Test {
  protected:
    // Call this once per test: m_hFile holds a single handle, and a second call would overwrite
    // the first without closing it. A failed open is stored too, which is why the teardown
    // compares before it closes.
    HANDLE Open(const std::string& strName, DWORD dwDisposition) {
        const std::u16string path = ws::Utf8ToUtf16(m_dir.File(strName));
        m_hFile = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, dwDisposition,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
        return m_hFile;
    }
    // The folder is a member and outlives this call, so the file is closed before m_dir is
    // destroyed.
    void TearDown() override {
        if (m_hFile != INVALID_HANDLE_VALUE) CloseHandle(m_hFile);
    }
    TempDir m_dir;
    HANDLE m_hFile = INVALID_HANDLE_VALUE;
};

TEST_F(FileStoreTest, ReadsAtOffsetsWithOneCauseEach) {
    const std::string strBytes = Pattern(1000, 3);
    WriteFileBytes(m_dir.File("image.plx"), std::vector<uint8_t>(strBytes.begin(), strBytes.end()));
    ASSERT_NE(Open("image.plx", OPEN_EXISTING), INVALID_HANDLE_VALUE);
    FileStore file;
    file.Attach(m_hFile, kReach, true);
    const ByteStore store = file.Store();
    struct Case {
        const char* pszName;
        uint64_t qwOffset;
        size_t cb;
        int nExpected;
    } cases[] = {
        {"the last bytes", 900, 100, IO_OK},
        {"back to the start", 0, 10, IO_OK},
        {"from the middle", 500, 300, IO_OK},
        {"the same bytes again", 500, 300, IO_OK},
        {"across the end", 900, 200, IO_DAMAGED},
        {"past the end", 5000, 10, IO_DAMAGED},
        {"nothing, past the end: it can be reached", 5000, 0, IO_OK},
        {"nothing, out of reach", kReach + 1, 0, IO_ERROR},
        {"out of reach", kReach + 1, 10, IO_ERROR},
        {"the first byte after a failure", 0, 1, IO_OK},
    };
    // All cases share one store and their order matters: each read starts where the previous one
    // did not leave the file pointer, and the last one follows failures. With 1000 bytes in the
    // file, 200 bytes from 900 would end at 1100 and give IO_DAMAGED.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pszName);
        // The extra byte is a guard behind the buffer, and it keeps data() a real address when cb
        // is 0.
        std::vector<uint8_t> got(c.cb + 1, 0xEE);
        ASSERT_EQ(StoreReadAt(store, c.qwOffset, got.data(), c.cb), c.nExpected);
        EXPECT_EQ(got[c.cb], 0xEE) << "a byte past the buffer changed";
        // The empty read at 5000 must stay out of the comparison, since substr throws for a
        // position past the end of the string.
        if (c.nExpected == IO_OK && c.cb != 0) {
            EXPECT_EQ(std::string(got.begin(), got.end() - 1), strBytes.substr(c.qwOffset, c.cb));
        }
    }
    uint64_t qwSize = 0;
    ASSERT_EQ(StoreSize(store, &qwSize), IO_OK);
    EXPECT_EQ(qwSize, 1000u);
    // After the size the pointer stands at the end: a read elsewhere still reads there.
    std::vector<uint8_t> got(20);
    ASSERT_EQ(StoreReadAt(store, 40, got.data(), got.size()), IO_OK);
    EXPECT_EQ(std::string(got.begin(), got.end()), strBytes.substr(40, 20));
}

TEST_F(FileStoreTest, WritesAtOffsetsInAnyOrder) {
    ASSERT_NE(Open("new.plx", CREATE_NEW), INVALID_HANDLE_VALUE);
    FileStore file;
    file.Attach(m_hFile, kReach, true);
    const ByteStore store = file.Store();
    const std::string strA = Pattern(4096, 1), strB = Pattern(512, 2), strC = Pattern(700, 4);
    // The data behind a header, the header last, then bytes over a part of both.
    ASSERT_EQ(StoreWriteAt(store, 512, strA.data(), strA.size()), IO_OK);
    // A write of no bytes succeeds and changes nothing, though the data behind offset 0 is already
    // there.
    ASSERT_EQ(StoreWriteAt(store, 0, strB.data(), 0), IO_OK);
    ASSERT_EQ(StoreWriteAt(store, 0, strB.data(), strB.size()), IO_OK);
    // Bytes 200 to 899 are replaced: the last 312 of strB and the first 388 of strA.
    ASSERT_EQ(StoreWriteAt(store, 200, strC.data(), strC.size()), IO_OK);
    EXPECT_EQ(StoreWriteAt(store, kReach + 1, strC.data(), 1), IO_ERROR);
    ASSERT_EQ(StoreSync(store), IO_OK);
    uint64_t qwSize = 0;
    ASSERT_EQ(StoreSize(store, &qwSize), IO_OK);
    // 512 + 4096 = 4608: neither the overlapping write nor the refused one made the file longer.
    EXPECT_EQ(qwSize, 512u + strA.size());
    std::string strExpected = strB + strA;
    // The same overlay is done in memory, so a write that landed at a wrong offset shows up in the
    // comparison.
    strExpected.replace(200, strC.size(), strC);
    const std::vector<uint8_t> bytes = ReadFileBytes(m_dir.File("new.plx"));
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), strExpected);
}

}  // namespace
