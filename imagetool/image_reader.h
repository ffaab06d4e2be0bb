// An image file or disk opened for reading only, on the host: its length,
// reads at byte offsets, and the adapters through which the product's
// checks (restore/image_source.h) and its FAT engine (a FatVolume's read
// callback) read it. Nothing here ever writes to the file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "fat/fat_volume.h"
#include "restore/image_source.h"

class ImageReader {
  public:
    ImageReader() = default;
    ~ImageReader();
    ImageReader(const ImageReader&) = delete;
    ImageReader& operator=(const ImageReader&) = delete;

    // Opens a regular file or a block device read-only. False with
    // *pstrError holding the reason (the system's text) otherwise.
    bool Open(const std::string& strPath, std::string* pstrError);
    // Reads exactly cb bytes at qwOffset; false when fewer are there or the
    // read fails.
    bool Read(uint64_t qwOffset, void* pBuffer, size_t cb) const;
    uint64_t Length() const { return m_qwLength; }
    const std::string& Path() const { return m_strPath; }
    int Fd() const { return m_fd; }
    bool IsBlockDevice() const { return m_fBlockDevice; }
    // Device and inode, to tell whether two paths name one file.
    uint64_t Device() const { return m_qwDevice; }
    uint64_t Inode() const { return m_qwInode; }

  private:
    int m_fd = -1;
    uint64_t m_qwLength = 0;
    bool m_fBlockDevice = false;
    uint64_t m_qwDevice = 0;
    uint64_t m_qwInode = 0;
    std::string m_strPath;
};

// The restore's view of the file: the bytes at offsets, with the restore's
// own limit on how far a file can be positioned.
ImageSource ReaderImageSource(const ImageReader* pReader);

// The sectors of a FatVolume stored in an ImageReader: sector s of the
// volume's backing store lies at byte qwBase + 512 * s (qwBase 512 behind
// an image header, 0 for a disk or a headerless file). Set pVolume->pDevice
// to a VolumeStore and pfnReadSectors to ReadStoreSectors.
struct VolumeStore {
    const ImageReader* pReader;
    uint64_t qwBase;
    // The sectors the store holds from its sector 0.
    uint64_t Sectors() const;
};
int ReadStoreSectors(FatVolume* pVolume, uint32_t dwFirst, uint32_t dwCount, void* pBuffer, uint32_t cbBuffer);
