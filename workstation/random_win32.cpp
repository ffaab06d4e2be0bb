// The system's random bytes on Windows (files.h): BCryptGenRandom, in a
// file of its own so that only a program that asks for them imports CNG.

// <windows.h> first: the system headers below stand on it.
#include "workstation/system_win32.h"

#include <bcrypt.h>

#include <cerrno>
#include <climits>

#include "workstation/files.h"

namespace ws {

bool RandomBytes(void* pBuffer, size_t cb) {
    if (cb > ULONG_MAX) {
        errno = EINVAL;
        return false;
    }
    if (BCryptGenRandom(nullptr, static_cast<PUCHAR>(pBuffer), static_cast<ULONG>(cb),
                        BCRYPT_USE_SYSTEM_PREFERRED_RNG) == 0) {
        return true;
    }
    errno = EIO;
    return false;
}

}  // namespace ws
