// What both of the unit's captures share: the refusal of image paths on
// the captured disk, failure reports held back until the unit's volume is
// on line again, and the unit's volume taken off line and brought back;
// with the source as the image must see it (capture_source.h). The unit's
// disk itself is only ever read.
#pragma once

#include "capture/capture_source.h"
#include "disk/disk_device.h"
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
