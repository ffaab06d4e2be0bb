// "\Hard Disk\": the files of DSK1:'s first partition, as every port serves
// them while that store is mounted, through the product's FAT engine core
// over the device's backing file. Existing files can be opened (names
// matched without regard to case on long or 8.3 names, in the root and in
// folders), read, written in place within their size, positioned and sized,
// and their attributes read and set. Nothing is created, grown, shrunk or
// deleted, and directory times are left as they are, so a write that puts
// back what was there leaves the volume byte for byte as it was.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "fat/fat_volume.h"
#include "ondisk/fat_layout.h"
#include "platform/ce.h"

namespace port_common {

constexpr int FLASH_DEVICE = 1;  // "\Hard Disk" is DSK1:'s first partition

// The device's backing file as the flash volume reads and writes it.
class VolumeBacking {
  public:
    virtual ~VolumeBacking() = default;
    // Move exactly cb bytes at byte offset qwOffset; false otherwise.
    virtual bool ReadAt(uint64_t qwOffset, void* pBuffer, size_t cb) = 0;
    virtual bool WriteAt(uint64_t qwOffset, const void* pBuffer, size_t cb) = 0;
    // Whether the backing may be written (WriteAt is never called otherwise).
    virtual bool Writable() const = 0;
    // Puts what was written on stable storage; false with the last error
    // set (ERROR_WRITE_FAULT, or ERROR_DISK_FULL).
    virtual bool Flush() = 0;
};

// A port's opener of DSK1:'s backing for the flash volume: the backing,
// with the device's sector size in *pdwSectorBytes, or nullptr.
using FlashBackingOpener = std::unique_ptr<VolumeBacking> (*)(DWORD* pdwSectorBytes);

// True when pszPath lies under "\Hard Disk" (the flash volume's mount
// point, letters in any case; '\' or '/' as separators); *pstrName gets the
// rest after the separator (possibly empty).
bool IsFlashVolumePath(LPCWSTR pszPath, std::u16string* pstrName);

// One open file (or folder, for its attributes) of the flash volume, with
// its own volume record. Every operation returns false with the last error
// set when it fails. Reads, writes and attributes work only while DSK1:'s
// store stays mounted (ERROR_NOT_READY otherwise).
class FlashFile {
  public:
    FlashFile();
    ~FlashFile();
    FlashFile(const FlashFile&) = delete;
    FlashFile& operator=(const FlashFile&) = delete;

    // Only existing items open: OPEN_EXISTING and OPEN_ALWAYS.
    static bool OpensWith(DWORD dwDisposition) {
        return dwDisposition == OPEN_EXISTING || dwDisposition == OPEN_ALWAYS;
    }

    // Opens NAME of "\Hard Disk\NAME" with GENERIC_* access and a
    // CreateFileW disposition while DSK1:'s store is mounted: the backing
    // from pfnOpenBacking, then Open. ERROR_PATH_NOT_FOUND while the store
    // is dismounted or the backing cannot be opened, ERROR_ACCESS_DENIED
    // for a disposition that would create or truncate, ERROR_NOT_SUPPORTED
    // for sectors of another size than 512 bytes, and the errors of Open.
    bool OpenOnFlashDevice(FlashBackingOpener pfnOpenBacking, const std::u16string& strName, DWORD dwAccess,
                           DWORD dwDisposition);
    // Opens the volume over pBacking (512-byte sectors) and finds the item
    // strName names ("" is the root; '\' or '/' separate folders) with
    // GENERIC_* access: ERROR_PATH_NOT_FOUND when the volume cannot be
    // opened or a folder on the way is missing, ERROR_FILE_NOT_FOUND for a
    // missing item, ERROR_FILE_CORRUPT for a damaged tree or chain,
    // ERROR_ACCESS_DENIED for read or write access to a folder or write
    // access to a read-only file, ERROR_WRITE_PROTECT for write access over
    // a backing that cannot be written.
    bool Open(std::unique_ptr<VolumeBacking> pBacking, const std::u16string& strName, DWORD dwAccess);

    // Reads up to cb bytes at the position; *pcbRead gets the count.
    bool Read(void* pBuffer, DWORD cb, DWORD* pcbRead);
    // Writes cb bytes at the position, in place: a write past the file's
    // size is refused whole (ERROR_DISK_FULL).
    bool Write(const void* pBuffer, DWORD cb, DWORD* pcbWritten);
    // Moves the position from FILE_BEGIN, FILE_CURRENT or FILE_END.
    bool Seek(int64_t llDistance, DWORD dwMoveMethod, uint64_t* pullPosition);
    uint64_t Size() const { return FileSize(); }
    // The attribute bits (FILE_ATTRIBUTE_*); INVALID_FILE_ATTRIBUTES when
    // the store is no longer mounted.
    DWORD Attributes() const;
    // Sets read-only, hidden, system and archive in the item's entry.
    bool SetAttributes(DWORD dwAttributes);
    // Puts what was written on stable storage (the backing's Flush).
    bool Flush() { return m_pBacking->Flush(); }

  private:
    bool IsFolder() const;
    uint32_t FileSize() const;
    bool LoadChain();
    bool Transfer(uint8_t* pBuffer, DWORD cb, bool fWrite);

    std::unique_ptr<VolumeBacking> m_pBacking;
    FatVolume m_volume;
    bool m_fRoot = false;
    uint8_t m_entry[DIR_ENTRY_BYTES] = {};  // the item's short entry as found
    uint32_t m_dwEntrySector = 0;
    uint32_t m_dwEntryOffset = 0;
    DWORD m_dwAccess = 0;
    std::vector<uint16_t> m_chain;
    uint64_t m_ullPosition = 0;
};

}  // namespace port_common
