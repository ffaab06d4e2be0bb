// A device of whole sectors, the one shape of every disk the operations
// read and write (the model: the method table of a file in SQLite): an
// object and its four methods. Each concrete disk (the unit's DiskDevice,
// a workstation's disk, a disk in memory) is adapted to it once; the
// phases reach a disk only through it. Every method returns 0 or a
// negative code of io/io_result.h.
#pragma once

#include <cstdint>

#include "io/io_result.h"

struct SectorDevice {
    void* pContext;
    // Reads or writes dwCount sectors from dwFirst with a buffer of
    // cbBuffer bytes: all of them, or it fails (IO_DAMAGED for sectors the
    // device does not have, IO_ERROR for a failed transfer or a buffer
    // smaller than the sectors, refused without any transfer).
    int (*pfnRead)(void* pContext, uint32_t dwFirst, uint32_t dwCount, void* pBuffer, uint32_t cbBuffer);
    // Null on a device that is only read (a dry run).
    int (*pfnWrite)(void* pContext, uint32_t dwFirst, uint32_t dwCount, const void* pBuffer, uint32_t cbBuffer);
    // Puts every sector written so far on stable storage: a failure when
    // some of them may be lost. Null: nothing is held back.
    int (*pfnFlush)(void* pContext);
    // The sectors the device holds.
    int (*pfnSize)(void* pContext, uint64_t* pqwSectors);
};

// The methods, with a missing one answered as the device would: no write
// or size is a failure, no flush holds nothing back.
inline int DeviceRead(const SectorDevice& device, uint32_t dwFirst, uint32_t dwCount, void* pBuffer,
                      uint32_t cbBuffer) {
    return device.pfnRead ? device.pfnRead(device.pContext, dwFirst, dwCount, pBuffer, cbBuffer) : IO_ERROR;
}
inline int DeviceWrite(const SectorDevice& device, uint32_t dwFirst, uint32_t dwCount, const void* pBuffer,
                       uint32_t cbBuffer) {
    return device.pfnWrite ? device.pfnWrite(device.pContext, dwFirst, dwCount, pBuffer, cbBuffer) : IO_ERROR;
}
inline int DeviceFlush(const SectorDevice& device) {
    return device.pfnFlush ? device.pfnFlush(device.pContext) : IO_OK;
}
inline int DeviceSize(const SectorDevice& device, uint64_t* pqwSectors) {
    return device.pfnSize ? device.pfnSize(device.pContext, pqwSectors) : IO_ERROR;
}
