/*
 * Computes SHA-256 digests and keeps them in a ".sha256" file beside an image, in sha256sum's line
 * format. HashFile streams an image through Sha256::Update and takes the result from FinalHex.
 * SumFileWriter stores a digest in steps: Prepare writes and closes the new file, PutInPlace
 * follows, and SyncFolder comes last. ReadSumFile finds the image's line again, and its Unescape
 * reverses the escaping done by SumLine.
 */
#include "imagetool/sha256.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <vector>

#include "imagetool/image_reader.h"
#include "imagetool/progress.h"
#include "imagetool/sha256_core.h"
#include "unit_os_linux/host_utilities.h"

namespace {

constexpr size_t HASH_READ_BYTES = 1024 * 1024;
constexpr size_t DIGEST_HEX_CHARS = 64;

bool IsHexDigest(const std::string& str) {
    if (str.size() != DIGEST_HEX_CHARS) return false;
    for (char c : str) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
    }
    return true;
}

// A name of sha256sum's line, with its escapes undone (a line that starts
// with a backslash escapes "\\", "\n" and "\r" in the name).
bool Unescape(const std::string& strName, std::string* pstrOut) {
    pstrOut->clear();
    for (size_t i = 0; i < strName.size(); ++i) {
        if (strName[i] != '\\') {
            *pstrOut += strName[i];
            continue;
        }
        // Steps onto the escaped character; a backslash that ends the name has none, so the name
        // is rejected.
        if (++i == strName.size()) return false;
        const char c = strName[i];
        if (c == '\\') {
            *pstrOut += '\\';
        } else if (c == 'n') {
            *pstrOut += '\n';
        } else if (c == 'r') {
            *pstrOut += '\r';
        } else {
            return false;
        }
    }
    return true;
}

}  // namespace

