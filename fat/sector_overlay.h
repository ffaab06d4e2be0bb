// A copy-on-write overlay over a volume's backing store. Once installed, the
// volume reads the store with the sectors written through it laid over, and
// every write goes into the overlay, in memory: the store itself is never
// written. A capture applies the date stamp and the folder exclusion to the
// overlay, so that the image differs from the unit's disk while the disk is
// never changed, whatever happens to the capture.
//
// The overlay's room is reserved in advance (OverlayReserve), so that no
// allocation is needed once the capture has taken the unit's volume off
// line: a write that does not fit fails with IO_NO_MEMORY.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "fat/fat_volume.h"

struct SectorOverlay {
    FatVolume store = {};                  // the backing store's pDevice and read callback, as they were
    std::unique_ptr<uint8_t[]> pSectors;   // the written sectors' bytes, by slot
    std::unique_ptr<uint32_t[]> pNumbers;  // the sector number of each slot, in ascending order of sector
    std::unique_ptr<uint32_t[]> pSlots;    // the slot of each entry of pNumbers
    uint32_t cCapacity = 0;                // sectors the overlay can hold
    uint32_t cUsed = 0;                    // sectors it holds
};

// Reserves room for cSectors sectors (512 bytes each), dropping what the
// overlay held. False when the memory cannot be had.
bool OverlayReserve(SectorOverlay* pOverlay, uint32_t cSectors);

// Puts the overlay between the volume and its backing store: the volume's
// pDevice and pfnReadSectors are kept in the overlay's store record, and the
// volume reads and writes through the overlay from now on. The volume must
// use 512-byte sectors (every volume OpenVolume opens does). The overlay
// must outlive the volume's use.
void InstallOverlay(FatVolume* pVolume, SectorOverlay* pOverlay);

// Lays the overlay's sectors over dwCount sectors from dwFirst that the
// caller read from the store itself into pBuffer (dwCount * 512 bytes).
void ApplyOverlay(const SectorOverlay& overlay, uint32_t dwFirst, uint32_t dwCount, uint8_t* pBuffer);

// The sector callbacks of an overlaid volume (pDevice is the SectorOverlay).
// A read is the store's read (its code when it fails) with the overlay laid
// over; a write copies whole sectors into the overlay: IO_NO_MEMORY when
// they do not fit its room.
int OverlayRead(FatVolume* pVolume, uint32_t dwFirst, uint32_t dwCount, void* pBuffer, uint32_t cbBuffer);
int OverlayWrite(FatVolume* pVolume, uint32_t dwFirst, uint32_t dwCount, void* pBuffer, uint32_t cbBuffer);
