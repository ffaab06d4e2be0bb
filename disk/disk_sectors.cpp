#include "disk/disk_sectors.h"

namespace {

int TransferFailure(const DiskDevice& device) {
    return device.dwLastError == ERROR_SECTOR_NOT_FOUND ? IO_DAMAGED : IO_ERROR;
}

int Read(void* pContext, uint32_t dwFirst, uint32_t dwCount, void* pBuffer, uint32_t cbBuffer) {
    return ReadDiskSectors(static_cast<DiskDevice*>(pContext), dwFirst, dwCount, pBuffer, cbBuffer);
}

int Write(void* pContext, uint32_t dwFirst, uint32_t dwCount, const void* pBuffer, uint32_t cbBuffer) {
    return WriteDiskSectors(static_cast<DiskDevice*>(pContext), dwFirst, dwCount, pBuffer, cbBuffer);
}

int Flush(void* pContext) { return FlushDisk(static_cast<DiskDevice*>(pContext)); }

int Size(void* pContext, uint64_t* pqwSectors) {
    *pqwSectors = static_cast<const DiskDevice*>(pContext)->dwTotalSectors;
    return IO_OK;
}

}  // namespace

int ReadDiskSectors(DiskDevice* pDevice, uint32_t dwFirst, uint32_t dwCount, void* pBuffer, uint32_t cbBuffer) {
    pDevice->dwLastError = ERROR_SUCCESS;
    return pDevice->ReadSectors(dwFirst, dwCount, pBuffer, cbBuffer) ? IO_OK : TransferFailure(*pDevice);
}

int WriteDiskSectors(DiskDevice* pDevice, uint32_t dwFirst, uint32_t dwCount, const void* pBuffer, uint32_t cbBuffer) {
    pDevice->dwLastError = ERROR_SUCCESS;
    return pDevice->WriteSectors(dwFirst, dwCount, pBuffer, cbBuffer) ? IO_OK : TransferFailure(*pDevice);
}

int FlushDisk(DiskDevice* pDevice) { return pDevice->Flush() ? IO_OK : IO_ERROR; }

SectorDevice DiskSectors(DiskDevice* pDevice) { return SectorDevice{pDevice, Read, Write, Flush, Size}; }
