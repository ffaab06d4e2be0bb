#include "imagetool/engine/sha256.h"

#include <dlfcn.h>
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

#include "imagetool/engine/image_reader.h"
#include "imagetool/engine/progress.h"
#include "workstation/file_io.h"
#include "workstation/page_buffer.h"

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

// libcrypto's SHA-256 (EVP), which picks its x86 SHA-extension or AVX2 code
// at run time. The library is loaded when the first hash is made: the
// commands that hash nothing neither map nor relocate it (about 1.6 MiB of
// memory). The headers give the functions' types; the package declares the
// dependency (CMakeLists.txt), which the linker no longer shows.
#define PLXCE_CRYPTO_FUNCTIONS(X) \
    X(OPENSSL_init_crypto)        \
    X(EVP_MD_CTX_new)             \
    X(EVP_MD_CTX_free)            \
    X(EVP_sha256)                 \
    X(EVP_DigestInit_ex)          \
    X(EVP_DigestUpdate)           \
    X(EVP_DigestFinal_ex)

struct Crypto {
#define PLXCE_CRYPTO_POINTER(NAME) decltype(&::NAME) NAME = nullptr;
    PLXCE_CRYPTO_FUNCTIONS(PLXCE_CRYPTO_POINTER)
#undef PLXCE_CRYPTO_POINTER
    std::string strError;  // why the library cannot be used; empty when it can
};

// Loaded once per process (thread-safe); the library stays loaded.
const Crypto& LibCrypto() {
    static const Crypto crypto = [] {
        Crypto c;
        const std::string strName = "libcrypto.so." + std::to_string(OPENSSL_VERSION_MAJOR);
        void* pLibrary = dlopen(strName.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (pLibrary == nullptr) {
            const char* pszWhy = dlerror();
            c.strError = "cannot load " + strName + ": " + (pszWhy ? pszWhy : "unknown reason");
            return c;
        }
#define PLXCE_CRYPTO_LOOKUP(NAME)                                         \
    c.NAME = reinterpret_cast<decltype(&::NAME)>(dlsym(pLibrary, #NAME)); \
    if (c.NAME == nullptr && c.strError.empty()) c.strError = strName + " has no " #NAME;
        PLXCE_CRYPTO_FUNCTIONS(PLXCE_CRYPTO_LOOKUP)
#undef PLXCE_CRYPTO_LOOKUP
        // The system's OpenSSL configuration is not read: a digest needs
        // none, and a configuration may load engines or providers into this
        // program.
        if (c.strError.empty() && c.OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr) != 1) {
            c.strError = "libcrypto cannot be initialised";
        }
        return c;
    }();
    return crypto;
}

}  // namespace

// A context that could not be made or fed leaves the object failed:
// FinalHex then returns "", never a digest of part of the data.
struct Sha256::State {
    EVP_MD_CTX* pCtx = nullptr;
    std::string strError;
    ~State() {
        if (pCtx) LibCrypto().EVP_MD_CTX_free(pCtx);
    }
};

Sha256::Sha256() : m_pState(new State) {
    State& s = *m_pState;
    const Crypto& c = LibCrypto();
    s.strError = c.strError;
    if (!s.strError.empty()) return;
    s.pCtx = c.EVP_MD_CTX_new();
    if (s.pCtx == nullptr || c.EVP_DigestInit_ex(s.pCtx, c.EVP_sha256(), nullptr) != 1) {
        s.strError = "libcrypto's SHA-256 cannot be set up (out of memory)";
    }
}

Sha256::~Sha256() = default;

void Sha256::Update(const void* pData, size_t cb) {
    State& s = *m_pState;
    if (!s.strError.empty() || cb == 0) return;
    if (LibCrypto().EVP_DigestUpdate(s.pCtx, pData, cb) != 1) s.strError = "libcrypto's SHA-256 failed";
}

std::string Sha256::FinalHex() {
    State& s = *m_pState;
    unsigned char rgDigest[EVP_MAX_MD_SIZE];
    unsigned int cbDigest = 0;
    if (s.strError.empty() &&
        (LibCrypto().EVP_DigestFinal_ex(s.pCtx, rgDigest, &cbDigest) != 1 || cbDigest * 2 != DIGEST_HEX_CHARS)) {
        s.strError = "libcrypto's SHA-256 failed";
    }
    if (!s.strError.empty()) return std::string();
    s.strError = "the digest was taken already";  // spent
    static const char rgHex[] = "0123456789abcdef";
    std::string str;
    for (unsigned int i = 0; i < cbDigest; ++i) {
        str += rgHex[rgDigest[i] >> 4];
        str += rgHex[rgDigest[i] & 15];
    }
    return str;
}

const std::string& Sha256::Error() const { return m_pState->strError; }

bool HashFile(const ImageReader& reader, Progress* pProgress, std::string* pstrHex, std::string* pstrError) {
    ws::PageBuffer buffer;
    if (!buffer.Allocate(HASH_READ_BYTES)) {
        *pstrError = "cannot be hashed: out of memory";
        return false;
    }
    Sha256 sha;
    const uint64_t qwLength = reader.Length();
    for (uint64_t qwDone = 0; qwDone < qwLength;) {
        const size_t cb =
            static_cast<size_t>(qwLength - qwDone < HASH_READ_BYTES ? qwLength - qwDone : HASH_READ_BYTES);
        if (!reader.Read(qwDone, buffer.Data(), cb)) {
            *pstrError = "cannot be read at byte " + std::to_string(qwDone);
            return false;
        }
        sha.Update(buffer.Data(), cb);
        if (pProgress) pProgress->Add(cb);
        qwDone += cb;
    }
    *pstrHex = sha.FinalHex();
    if (pstrHex->empty()) {
        *pstrError = "cannot be hashed: " + sha.Error();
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

bool SumFileWriter::Prepare(const std::string& strImage, const std::string& strHex, std::string* pstrError) {
    const std::string strPath = SumFilePath(strImage);
    std::string strWhy;
    if (!m_file.Create(strPath, "a sum file", &strWhy)) {
        *pstrError = strPath + ": " + strWhy;
        return false;
    }
    const std::string strLine = SumLine(strHex, BaseName(strImage));
    if (!ws::WriteFull(m_file.Fd(), strLine.data(), strLine.size())) {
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

bool SumFileWriter::SyncFolder(std::string* pstrError) {
    std::string strWhy;
    if (m_file.SyncFolder(&strWhy)) return true;
    *pstrError = m_file.Path() + " is in place, but " + strWhy;
    return false;
}

bool WriteSumFile(const std::string& strImage, const std::string& strHex, std::string* pstrError) {
    SumFileWriter writer;
    return writer.Prepare(strImage, strHex, pstrError) && writer.Commit(pstrError);
}
