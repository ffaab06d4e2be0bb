// Page-aligned buffers (page_buffer.h): the owner of one, portable over
// each system's AllocatePages (page_buffer_linux.cpp, page_buffer_win32.cpp).

#include "workstation/page_buffer.h"

namespace ws {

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
