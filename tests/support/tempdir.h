// A fresh directory for one test, removed with everything in it afterwards.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace testsupport {

class TempDir {
public:
    TempDir();   // under $TMPDIR (or /tmp), named plxce-test-XXXXXX
    ~TempDir();  // removes the tree unless PLXCE_KEEP_TEMP=1
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& Path() const { return m_strPath; }
    std::string File(const std::string& strName) const { return m_strPath + "/" + strName; }

private:
    std::string m_strPath;
};

// Whole-file helpers; they fail the test (ADD_FAILURE) on I/O errors.
std::vector<uint8_t> ReadFileBytes(const std::string& strPath);
void WriteFileBytes(const std::string& strPath, const std::vector<uint8_t>& bytes);
// Bytes [offset, offset + count) of a file; shorter at the end of the file.
std::vector<uint8_t> ReadFileRange(const std::string& strPath, uint64_t offset, size_t count);
// Overwrites bytes of an existing file in place.
void PatchFile(const std::string& strPath, uint64_t offset, const std::vector<uint8_t>& bytes);
// Creates or truncates a file and sets its length (sparse).
void MakeSparseFile(const std::string& strPath, uint64_t length);

}  // namespace testsupport
