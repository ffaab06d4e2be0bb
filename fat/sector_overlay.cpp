/*
 * Written sectors are held in memory under an index sorted by sector number, and reads take the
 * store's data first and then copy the held sectors over it. Reads and writes share that index: a
 * write adds to it or overwrites a held sector, a read searches it. Room has to be reserved before
 * the first write, because writing never allocates.
 */
#include "fat/sector_overlay.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "ondisk/fat_layout.h"

namespace {

uint8_t* SlotBytes(const SectorOverlay& overlay, uint32_t dwSlot) {
    return overlay.pSectors.get() + static_cast<size_t>(dwSlot) * SECTOR_BYTES;
}

// The first entry of pNumbers that is not below dwSector.
uint32_t LowerBound(const SectorOverlay& overlay, uint32_t dwSector) {
    const uint32_t* pBegin = overlay.pNumbers.get();
    return static_cast<uint32_t>(std::lower_bound(pBegin, pBegin + overlay.cUsed, dwSector) - pBegin);
}

// The bytes of the overlay's copy of dwSector, given a slot when it has none
// yet (a write fills it whole); nullptr when the room is used up.
uint8_t* SectorCopy(SectorOverlay* pOverlay, uint32_t dwSector) {
    // Slots are handed out in order of first write and their bytes never move; only the two index
    // arrays shift to stay sorted. Writing sector 9 and then 4 leaves pNumbers {4, 9} and pSlots
    // {1, 0}. A sector already held is found before the capacity test, so it can be rewritten even
    // when the overlay is full.
    const uint32_t i = LowerBound(*pOverlay, dwSector);
    if (i < pOverlay->cUsed && pOverlay->pNumbers[i] == dwSector) return SlotBytes(*pOverlay, pOverlay->pSlots[i]);
    if (pOverlay->cUsed == pOverlay->cCapacity) return nullptr;
    const uint32_t dwSlot = pOverlay->cUsed;
    const size_t cMoved = pOverlay->cUsed - i;
    memmove(pOverlay->pNumbers.get() + i + 1, pOverlay->pNumbers.get() + i, cMoved * sizeof(uint32_t));
    memmove(pOverlay->pSlots.get() + i + 1, pOverlay->pSlots.get() + i, cMoved * sizeof(uint32_t));
    pOverlay->pNumbers[i] = dwSector;
    pOverlay->pSlots[i] = dwSlot;
    ++pOverlay->cUsed;
    return SlotBytes(*pOverlay, dwSlot);
}

}  // namespace

bool OverlayReserve(SectorOverlay* pOverlay, uint32_t cSectors) {
    pOverlay->pSectors.reset(new (std::nothrow) uint8_t[static_cast<size_t>(cSectors) * SECTOR_BYTES]);
    pOverlay->pNumbers.reset(new (std::nothrow) uint32_t[cSectors]);
    pOverlay->pSlots.reset(new (std::nothrow) uint32_t[cSectors]);
    pOverlay->cUsed = 0;
    const bool fReserved = pOverlay->pSectors && pOverlay->pNumbers && pOverlay->pSlots;
    // With capacity 0 after a failed allocation, SectorCopy returns nullptr before it touches an
    // array that may be null.
    pOverlay->cCapacity = fReserved ? cSectors : 0;
    return fReserved;
}

void InstallOverlay(FatVolume* pVolume, SectorOverlay* pOverlay) {
    // The store's callback must be saved before the volume's fields are replaced. Installing the
    // same overlay twice would make it its own store, and reads would recurse without end.
    pOverlay->store.pDevice = pVolume->pDevice;
    pOverlay->store.pfnReadSectors = pVolume->pfnReadSectors;
    pVolume->pDevice = pOverlay;
    pVolume->pfnReadSectors = OverlayRead;
    pVolume->pfnWriteSectors = OverlayWrite;
}

void ApplyOverlay(const SectorOverlay& overlay, uint32_t dwFirst, uint32_t dwCount, uint8_t* pBuffer) {
    for (uint32_t i = LowerBound(overlay, dwFirst); i < overlay.cUsed; ++i) {
        const uint32_t dwSector = overlay.pNumbers[i];
        // LowerBound guarantees dwSector >= dwFirst, so the difference cannot wrap, and dwFirst +
        // dwCount, which could overflow, is never formed. For 8 sectors from 100, sector 107 lands
        // at byte 3584 and 108 ends the loop.
        if (dwSector - dwFirst >= dwCount) break;
        memcpy(pBuffer + static_cast<size_t>(dwSector - dwFirst) * SECTOR_BYTES, SlotBytes(overlay, overlay.pSlots[i]),
               SECTOR_BYTES);
    }
}

int OverlayRead(FatVolume* pVolume, uint32_t dwFirst, uint32_t dwCount, void* pBuffer, uint32_t cbBuffer) {
    auto* pOverlay = static_cast<SectorOverlay*>(pVolume->pDevice);
    if (static_cast<uint64_t>(dwCount) * SECTOR_BYTES > cbBuffer) return IO_ERROR;
    // The callback gets the store record, since the volume's own pDevice now points to the
    // overlay.
    const int nResult = pOverlay->store.pfnReadSectors(&pOverlay->store, dwFirst, dwCount, pBuffer, cbBuffer);
    if (nResult < 0) return nResult;
    ApplyOverlay(*pOverlay, dwFirst, dwCount, static_cast<uint8_t*>(pBuffer));
    return IO_OK;
}

int OverlayWrite(FatVolume* pVolume, uint32_t dwFirst, uint32_t dwCount, void* pBuffer, uint32_t cbBuffer) {
    auto* pOverlay = static_cast<SectorOverlay*>(pVolume->pDevice);
    if (static_cast<uint64_t>(dwCount) * SECTOR_BYTES > cbBuffer) return IO_ERROR;
    const uint8_t* pb = static_cast<const uint8_t*>(pBuffer);
    for (uint32_t k = 0; k < dwCount; ++k) {
        uint8_t* pCopy = SectorCopy(pOverlay, dwFirst + k);
        // Sectors copied before the room ran out stay in the overlay, so a failed write can be
        // partly visible to later reads.
        if (pCopy == nullptr) return IO_NO_MEMORY;
        memcpy(pCopy, pb + static_cast<size_t>(k) * SECTOR_BYTES, SECTOR_BYTES);
    }
    return IO_OK;
}
