// Page-aligned allocations on Linux (page_buffer.h): the aligned forms of
// operator new, which take large buffers from fresh mappings as malloc does.

#include <new>

#include "workstation/page_buffer.h"

namespace ws {

void* AllocatePages(size_t cb) noexcept {
    return ::operator new[](cb == 0 ? 1 : cb, std::align_val_t(PAGE_BYTES), std::nothrow);
}

void FreePages(void* pb) noexcept {
    if (pb != nullptr) ::operator delete[](pb, std::align_val_t(PAGE_BYTES));
}

}  // namespace ws
