#include "imagetool/sha256.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <vector>

#include "imagetool/image_reader.h"
#include "imagetool/new_file.h"
#include "imagetool/progress.h"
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

// libcrypto's SHA-256 (EVP): its own x86 SHA-extension and AVX2 code
// paths, chosen at run time. A context that could not be made or fed (out
// of memory) leaves the object failed: FinalHex then returns "", never a
// digest of part of the data.
struct Sha256::State {
    EVP_MD_CTX* pCtx = nullptr;
    bool fFailed = false;
    ~State() { EVP_MD_CTX_free(pCtx); }
};

Sha256::Sha256() : m_pState(new State) {
    State& s = *m_pState;
    // The system's OpenSSL configuration is not read: a digest needs none,
    // and a configuration may load engines or providers into this program.
    // Idempotent and thread-safe; later calls only check a flag.
    if (OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr) == 1) s.pCtx = EVP_MD_CTX_new();
    s.fFailed = s.pCtx == nullptr || EVP_DigestInit_ex(s.pCtx, EVP_sha256(), nullptr) != 1;
}

Sha256::~Sha256() = default;

void Sha256::Update(const void* pData, size_t cb) {
    State& s = *m_pState;
    if (s.fFailed || cb == 0) return;
    s.fFailed = EVP_DigestUpdate(s.pCtx, pData, cb) != 1;
}

std::string Sha256::FinalHex() {
    State& s = *m_pState;
    unsigned char rgDigest[EVP_MAX_MD_SIZE];
    unsigned int cbDigest = 0;
    const bool fOk = !s.fFailed && EVP_DigestFinal_ex(s.pCtx, rgDigest, &cbDigest) == 1 &&
                     cbDigest * 2 == DIGEST_HEX_CHARS;
    s.fFailed = true;  // spent either way
    if (!fOk) return std::string();
    static const char rgHex[] = "0123456789abcdef";
    std::string str;
    for (unsigned int i = 0; i < cbDigest; ++i) {
        str += rgHex[rgDigest[i] >> 4];
        str += rgHex[rgDigest[i] & 15];
    }
    return str;
}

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
    if (pstrHex->empty()) {
        *pstrError = "cannot be hashed: libcrypto's SHA-256 failed (out of memory)";
        return false;
    }
    return true;
}

std::string SumFilePath(const std::string& strImage) { return strImage + ".sha256"; }

std::string BaseName(const std::string& strPath) {
    const size_t nSlash = strPath.rfind('/');
    return nSlash == std::string::npos ? strPath : strPath.substr(nSlash + 1);
}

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

int ReadSumFile(const std::string& strImage, std::string* pstrHex, std::string* pstrError) {
    const std::string strPath = SumFilePath(strImage);
    struct stat st;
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
        if (fEscaped && !Unescape(strBody.substr(DIGEST_HEX_CHARS + 2), &strName)) continue;
        if (!IsHexDigest(strHex) || BaseName(strName) != strWanted) continue;
        *pstrHex = strHex;
        for (char& c : *pstrHex) c = static_cast<char>(c >= 'A' && c <= 'F' ? c - 'A' + 'a' : c);
        return 1;
    }
    *pstrError = strPath + ": no line \"<SHA-256>  " + strWanted + "\" in sha256sum's format";
    return -1;
}

SumFileWriter::~SumFileWriter() {
    if (!m_strTemp.empty()) unlink(m_strTemp.c_str());
}

bool SumFileWriter::Prepare(const std::string& strImage, const std::string& strHex, std::string* pstrError) {
    m_strPath = SumFilePath(strImage);
    const int fd = CreateFileBeside(m_strPath, &m_strTemp);
    if (fd < 0) {
        *pstrError = m_strPath + ": " + strerror(errno);
        return false;
    }
    const std::string strLine = SumLine(strHex, BaseName(strImage));
    const bool fOk = host::WriteFull(fd, strLine.data(), strLine.size()) && fsync(fd) == 0;
    const int nErr = errno;
    if (close(fd) != 0 || !fOk) {
        *pstrError = m_strPath + ": " + strerror(fOk ? errno : nErr);
        return false;
    }
    return true;
}

bool SumFileWriter::Commit(std::string* pstrError) {
    if (rename(m_strTemp.c_str(), m_strPath.c_str()) != 0 || !host::SyncFolder(m_strPath)) {
        *pstrError = m_strPath + ": " + strerror(errno);
        return false;
    }
    m_strTemp.clear();
    return true;
}

bool WriteSumFile(const std::string& strImage, const std::string& strHex, std::string* pstrError) {
    SumFileWriter writer;
    return writer.Prepare(strImage, strHex, pstrError) && writer.Commit(pstrError);
}
