// SHA-256 on Linux (sha256.h): libcrypto's.

#include <dlfcn.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <string>

#include "imagetool/engine/sha256.h"

namespace {

constexpr unsigned int DIGEST_BYTES = 32;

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
        (LibCrypto().EVP_DigestFinal_ex(s.pCtx, rgDigest, &cbDigest) != 1 || cbDigest != DIGEST_BYTES)) {
        s.strError = "libcrypto's SHA-256 failed";
    }
    if (!s.strError.empty()) return std::string();
    s.strError = "the digest was taken already";  // spent
    return DigestHex(rgDigest, cbDigest);
}

const std::string& Sha256::Error() const { return m_pState->strError; }
