// A fresh directory for one test, removed with everything in it afterwards.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

namespace testsupport {

// A descriptor closed when it goes out of scope.
struct ScopedFd {
    int fd;
    explicit ScopedFd(int n) : fd(n) {}
    ~ScopedFd() {
        if (fd >= 0) close(fd);
    }
    ScopedFd(const ScopedFd&) = delete;
    ScopedFd& operator=(const ScopedFd&) = delete;
};

class TempDir {
  public:
    TempDir();   // under $TMPDIR (or /tmp), named plxce-test-XXXXXX
    ~TempDir();  // removes the tree unless PLXCE_KEEP_TEMP=1
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& Path() const { return m_strPath; }
    std::string File(const std::string& strName) const { return m_strPath + "/" + strName; }
    // Removes the tree now (as the destructor would): for a process that
    // will not reach its destructors, such as a death test's child.
    void Remove();

  private:
    std::string m_strPath;
};

// Deterministic file contents of nBytes bytes; another seed, other bytes.
std::string Pattern(size_t nBytes, unsigned seed);

// Whole-file helpers; they fail the test (ADD_FAILURE) on I/O errors.
std::vector<uint8_t> ReadFileBytes(const std::string& strPath);
void WriteFileBytes(const std::string& strPath, const std::vector<uint8_t>& bytes);
// Bytes [offset, offset + count) of a file; shorter at the end of the file.
std::vector<uint8_t> ReadFileRange(const std::string& strPath, uint64_t offset, size_t count);
// Overwrites bytes of an existing file in place.
void PatchFile(const std::string& strPath, uint64_t offset, const std::vector<uint8_t>& bytes);
// Creates or truncates a file and sets its length (sparse).
void MakeSparseFile(const std::string& strPath, uint64_t length);
// Copies bytes [qwFromOffset, qwFromOffset + qwCount) of strFrom into strTo
// (created when missing, never truncated) at qwToOffset. Holes of the source
// and all-zero 4 KiB blocks are skipped, so the copy stays sparse; the
// destination range must therefore read as zeros already (a fresh
// MakeSparseFile, which also gives the destination its length). Bytes past
// the end of strFrom count as zeros (a compact image is shorter than the
// volume its boot sector describes).
void CopySparseRange(const std::string& strFrom, uint64_t qwFromOffset, uint64_t qwCount, const std::string& strTo,
                     uint64_t qwToOffset);

}  // namespace testsupport
