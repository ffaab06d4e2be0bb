// One bit per cluster number: the clusters a walk has met, a check has
// claimed, or a pass has laid a chain over. Numbers at or past the size
// read as set and are never stored, so a damaged number cannot write
// outside the bits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

class ClusterBitmap {
  public:
    // Room for clusters 0 .. dwClusters - 1, all clear; false, with no room,
    // when the memory cannot be had.
    bool Allocate(uint32_t dwClusters) {
        const size_t cWords = (static_cast<size_t>(dwClusters) + 63) / 64;
        m_pWords.reset(new (std::nothrow) uint64_t[cWords == 0 ? 1 : cWords]);
        m_dwClusters = m_pWords ? dwClusters : 0;
        if (m_pWords) memset(m_pWords.get(), 0, (cWords == 0 ? 1 : cWords) * sizeof(uint64_t));
        return m_pWords != nullptr;
    }
    bool Ready() const { return m_pWords != nullptr; }
    uint32_t Size() const { return m_dwClusters; }
    bool Test(uint32_t c) const { return c >= m_dwClusters || ((m_pWords[c / 64] >> (c % 64)) & 1) != 0; }
    void Set(uint32_t c) {
        if (c < m_dwClusters) m_pWords[c / 64] |= uint64_t{1} << (c % 64);
    }
    // Sets the cluster's bit; false when it was set already (or lies past
    // the size).
    bool TestAndSet(uint32_t c) {
        if (Test(c)) return false;
        Set(c);
        return true;
    }

  private:
    std::unique_ptr<uint64_t[]> m_pWords;
    uint32_t m_dwClusters = 0;
};
