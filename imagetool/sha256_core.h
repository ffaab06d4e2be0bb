// The SHA-256 compression function (FIPS 180-4): a portable one, and one
// with the x86 SHA extensions where the processor has them. Sha256
// (sha256.h) picks the fast one at run time; both are tested against each
// other and against NIST's vectors.
#pragma once

#include <cstddef>
#include <cstdint>

// Updates the eight state words with nBlocks 64-byte blocks.
void Sha256BlocksPortable(uint32_t state[8], const uint8_t* pData, size_t nBlocks);
// The same with the SHA extensions; only where Sha256HasShaExtensions().
void Sha256BlocksSha(uint32_t state[8], const uint8_t* pData, size_t nBlocks);
bool Sha256HasShaExtensions();