struct Sha256::State {
    uint32_t state[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                         0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    uint8_t block[64] = {};
    size_t cbBlock = 0;  // bytes waiting in block
    uint64_t qwBytes = 0;
    // Chosen once for each object, because the SHA extension variant may run only where the
    // processor has it.
    void (*pfnBlocks)(uint32_t*, const uint8_t*, size_t) = Sha256HasShaExtensions() ? Sha256BlocksSha
                                                                                    : Sha256BlocksPortable;
};

Sha256::Sha256() : m_pState(new State) {}

Sha256::~Sha256() = default;

// Tops up a partly filled block first, then hashes whole blocks straight from the input and keeps
// the rest. With 10 bytes waiting and 200 given, 54 complete the block, 128 go through as two
// blocks and 18 wait. Between calls cbBlock is therefore below 64.
void Sha256::Update(const void* pData, size_t cb) {
    State& s = *m_pState;
    const uint8_t* pb = static_cast<const uint8_t*>(pData);
    s.qwBytes += cb;
    if (s.cbBlock != 0) {
        const size_t n = cb < 64 - s.cbBlock ? cb : 64 - s.cbBlock;
        memcpy(s.block + s.cbBlock, pb, n);
        s.cbBlock += n;
        pb += n;
        cb -= n;
        // The input is used up here. Going on would set cbBlock to 0 and lose the waiting bytes.
        if (s.cbBlock < 64) return;
        s.pfnBlocks(s.state, s.block, 1);
        s.cbBlock = 0;
    }
    s.pfnBlocks(s.state, pb, cb / 64);
    memcpy(s.block, pb + cb / 64 * 64, cb % 64);
    s.cbBlock = cb % 64;
}

// Pads through Update and so changes the state: call it once, after the last Update. A second call
// would hash the padding as data.
std::string Sha256::FinalHex() {
    State& s = *m_pState;
    // The padding: 0x80, zeros, and the length in bits, big-endian.
    const uint64_t qwBits = s.qwBytes * 8;
    uint8_t pad[72] = {0x80};
    // The padding must end 8 bytes short of a block's end. With 3 bytes waiting it is 53 long and
    // fills one block; with 60 waiting the length no longer fits, so it is 60 long and runs into a
    // second block. The longest case, 56 waiting, takes 64 + 8 bytes, exactly the size of pad.
    const size_t cbPad = (s.cbBlock < 56 ? 56 : 120) - s.cbBlock;
    for (int i = 0; i < 8; ++i) pad[cbPad + i] = static_cast<uint8_t>(qwBits >> (56 - 8 * i));
    // qwBits had to be taken before this call, since Update adds the padding to qwBytes.
    Update(pad, cbPad + 8);
    static const char rgHex[] = "0123456789abcdef";
    std::string str;
    for (uint32_t w : s.state) {
        for (int i = 28; i >= 0; i -= 4) str += rgHex[(w >> i) & 15];
    }
    return str;
}

// Reads in pieces of at most 1 MiB, the last one shorter. On a failed read *pstrHex is left
// untouched and the error gives the offset where that piece began. An image of length 0 gets the
// digest of no bytes.
bool HashFile(const ImageReader& reader, Progress* pProgress, std::string* pstrHex, std::string* pstrError) {
    std::vector<uint8_t> buffer(HASH_READ_BYTES);
    Sha256 sha;
    const uint64_t qwLength = reader.Length();
    for (uint64_t qwDone = 0; qwDone < qwLength;) {
        const size_t cb =
            static_cast<size_t>(qwLength - qwDone < HASH_READ_BYTES ? qwLength - qwDone : HASH_READ_BYTES);
        if (!reader.Read(qwDone, buffer.data(), cb)) {
            *pstrError = "cannot be read at byte " + std::to_string(qwDone);
            return false;
        }
        sha.Update(buffer.data(), cb);
        if (pProgress) pProgress->Add(cb);
        qwDone += cb;
    }
    *pstrHex = sha.FinalHex();
    return true;
}

std::string SumFilePath(const std::string& strImage) { return strImage + ".sha256"; }

std::string BaseName(const std::string& strPath) {
    const size_t nSlash = strPath.rfind('/');
    return nSlash == std::string::npos ? strPath : strPath.substr(nSlash + 1);
}

// A name with a backslash, newline or carriage return is escaped, and a backslash in front of the
// digest marks the line as such. The name a\b is written as a\\b.
std::string SumLine(const std::string& strHex, const std::string& strName) {
    if (strName.find_first_of("\\\n\r") == std::string::npos) return strHex + "  " + strName + "\n";
    std::string strEscaped;
    for (char c : strName) {
        if (c == '\\') {
            strEscaped += "\\\\";
        } else if (c == '\n') {
            strEscaped += "\\n";
        } else if (c == '\r') {
            strEscaped += "\\r";
        } else {
            strEscaped += c;
        }
    }
    return "\\" + strHex + "  " + strEscaped + "\n";
}

// Returns 1 with the digest, 0 when there is no sum file, and -1 with an error when the file can't
// be opened or no line fits the image.
int ReadSumFile(const std::string& strImage, std::string* pstrHex, std::string* pstrError) {
    const std::string strPath = SumFilePath(strImage);
    struct stat st;
    // Only a missing file counts as absent; after other stat errors the open below decides.
    if (stat(strPath.c_str(), &st) != 0 && errno == ENOENT) return 0;
    std::ifstream in(strPath);
    if (!in) {
        *pstrError = strPath + ": cannot be read";
        return -1;
    }
    const std::string strWanted = BaseName(strImage);
    std::string strLine;
    int nLines = 0;
    while (std::getline(in, strLine) && nLines++ < 1000) {
        bool fEscaped = !strLine.empty() && strLine[0] == '\\';
        const std::string strBody = fEscaped ? strLine.substr(1) : strLine;
        // "<hex>  name" (text) or "<hex> *name" (binary).
        if (strBody.size() < DIGEST_HEX_CHARS + 2 || strBody[DIGEST_HEX_CHARS] != ' ' ||
            (strBody[DIGEST_HEX_CHARS + 1] != ' ' && strBody[DIGEST_HEX_CHARS + 1] != '*')) {
            continue;
        }
        const std::string strHex = strBody.substr(0, DIGEST_HEX_CHARS);
        std::string strName = strBody.substr(DIGEST_HEX_CHARS + 2);
        // Unescape clears its output before it reads, so it gets a separate copy of the name
        // rather than strName itself.
        if (fEscaped && !Unescape(strBody.substr(DIGEST_HEX_CHARS + 2), &strName)) continue;
        // Folders are ignored, so a line for out/disk.img fits disk.img. The first fitting line
        // wins.
        if (!IsHexDigest(strHex) || BaseName(strName) != strWanted) continue;
        *pstrHex = strHex;
        // Lower case matches what FinalHex produces, so the two can be compared as strings.
        for (char& c : *pstrHex) c = static_cast<char>(c >= 'A' && c <= 'F' ? c - 'A' + 'a' : c);
        return 1;
    }
    *pstrError = strPath + ": no line \"<SHA-256>  " + strWanted + "\" in sha256sum's format";
    return -1;
}

bool SumFileWriter::Prepare(const std::string& strImage, const std::string& strHex, std::string* pstrError) {
    const std::string strPath = SumFilePath(strImage);
    std::string strWhy;
    if (!m_file.Create(strPath, "a sum file", &strWhy)) {
        *pstrError = strPath + ": " + strWhy;
        return false;
    }
    // The line holds the name without its folder, which is the part ReadSumFile compares.
    const std::string strLine = SumLine(strHex, BaseName(strImage));
    if (!host::WriteFull(m_file.Fd(), strLine.data(), strLine.size())) {
        *pstrError = strPath + ": cannot be written: " + strerror(errno);
        return false;
    }
    if (!m_file.FlushAndClose(&strWhy)) {
        *pstrError = strPath + ": " + strWhy;
        return false;
    }
    return true;
}

bool SumFileWriter::PutInPlace(std::string* pstrError) {
    std::string strWhy;
    if (m_file.PutInPlace(&strWhy)) return true;
    *pstrError = m_file.Path() + ": " + strWhy;
    return false;
}

// A failure here comes after the file took its final name, so the message says it is in place.
bool SumFileWriter::SyncFolder(std::string* pstrError) {
    std::string strWhy;
    if (m_file.SyncFolder(&strWhy)) return true;
    *pstrError = m_file.Path() + " is in place, but " + strWhy;
    return false;
}

bool WriteSumFile(const std::string& strImage, const std::string& strHex, std::string* pstrError) {
    SumFileWriter writer;
    // Commit runs only if Prepare succeeded; otherwise the error from Prepare stands.
    return writer.Prepare(strImage, strHex, pstrError) && writer.Commit(pstrError);
}
