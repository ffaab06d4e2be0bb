// Per-test directories and whole-file helpers over POSIX calls.
#include "tests/support/tempdir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

#include <gtest/gtest.h>

namespace testsupport {
namespace {}  // namespace

// A failed mkdtemp leaves m_strPath empty, the state in which Remove has nothing to delete.
TempDir::TempDir() {
    const char* pszBase = getenv("TMPDIR");
    std::string strTemplate = std::string(pszBase && *pszBase ? pszBase : "/tmp") + "/plxce-test-XXXXXX";
    // mkdtemp writes the chosen name over the six X's in place, so it needs a writable,
    // NUL-terminated buffer. strTemplate keeps the unfilled pattern for the failure message.
    std::vector<char> name(strTemplate.begin(), strTemplate.end());
    name.push_back('\0');
    if (mkdtemp(name.data()) == nullptr) {
        ADD_FAILURE() << "mkdtemp " << strTemplate << ": " << strerror(errno);
        return;
    }
    m_strPath = name.data();
}

TempDir::~TempDir() { Remove(); }

// Clearing the path at the end makes a second call do nothing, so the destructor may follow an
// explicit Remove. This holds for a kept directory too, whose message is then printed once.
void TempDir::Remove() {
    if (m_strPath.empty()) return;
    const char* pszKeep = getenv("PLXCE_KEEP_TEMP");
    if (pszKeep && std::string(pszKeep) == "1") {
        fprintf(stderr, "kept test directory %s\n", m_strPath.c_str());
    } else {
        // The error_code overload reports a failed removal through ec instead of throwing
        // filesystem_error, which would end the process if it left the destructor. The error is
        // dropped, so leftovers don't fail the test.
        std::error_code ec;
        std::filesystem::remove_all(m_strPath, ec);
    }
    m_strPath.clear();
}

// The size is taken once from fstat: bytes appended later are not read, and a file that shrinks
// meanwhile fails the test and yields what was read so far. An empty file gives an empty vector
// without a failure.
std::vector<uint8_t> ReadFileBytes(const std::string& strPath) {
    std::vector<uint8_t> bytes;
    ScopedFd file(open(strPath.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st;
    if (file.fd < 0 || fstat(file.fd, &st) != 0) {
        ADD_FAILURE() << "cannot read " << strPath << ": " << strerror(errno);
        return bytes;
    }
    bytes.resize(static_cast<size_t>(st.st_size));
    size_t nDone = 0;
    while (nDone < bytes.size()) {
        ssize_t n = read(file.fd, bytes.data() + nDone, bytes.size() - nDone);
        // An interrupted read has transferred nothing, so the same range is asked for again.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ADD_FAILURE() << "read " << strPath << ": " << (n < 0 ? strerror(errno) : "file shrank");
            bytes.resize(nDone);
            break;
        }
        nDone += static_cast<size_t>(n);
    }
    return bytes;
}

// Opening empties an existing file before the first write, so an error midway leaves only the
// leading part of the new contents.
void WriteFileBytes(const std::string& strPath, const std::vector<uint8_t>& bytes) {
    ScopedFd file(open(strPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (file.fd < 0) {
        ADD_FAILURE() << "cannot create " << strPath << ": " << strerror(errno);
        return;
    }
    size_t nDone = 0;
    while (nDone < bytes.size()) {
        ssize_t n = write(file.fd, bytes.data() + nDone, bytes.size() - nDone);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ADD_FAILURE() << "write " << strPath << ": " << strerror(errno);
            return;
        }
        nDone += static_cast<size_t>(n);
    }
}

// Reaching the end of the file is not a failure here, unlike in ReadFileBytes. With a 100-byte
// file, offset 90 and count 20, the first pread gives 10 bytes, the next gives 0, and the buffer
// is cut to 10.
std::vector<uint8_t> ReadFileRange(const std::string& strPath, uint64_t offset, size_t count) {
    std::vector<uint8_t> bytes(count);
    ScopedFd file(open(strPath.c_str(), O_RDONLY | O_CLOEXEC));
    if (file.fd < 0) {
        ADD_FAILURE() << "cannot read " << strPath << ": " << strerror(errno);
        return {};
    }
    size_t nDone = 0;
    while (nDone < count) {
        ssize_t n = pread(file.fd, bytes.data() + nDone, count - nDone, static_cast<off_t>(offset + nDone));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ADD_FAILURE() << "read " << strPath << " at " << offset + nDone << ": " << strerror(errno);
            break;
        }
        if (n == 0) break;  // end of file
        nDone += static_cast<size_t>(n);
    }
    bytes.resize(nDone);
    return bytes;
}

// Without O_CREAT a missing file fails the test, and without O_TRUNC the bytes outside the range
// stay as they were. A range that passes the end lengthens the file.
void PatchFile(const std::string& strPath, uint64_t offset, const std::vector<uint8_t>& bytes) {
    ScopedFd file(open(strPath.c_str(), O_WRONLY | O_CLOEXEC));
    if (file.fd < 0) {
        ADD_FAILURE() << "cannot open " << strPath << " for writing: " << strerror(errno);
        return;
    }
    size_t nDone = 0;
    while (nDone < bytes.size()) {
        ssize_t n = pwrite(file.fd, bytes.data() + nDone, bytes.size() - nDone, static_cast<off_t>(offset + nDone));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ADD_FAILURE() << "write " << strPath << " at " << offset + nDone << ": " << strerror(errno);
            return;
        }
        nDone += static_cast<size_t>(n);
    }
}

// O_TRUNC discards old contents before the length is set, so the whole file reads as zeros even
// when it existed before.
void MakeSparseFile(const std::string& strPath, uint64_t length) {
    ScopedFd file(open(strPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (file.fd < 0 || ftruncate(file.fd, static_cast<off_t>(length)) != 0) {
        ADD_FAILURE() << "cannot make " << strPath << " of " << length << " bytes: " << strerror(errno);
    }
}

void CopySparseRange(const std::string& strFrom, uint64_t qwFromOffset, uint64_t qwCount, const std::string& strTo,
                     uint64_t qwToOffset) {
    constexpr size_t BLOCK_BYTES = 4096;
    constexpr size_t CHUNK_BYTES = 1 << 20;
    ScopedFd from(open(strFrom.c_str(), O_RDONLY | O_CLOEXEC));
    ScopedFd to(open(strTo.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    struct stat st;
    if (from.fd < 0 || to.fd < 0 || fstat(from.fd, &st) != 0) {
        ADD_FAILURE() << "cannot copy " << strFrom << " to " << strTo << ": " << strerror(errno);
        return;
    }
    std::vector<uint8_t> chunk(CHUNK_BYTES);
    // A source of 3 MiB read from 1 MiB for 4 MiB ends at 3 MiB, not 5. An offset at or past the
    // end of the source copies nothing.
    const uint64_t qwEnd = std::min<uint64_t>(qwFromOffset + qwCount, static_cast<uint64_t>(st.st_size));
    uint64_t qwPos = qwFromOffset;
    while (qwPos < qwEnd) {
        // Jump over holes; where SEEK_DATA is not supported, read everything.
        off_t data = lseek(from.fd, static_cast<off_t>(qwPos), SEEK_DATA);
        if (data < 0) {
            if (errno == ENXIO) break;  // only a hole remains
            data = static_cast<off_t>(qwPos);
        }
        if (static_cast<uint64_t>(data) >= qwEnd) break;
        // If SEEK_HOLE fails, the run extends to qwEnd; holes inside it then read as zeros and are
        // dropped by the block test below.
        off_t hole = lseek(from.fd, data, SEEK_HOLE);
        uint64_t qwRunEnd = hole < 0 ? qwEnd : std::min<uint64_t>(qwEnd, static_cast<uint64_t>(hole));
        for (uint64_t qwChunk = static_cast<uint64_t>(data); qwChunk < qwRunEnd;) {
            size_t nWant = static_cast<size_t>(std::min<uint64_t>(CHUNK_BYTES, qwRunEnd - qwChunk));
            ssize_t nGot = pread(from.fd, chunk.data(), nWant, static_cast<off_t>(qwChunk));
            if (nGot < 0 && errno == EINTR) continue;
            if (nGot <= 0) {
                ADD_FAILURE() << "read " << strFrom << " at " << qwChunk << ": " << strerror(errno);
                return;
            }
            // Blocks are counted from the start of this read, and the last may be short: 10000
            // bytes give 4096, 4096 and 1808.
            for (size_t nBlock = 0; nBlock < static_cast<size_t>(nGot); nBlock += BLOCK_BYTES) {
                size_t nLen = std::min(BLOCK_BYTES, static_cast<size_t>(nGot) - nBlock);
                bool fZero = std::all_of(chunk.begin() + nBlock, chunk.begin() + nBlock + nLen,
                                         [](uint8_t b) { return b == 0; });
                if (fZero) continue;
                // The distance from the start of the source range is kept. With qwFromOffset
                // 1048576, qwToOffset 0, qwChunk 1052672 and nBlock 4096, the block lands at 8192.
                uint64_t qwDest = qwToOffset + (qwChunk - qwFromOffset) + nBlock;
                if (pwrite(to.fd, chunk.data() + nBlock, nLen, static_cast<off_t>(qwDest)) !=
                    static_cast<ssize_t>(nLen)) {
                    ADD_FAILURE() << "write " << strTo << " at " << qwDest << ": " << strerror(errno);
                    return;
                }
            }
            qwChunk += static_cast<uint64_t>(nGot);
        }
        qwPos = qwRunEnd;
    }
}

// A linear congruential generator modulo 2^32, relying on unsigned wraparound. Each byte is the
// top 8 bits of the state, as the low bits of such a generator repeat after short periods. Seed 0
// starts x at 1; the first step gives 1103527590, whose top byte is 0x41. For one seed, a shorter
// result is a prefix of a longer one.
std::string Pattern(size_t nBytes, unsigned seed) {
    std::string str(nBytes, '\0');
    uint32_t x = seed * 2654435761u + 1;
    for (char& c : str) {
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 24);
    }
    return str;
}

}  // namespace testsupport
