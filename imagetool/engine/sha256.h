// SHA-256 of image files (libcrypto's on Linux, sha256_linux.cpp; the
// system's CNG on Windows, sha256_win32.cpp), and the IMAGE.sha256 file
// beside an image, in the format of sha256sum: "<64 hex digits>  <name>".
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "imagetool/engine/new_file.h"

class Progress;
class ImageReader;

class Sha256 {
  public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;
    void Update(const void* pData, size_t cb);
    // The digest in lower-case hex; the object is then spent. "" when
    // the library could not hash (not loadable, out of memory): never a
    // partial digest; Error() then says why.
    std::string FinalHex();
    const std::string& Error() const;

  private:
    struct State;
    std::unique_ptr<State> m_pState;
};

// A digest's bytes in lower-case hex.
inline std::string DigestHex(const unsigned char* pbDigest, size_t cb) {
    static const char rgHex[] = "0123456789abcdef";
    std::string str;
    for (size_t i = 0; i < cb; ++i) {
        str += rgHex[pbDigest[i] >> 4];
        str += rgHex[pbDigest[i] & 15];
    }
    return str;
}

// The SHA-256 of the whole file in lower-case hex, read in large requests
// (each request reported to pProgress when given). False with the reason.
bool HashFile(const ImageReader& reader, Progress* pProgress, std::string* pstrHex, std::string* pstrError);

// IMAGE.sha256 for an image path.
std::string SumFilePath(const std::string& strImage);
// The line sha256sum writes for the file name strName (its last path
// component), escaped as sha256sum escapes names with a newline or a
// backslash.
std::string SumLine(const std::string& strHex, const std::string& strName);
// Reads the digest for the image's file name from its IMAGE.sha256: 1 read,
// 0 no such file, -1 a file that holds no line for that name in sha256sum's
// format (*pstrError says what).
int ReadSumFile(const std::string& strImage, std::string* pstrHex, std::string* pstrError);
// The last component of a path ("dir/unit.plx" -> "unit.plx").
std::string BaseName(const std::string& strPath);
// Writes IMAGE.sha256 for strImage as a new file beside it, flushed, and
// renamed over any old one (a regular file; anything else there is
// refused), its folder flushed. False with the reason.
bool WriteSumFile(const std::string& strImage, const std::string& strHex, std::string* pstrError);
// The same in two steps, for a writer that puts the image in place between
// them: Prepare writes and flushes the file beside, Commit renames it into
// place and flushes its folder.
class SumFileWriter {
  public:
    bool Prepare(const std::string& strImage, const std::string& strHex, std::string* pstrError);
    bool Commit(std::string* pstrError) { return PutInPlace(pstrError) && SyncFolder(pstrError); }
    // Commit's two steps: the rename, then the folder's flush.
    bool PutInPlace(std::string* pstrError);
    bool SyncFolder(std::string* pstrError);

  private:
    FileBeside m_file;  // removes the file beside unless committed
};
