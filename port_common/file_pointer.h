// SetFilePointer's arithmetic over a port's own 64-bit seek: the distance
// from its low and high parts, and the 32-bit result.
#pragma once

#include <cstdint>

#include "platform/ce.h"

namespace port_common {

// Moves a file's position with seek(llDistance, dwMoveMethod, &ullNew),
// which returns false with the last error set when it fails. Without a
// high part the distance is the signed 32-bit value alone, and a position
// the 32-bit result cannot carry is refused (ERROR_INVALID_PARAMETER, the
// position put back). Returns the new position's low 32 bits (its high
// part in *plDistanceHigh) with ERROR_SUCCESS, or INVALID_SET_FILE_POINTER.
template <class Seek>
DWORD SetFilePointerBy(Seek&& seek, LONG lDistance, LONG* plDistanceHigh, DWORD dwMoveMethod) {
    const int64_t llDistance =
        plDistanceHigh
            ? static_cast<int64_t>((static_cast<uint64_t>(*plDistanceHigh) << 32) | static_cast<uint32_t>(lDistance))
            : static_cast<int64_t>(lDistance);
    uint64_t ullOld = 0, ullNew = 0;
    if (!seek(int64_t{0}, DWORD{FILE_CURRENT}, &ullOld) || !seek(llDistance, dwMoveMethod, &ullNew)) {
        return INVALID_SET_FILE_POINTER;
    }
    if (plDistanceHigh == nullptr && ullNew > 0xFFFFFFFFu) {
        uint64_t ullIgnored = 0;
        seek(static_cast<int64_t>(ullOld), DWORD{FILE_BEGIN}, &ullIgnored);
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_SET_FILE_POINTER;
    }
    if (plDistanceHigh) *plDistanceHigh = static_cast<LONG>(ullNew >> 32);
    SetLastError(ERROR_SUCCESS);  // tells a low part of 0xFFFFFFFF from a failure
    return static_cast<DWORD>(ullNew);
}

}  // namespace port_common
