// Page-aligned allocations on Windows (page_buffer.h): the C runtime's
// aligned heap, whose large blocks come from fresh virtual memory as
// VirtualAlloc's do, without rounding every small buffer up to the 64 KiB
// of a reservation.

#include <malloc.h>

#include "workstation/page_buffer.h"

namespace ws {

void* AllocatePages(size_t cb) noexcept { return _aligned_malloc(cb == 0 ? 1 : cb, PAGE_BYTES); }

void FreePages(void* pb) noexcept {
    if (pb != nullptr) _aligned_free(pb);
}

}  // namespace ws
