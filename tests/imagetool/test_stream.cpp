// The one reading of an image that write's disks share: every consumer
// gets the file's bytes whatever its pace and pattern, the file is read
// once while they read in ascending order, and none waits for one that has
// stopped; with the hash, every byte is hashed in order whatever they read.
// And the disks write refuses as the running system's.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "imagetool/engine/host_disk.h"
#include "imagetool/engine/image_stream.h"
#include "imagetool/engine/sha256.h"

namespace {

constexpr size_t kFileBytes = 40u << 20;

// A file in memory whose byte i is a function of i.
class PatternFile {
  public:
    PatternFile() : m_fd(memfd_create("stream", MFD_CLOEXEC)), m_bytes(kFileBytes) {
        for (size_t i = 0; i < m_bytes.size(); ++i) m_bytes[i] = static_cast<uint8_t>((i * 7 + i / 4099) & 0xFF);
        EXPECT_EQ(write(m_fd, m_bytes.data(), m_bytes.size()), static_cast<ssize_t>(m_bytes.size()));
    }
    ~PatternFile() { close(m_fd); }
    int Fd() const { return m_fd; }
    std::string Sha256Hex() const {
        Sha256 sha;
        sha.Update(m_bytes.data(), m_bytes.size());
        return sha.FinalHex();
    }
    bool Holds(uint64_t qwOffset, const std::vector<uint8_t>& got) const {
        return memcmp(m_bytes.data() + qwOffset, got.data(), got.size()) == 0;
    }

