// A buffer for moving sectors between the image file and the disk, aligned
// to a page: the OS copies into and out of page-aligned buffers fastest.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>

class TransferBuffer {
  public:
    static constexpr size_t ALIGNMENT = 4096;

    TransferBuffer() = default;
    ~TransferBuffer() { Release(); }
    TransferBuffer(const TransferBuffer&) = delete;
    TransferBuffer& operator=(const TransferBuffer&) = delete;

    // Obtains cb bytes (uninitialised); false when they cannot be had.
    bool Allocate(size_t cb) {
        Release();
        m_pb = static_cast<uint8_t*>(::operator new[](cb, std::align_val_t(ALIGNMENT), std::nothrow));
        return m_pb != nullptr;
    }
    void Release() {
        if (m_pb) ::operator delete[](m_pb, std::align_val_t(ALIGNMENT));
        m_pb = nullptr;
    }
    uint8_t* Get() const { return m_pb; }

  private:
    uint8_t* m_pb = nullptr;
};
