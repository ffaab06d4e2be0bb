// Page-aligned buffers for every byte that crosses into the kernel: the
// system copies into and out of a buffer that starts on a page several
// times faster than one that starts a few bytes past it (what a large
// std::vector or new[] gives), and a device opened for direct I/O takes
// nothing else. One allocator for the request cache, plxce-image's blocks,
// windows, gather and hash buffers, and the port's transfers.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ws {

constexpr size_t PAGE_BYTES = 4096;

// cb bytes (uninitialised) starting on a page, or nullptr when they cannot
// be had; released with FreePages. cb 0 gives a valid, unusable pointer.
void* AllocatePages(size_t cb) noexcept;
void FreePages(void* pb) noexcept;

// One owner's page-aligned buffer: empty until Allocate, released when it
// goes; moved, never copied.
class PageBuffer {
  public:
    PageBuffer() = default;
    ~PageBuffer() { Release(); }
    PageBuffer(PageBuffer&& other) noexcept : m_pb(other.m_pb), m_cb(other.m_cb), m_cbUsed(other.m_cbUsed) {
        other.m_pb = nullptr;
        other.m_cb = other.m_cbUsed = 0;
    }
    PageBuffer& operator=(PageBuffer&& other) noexcept;
    PageBuffer(const PageBuffer&) = delete;
    PageBuffer& operator=(const PageBuffer&) = delete;

    // Makes room for cb bytes (keeping none of the old ones when it must
    // grow); Size() becomes cb. False, the buffer empty, when they cannot
    // be had.
    bool Allocate(size_t cb);
    // Sets how many of the bytes held are in use (at most the capacity).
    void Resize(size_t cb) { m_cbUsed = cb <= m_cb ? cb : m_cb; }
    void Release();
    uint8_t* Data() const { return m_pb; }
    size_t Size() const { return m_cbUsed; }
    size_t Capacity() const { return m_cb; }
    bool Empty() const { return m_pb == nullptr; }

  private:
    uint8_t* m_pb = nullptr;
    size_t m_cb = 0;      // bytes held
    size_t m_cbUsed = 0;  // bytes in use
};

}  // namespace ws