  private:
    int m_fd;
    std::vector<uint8_t> m_bytes;
};

// A consumer's reads: (offset, size) in order, and whether it pauses.
struct Pattern {
    const char* pszName;
    std::vector<std::pair<uint64_t, size_t>> reads;
    bool fSlow = false;
    bool fCursor = true;
};

std::vector<std::pair<uint64_t, size_t>> Ascending(uint64_t qwFrom, uint64_t qwTo, size_t cb) {
    std::vector<std::pair<uint64_t, size_t>> reads;
    for (uint64_t qw = qwFrom; qw < qwTo; qw += cb)
        reads.push_back({qw, static_cast<size_t>(std::min<uint64_t>(cb, qwTo - qw))});
    return reads;
}

// Runs the consumers together, each in its own thread; true when every
// read gave the file's bytes.
bool RunConsumers(const PatternFile& file, ImageStream& stream, const std::vector<Pattern>& patterns) {
    std::vector<int> ids;
    for (const Pattern& p : patterns) ids.push_back(stream.AddConsumer(p.reads.empty() ? 0 : p.reads.front().first));
    stream.Start();
    std::vector<char> good(patterns.size(), 1);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < patterns.size(); ++i) {
        threads.emplace_back([&, i] {
            ImageStream::Cursor cursor(&stream, ids[i]);
            for (const auto& [qwOffset, cb] : patterns[i].reads) {
                std::vector<uint8_t> got(cb);
                const bool fRead = patterns[i].fCursor ? cursor.ReadAt(qwOffset, got.data(), cb) == IO_OK
                                                       : stream.Read(ids[i], qwOffset, got.data(), cb);
                if (!fRead || !file.Holds(qwOffset, got)) good[i] = 0;
                if (patterns[i].fSlow) std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
            stream.Done(ids[i]);
        });
    }
    for (std::thread& t : threads) t.join();
    for (size_t i = 0; i < patterns.size(); ++i) EXPECT_TRUE(good[i]) << patterns[i].pszName;
    return std::all_of(good.begin(), good.end(), [](char c) { return c != 0; });
}

TEST(ImageStream, EveryConsumerGetsTheBytesAndTheFileIsReadOnce) {
    PatternFile file;
    const uint64_t qwStart = 4096 + 512;  // as a restore's copy starts: not on a block
    ImageStream stream(file.Fd(), qwStart, kFileBytes);
    std::vector<Pattern> patterns = {
        {"chunks of 8 KiB", Ascending(qwStart, kFileBytes, 8192)},
        {"odd sizes, slow", Ascending(qwStart, kFileBytes, 4096 * 37 + 7), true},
        {"reads across blocks, without a cursor", Ascending(qwStart, kFileBytes, (1u << 20) + 1), false, false},
    };
    ASSERT_TRUE(RunConsumers(file, stream, patterns));
    EXPECT_EQ(stream.BytesStreamed(), kFileBytes - qwStart);
    EXPECT_EQ(stream.BytesReadAgain(), 0u);
}

TEST(ImageStream, SkipsRereadsAndConsumersThatStop) {
    PatternFile file;
    ImageStream stream(file.Fd(), 0, kFileBytes);
    Pattern skipper{"reads 1 MiB, then from 30 MiB on", Ascending(0, 1u << 20, 65536)};
    for (const auto& r : Ascending(30u << 20, kFileBytes, 65536)) skipper.reads.push_back(r);
    Pattern rereader{"goes back to the start after 20 MiB", Ascending(0, 20u << 20, 8192)};
    for (const auto& r : Ascending(0, 1u << 20, 8192)) rereader.reads.push_back(r);
    const Pattern quitter{"stops after 2 MiB", Ascending(0, 2u << 20, 8192), true};
    const Pattern last{"reads the last bytes only", {{kFileBytes - 100, 100}}};
    ASSERT_TRUE(RunConsumers(file, stream, {skipper, rereader, quitter, last}));
    // What nobody needed was not read; what one read again came from the file.
    EXPECT_LE(stream.BytesStreamed(), kFileBytes);
    EXPECT_GE(stream.BytesReadAgain(), 1u << 20);
    // Past the end, after everyone stopped: no read, and no wait.
    std::vector<uint8_t> past(10);
    EXPECT_FALSE(stream.Read(0, kFileBytes - 5, past.data(), past.size()));
}

// With the hash, the reader reads every byte in order, also what every
// consumer skipped and after every consumer stopped, and the digest is the
// whole file's.
TEST(ImageStream, HashesEveryByteWhateverTheConsumersRead) {
    PatternFile file;
    ImageStream stream(file.Fd(), 0, kFileBytes);
    stream.HashAll();
    Pattern skipper{"reads 1 MiB, then from 30 MiB on", Ascending(0, 1u << 20, 65536)};
    for (const auto& r : Ascending(30u << 20, 31u << 20, 65536)) skipper.reads.push_back(r);
    const Pattern quitter{"stops after 2 MiB", Ascending(0, 2u << 20, 8192), true};
    ASSERT_TRUE(RunConsumers(file, stream, {skipper, quitter}));
    std::string strHex, strError;
    ASSERT_TRUE(stream.WaitForDigest(&strHex, &strError)) << strError;
    EXPECT_EQ(strHex, file.Sha256Hex());
    EXPECT_EQ(stream.BytesStreamed(), kFileBytes);
}

// A stop ends the reading: no digest, and the wait for it ends.
TEST(ImageStream, AStopGivesNoDigest) {
    PatternFile file;
    std::atomic<bool> fStop{false};
    ImageStream stream(file.Fd(), 0, kFileBytes);
    stream.HashAll();
    stream.StopWhen([&fStop] { return fStop.load(); });
    const int n = stream.AddConsumer(0);
    stream.Start();
    std::vector<uint8_t> got(4096);
    ASSERT_TRUE(stream.Read(n, 0, got.data(), got.size()));
    fStop = true;
    stream.Done(n);
    std::string strHex, strError;
    EXPECT_FALSE(stream.WaitForDigest(&strHex, &strError));
    EXPECT_NE(strError.find("stopped"), std::string::npos) << strError;
    // A stream that does not start at byte 0 cannot be proven.
    ImageStream part(file.Fd(), 512, kFileBytes);
    part.HashAll();
    part.Start();
    EXPECT_FALSE(part.WaitForDigest(&strHex, &strError));
    EXPECT_NE(strError.find("first byte"), std::string::npos) << strError;
}

// A file that cannot be read to the stream's end: the hash thread gives
// no digest, whatever the consumers read, and a consumer past the failure
// fails instead of waiting; the digest's wait ends.
TEST(ImageStream, AReadingThatFailsGivesNoDigest) {
    PatternFile file;
    ImageStream stream(file.Fd(), 0, kFileBytes + (8u << 20));
    stream.HashAll();
    const int n = stream.AddConsumer(0);
    stream.Start();
    std::vector<uint8_t> got(65536);
    ASSERT_TRUE(stream.Read(n, 0, got.data(), got.size()));
    EXPECT_FALSE(stream.Read(n, kFileBytes + 4096, got.data(), got.size()));
    stream.Done(n);
    std::string strHex, strError;
    EXPECT_FALSE(stream.WaitForDigest(&strHex, &strError));
    EXPECT_TRUE(strHex.empty());
    EXPECT_NE(strError.find("cannot be read at byte " + std::to_string(kFileBytes)), std::string::npos) << strError;
}

// A stream that goes (a writer ended by a failure elsewhere) while its hash
// runs ends the hash with it.
TEST(ImageStream, GoesWhileItsHashRuns) {
    PatternFile file;
    for (int i = 0; i < 20; ++i) {
        ImageStream stream(file.Fd(), 0, kFileBytes);
        stream.HashAll();
        const int n = stream.AddConsumer(0);
        stream.Start();
        std::vector<uint8_t> got(4096);
        ASSERT_TRUE(stream.Read(n, static_cast<uint64_t>(i) << 20, got.data(), got.size()));
    }
}

}  // namespace

// The disks that hold the running system include the root file system's
// (its partition's whole disk too): write refuses them before anything.
TEST(SystemDisks, HoldTheRootFileSystem) {
    struct stat st;
    ASSERT_EQ(stat("/", &st), 0);
    if (major(st.st_dev) == 0) GTEST_SKIP() << "the root file system is on no block device here";
    const std::map<dev_t, std::string> disks = FindSystemDisks();
    const auto it = disks.find(st.st_dev);
    ASSERT_NE(it, disks.end());
    EXPECT_NE(it->second.find("holds the root file system"), std::string::npos) << it->second;
    const std::string strSysfs =
        "/sys/dev/block/" + std::to_string(major(st.st_dev)) + ":" + std::to_string(minor(st.st_dev));
    if (access((strSysfs + "/partition").c_str(), F_OK) == 0) {
        unsigned uMajor = 0, uMinor = 0;
        FILE* pFile = fopen((strSysfs + "/../dev").c_str(), "r");
        ASSERT_NE(pFile, nullptr);
        ASSERT_EQ(fscanf(pFile, "%u:%u", &uMajor, &uMinor), 2);
        fclose(pFile);
        EXPECT_EQ(disks.count(makedev(uMajor, uMinor)), 1u) << "the whole disk of the root's partition";
    }
}
