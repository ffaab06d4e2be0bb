// The workstation library's paths into the kernel: page-aligned buffers,
// the write-back starter's held hint and the request cache's first flush,
// which runs beside the writes after it and reports its failure at the
// next flush.

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/tempdir.h"
#include "workstation/file_io.h"
#include "workstation/io_cache.h"
#include "workstation/page_buffer.h"

using namespace testsupport;

namespace {

bool OnPage(const void* p) { return reinterpret_cast<uintptr_t>(p) % ws::PAGE_BYTES == 0; }

TEST(PageBuffers, StartOnAPageKeepTheirRoomAndMove) {
    for (size_t cb : {size_t{1}, size_t{4096}, size_t{65536} + 16, size_t{1} << 20}) {
        ws::PageBuffer buffer;
        ASSERT_TRUE(buffer.Allocate(cb)) << cb;
        EXPECT_TRUE(OnPage(buffer.Data())) << cb;
        EXPECT_EQ(buffer.Size(), cb);
        // Every byte is usable (the sanitizer build checks the bounds).
        buffer.Data()[0] = 1;
        buffer.Data()[cb - 1] = 2;
        uint8_t* const pb = buffer.Data();
        // Smaller again: the same room, no new allocation.
        ASSERT_TRUE(buffer.Allocate(cb / 2));
        EXPECT_EQ(buffer.Data(), pb);
        EXPECT_EQ(buffer.Capacity(), cb);
        ws::PageBuffer moved(std::move(buffer));
        EXPECT_EQ(moved.Data(), pb);
        EXPECT_TRUE(buffer.Empty());
        buffer = std::move(moved);
        EXPECT_EQ(buffer.Data(), pb);
        EXPECT_TRUE(moved.Empty());
    }
    void* p = ws::AllocatePages(3 * ws::PAGE_BYTES + 1);
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(OnPage(p));
    ws::FreePages(p);
    ws::FreePages(nullptr);
}

// The hint a flush must not be overtaken by waits for it, once: the first
// hint (after 32 MiB in a row), never before, never again.
TEST(WriteBack, TheFirstHintWaitsForTheHeldFlushOnce) {
    TempDir dir;
    const std::string strPath = dir.File("disk.img");
    const int fd = open(strPath.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    int cWaits = 0;
    ws::WriteBackStarter starter;
    starter.HoldHints([](void* p) { ++*static_cast<int*>(p); }, &cWaits);
    const uint64_t qwStep = uint64_t{1} << 20;
    uint64_t qw = 0;
    for (; qw + qwStep < ws::WriteBackStarter::WRITEBACK_BYTES; qw += qwStep) starter.Written(fd, qw, qwStep);
    EXPECT_EQ(cWaits, 0) << "before the first hint";
    starter.Written(fd, qw, qwStep);
    qw += qwStep;
    EXPECT_EQ(cWaits, 1) << "the first hint";
    for (int i = 0; i < 64; ++i, qw += qwStep) starter.Written(fd, qw, qwStep);
    EXPECT_EQ(cWaits, 1) << "later hints";
    close(fd);
}

// The first flush is under way when Flush returns; its failure fails the
// next flush and every one after (a pipe cannot be flushed: EINVAL).
TEST(RequestCache, AFailedFirstFlushFailsEveryFlushAfter) {
    int rgPipe[2];
    ASSERT_EQ(pipe(rgPipe), 0);
    ws::IoCache cache;
    EXPECT_TRUE(cache.Flush(rgPipe[1]));
    for (int i = 0; i < 2; ++i) {
        errno = 0;
        EXPECT_FALSE(cache.Flush(rgPipe[1])) << i;
        EXPECT_EQ(errno, EINVAL) << i;
    }
    errno = 0;
    EXPECT_FALSE(cache.FinishFlush());
    EXPECT_EQ(errno, EINVAL);
    close(rgPipe[0]);
    close(rgPipe[1]);
}

// What was written around the first flush, before and after it, is what
// the file holds; the later flushes succeed, and closing the descriptor
// waits for a flush still running on it.
TEST(RequestCache, WritesGoOnBesideTheFirstFlush) {
    TempDir dir;
    const std::string strPath = dir.File("disk.img");
    const int fd = open(strPath.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    std::vector<uint8_t> expected(40u << 20);
    for (size_t i = 0; i < expected.size(); ++i) expected[i] = static_cast<uint8_t>(i * 7 + (i >> 20));
    {
        ws::IoCache cache;
        ASSERT_TRUE(cache.Write(fd, 0, expected.data(), 512));
        ASSERT_TRUE(cache.Flush(fd));
        // Past the first write-back hint, in the requests a copy makes.
        for (size_t off = 512; off < expected.size(); off += 16384) {
            const size_t cb = std::min<size_t>(16384, expected.size() - off);
            ASSERT_TRUE(cache.Write(fd, off, expected.data() + off, cb)) << off;
        }
        EXPECT_TRUE(cache.Flush(fd));
        EXPECT_TRUE(cache.Flush(fd));
        EXPECT_TRUE(cache.IssueWritesOf(fd));
    }
    std::vector<uint8_t> actual(expected.size());
    ASSERT_EQ(ws::PreadFull(fd, actual.data(), actual.size(), 0), static_cast<int64_t>(actual.size()));
    EXPECT_TRUE(actual == expected);
    close(fd);
}

}  // namespace
