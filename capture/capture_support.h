// What both captures share: the refusal of image paths on the captured
// disk, failure reports held back until the unit's volume is on line again,
// the unit's volume taken off line and brought back, and the source as the
// image must see it: the disk's volume through a copy-on-write overlay,
// stamped with the capture date and without "\Documents and Settings". The
// unit's disk itself is only ever read.
#pragma once

#include <cstdint>
#include <memory>

#include "disk/disk_device.h"
#include "fat/fat_volume.h"
#include "fat/sector_overlay.h"
#include "platform/ce.h"
#include "report/report.h"

// True when the image path names a disk device ("DSKn:") or a file of the
// flash volume ("\Hard Disk\..."), which the capture dismounts while it
// copies: such a path is refused before anything changes.
bool IsPathOnCapturedDisk(LPCWSTR pszPath);

// The first failure of a capture, formatted now and reported later, once
// the unit's volume is back on line: a message box must never wait while
// the unit's volume is off line.
class DeferredReport {
  public:
    // Keeps the text for ReportInfo (status) or ReportError (message box);
    // a later failure does not replace the first.
    void Info(LPCWSTR pszFormat, ...);
    void Error(LPCWSTR pszFormat, ...);
    bool Pending() const { return m_fPending; }
    // Reports the kept text, if any, and forgets it.
    void Emit(HWND hWnd);

  private:
    void Keep(bool fError, LPCWSTR pszFormat, va_list args);
    WCHAR m_szText[REPORT_CHARS] = {};
    bool m_fError = false;
    bool m_fPending = false;
};

// The unit's volume off line for the copy: taken off line only when it is
// on line, and brought back only then (when it goes, at the latest).
class UnitOffline {
  public:
    explicit UnitOffline(DiskDevice* pDevice) : m_pDevice(pDevice) {}
    ~UnitOffline() { (void)BringBack(); }
    UnitOffline(const UnitOffline&) = delete;
    UnitOffline& operator=(const UnitOffline&) = delete;

    // False when the storage manager refused to take a mounted volume off line.
    bool TakeOffline();
    // Mounts the volume again if TakeOffline took it off line; false when
    // that failed.
    bool BringBack();

  private:
    DiskDevice* m_pDevice;
    bool m_fOffline = false;
};

// Where the changes of the image's source failed.
enum SourceChangeFailure {
    SOURCE_CHANGED = 0,
    SOURCE_STAMP_FAILED,      // IMAGE.INI could not be read or written
    SOURCE_EXCLUSION_FAILED,  // "\Documents and Settings" could not be excluded
};

// The overlay of a capture's source, with room reserved before the unit
// changes (the memory a capture needs once the volume is off line is had
// before it goes off line).
struct SourceOverlay {
    SectorOverlay overlay;
    std::unique_ptr<uint8_t[]> pCluster;  // one cluster, for the date stamp
};

// Reserves what the changes of ChangeCaptureSource need on the volume open
// on the disk: both FATs, the root directory, IMAGE.INI's first cluster and
// room for the excluded folder's directory clusters (counted now, with
// room to spare). False when the memory cannot be had.
bool ReserveSourceOverlay(FatVolume* pVolume, SourceOverlay* pSource);

// With the volume off line and its FAT and root directory read again: puts
// the overlay under the volume, stamps the capture date (pNow, or local
// time now when it is null) into IMAGE.INI and excludes "\Documents and
// Settings", both in the overlay. Returns SOURCE_CHANGED, or where it
// failed.
SourceChangeFailure ChangeCaptureSource(FatVolume* pVolume, SourceOverlay* pSource, const SYSTEMTIME* pNow = nullptr);
