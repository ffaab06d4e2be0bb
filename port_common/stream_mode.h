// The C runtime's side of _wfopen as every port serves it: what a mode
// string asks for, and the errno value a failed open leaves.
#pragma once

#include "platform/ce.h"

namespace port_common {

// The access and disposition a mode string asks for, whether it appends,
// and the mode as a C runtime takes it ("r", "w+", ...).
struct StreamMode {
    DWORD dwAccess = 0;
    DWORD dwDisposition = 0;
    bool fAppend = false;
    char szMode[3] = {0, 0, 0};
};

// Reads a mode: r, w or a, optionally followed by '+', 'b' and 't'. False
// for any other mode.
bool ParseStreamMode(LPCWSTR pszMode, StreamMode* pMode);

// errno for a stream open that failed with a unit error code (EIO for a
// code without one of its own).
int ErrnoFromError(DWORD dwError);

}  // namespace port_common
