// Page-aligned buffers (page_buffer.h): portable, over the aligned forms of
// operator new, which take large buffers from fresh mappings as malloc does.

#include "workstation/page_buffer.h"

#include <new>

namespace ws {

void* AllocatePages(size_t cb) noexcept {
    return ::operator new[](cb == 0 ? 1 : cb, std::align_val_t(PAGE_BYTES), std::nothrow);
}

void FreePages(void* pb) noexcept {
    if (pb != nullptr) ::operator delete[](pb, std::align_val_t(PAGE_BYTES));
}

PageBuffer& PageBuffer::operator=(PageBuffer&& other) noexcept {
    if (this != &other) {
        Release();
        m_pb = other.m_pb;
        m_cb = other.m_cb;
        m_cbUsed = other.m_cbUsed;
        other.m_pb = nullptr;
        other.m_cb = other.m_cbUsed = 0;
    }
    return *this;
}

bool PageBuffer::Allocate(size_t cb) {
    if (m_pb != nullptr && cb <= m_cb) {
        m_cbUsed = cb;
        return true;
    }
    Release();
    m_pb = static_cast<uint8_t*>(AllocatePages(cb));
    if (m_pb == nullptr) return false;
    m_cb = m_cbUsed = cb;
    return true;
}

void PageBuffer::Release() {
    FreePages(m_pb);
    m_pb = nullptr;
    m_cb = m_cbUsed = 0;
}

}  // namespace ws
