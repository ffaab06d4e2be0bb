// Little-endian field access by byte offset. Every on-disk record (MBR,
// boot sector, directory entry, image header, SMBIOS structure) is read and
// written through these helpers, never by casting structs over buffers.
#pragma once

#include <cstddef>
#include <cstdint>

inline uint8_t LeGet8(const uint8_t* p, size_t off) { return p[off]; }
inline uint16_t LeGet16(const uint8_t* p, size_t off) { return static_cast<uint16_t>(p[off] | (p[off + 1] << 8)); }
inline uint32_t LeGet32(const uint8_t* p, size_t off) {
    return static_cast<uint32_t>(p[off]) | (static_cast<uint32_t>(p[off + 1]) << 8) |
           (static_cast<uint32_t>(p[off + 2]) << 16) | (static_cast<uint32_t>(p[off + 3]) << 24);
}
inline void LePut8(uint8_t* p, size_t off, uint8_t v) { p[off] = v; }
inline void LePut16(uint8_t* p, size_t off, uint16_t v) {
    p[off] = static_cast<uint8_t>(v);
    p[off + 1] = static_cast<uint8_t>(v >> 8);
}
inline void LePut32(uint8_t* p, size_t off, uint32_t v) {
    p[off] = static_cast<uint8_t>(v);
    p[off + 1] = static_cast<uint8_t>(v >> 8);
    p[off + 2] = static_cast<uint8_t>(v >> 16);
    p[off + 3] = static_cast<uint8_t>(v >> 24);
}
