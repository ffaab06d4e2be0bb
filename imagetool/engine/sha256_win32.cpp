// SHA-256 on Windows (sha256.h): the system's own, CNG's BCrypt hash
// (bcrypt.dll, part of every Windows since Vista; nothing to ship or load
// by hand).

#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <bcrypt.h>

#include <string>

#include "imagetool/engine/sha256.h"

namespace {

constexpr ULONG DIGEST_BYTES = 32;
// One update hands CNG at most this much (its length is a ULONG).
constexpr size_t MAX_UPDATE_BYTES = size_t{1} << 30;

}  // namespace

// A hash that could not be made or fed leaves the object failed: FinalHex
// then returns "", never a digest of part of the data.
struct Sha256::State {
    BCRYPT_HASH_HANDLE hHash = nullptr;
    std::string strError;
    ~State() {
        if (hHash) BCryptDestroyHash(hHash);
    }
};

Sha256::Sha256() : m_pState(new State) {
    // The algorithm's handle is opened once per process and kept.
    static BCRYPT_ALG_HANDLE s_hAlgorithm = [] {
        BCRYPT_ALG_HANDLE h = nullptr;
        return BCryptOpenAlgorithmProvider(&h, BCRYPT_SHA256_ALGORITHM, nullptr, 0) == 0 ? h : nullptr;
    }();
    if (s_hAlgorithm == nullptr || BCryptCreateHash(s_hAlgorithm, &m_pState->hHash, nullptr, 0, nullptr, 0, 0) != 0) {
        m_pState->strError = "the system's SHA-256 (CNG) cannot be set up";
    }
}

Sha256::~Sha256() = default;

void Sha256::Update(const void* pData, size_t cb) {
    State& s = *m_pState;
    const auto* pb = static_cast<const unsigned char*>(pData);
    while (s.strError.empty() && cb > 0) {
        const size_t cbPiece = cb < MAX_UPDATE_BYTES ? cb : MAX_UPDATE_BYTES;
        if (BCryptHashData(s.hHash, const_cast<PUCHAR>(pb), static_cast<ULONG>(cbPiece), 0) != 0) {
            s.strError = "the system's SHA-256 (CNG) failed";
        }
        pb += cbPiece;
        cb -= cbPiece;
    }
}

std::string Sha256::FinalHex() {
    State& s = *m_pState;
    unsigned char rgDigest[DIGEST_BYTES];
    if (s.strError.empty() && BCryptFinishHash(s.hHash, rgDigest, DIGEST_BYTES, 0) != 0) {
        s.strError = "the system's SHA-256 (CNG) failed";
    }
    if (!s.strError.empty()) return std::string();
    s.strError = "the digest was taken already";  // spent
    return DigestHex(rgDigest, DIGEST_BYTES);
}

const std::string& Sha256::Error() const { return m_pState->strError; }
