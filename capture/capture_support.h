// What both captures share: the refusal of image paths on the captured
// disk, failure reports held back until the unit is restored, and the undo
// of everything a capture changes on the unit (date, mount, folder).
#pragma once

#include "disk/disk_device.h"
#include "fat/fat_exclusion.h"
#include "platform/ce.h"
#include "report/report.h"

// True when the image path names a disk device ("DSKn:") or a file of the
// flash volume ("\Hard Disk\..."), which the capture dismounts while it
// copies: such a path is refused before anything changes.
bool IsPathOnCapturedDisk(LPCWSTR pszPath);

// The first failure of a capture, formatted now and reported later, once
// the unit's own state is back: a message box must never wait while the
// unit's folder is missing.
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

// The changes a capture makes to the unit, each undone in reverse order:
// the capture date in IMAGE.INI, the dismount, the folder exclusion.
class UnitChanges {
  public:
    explicit UnitChanges(DiskDevice* pDevice) : m_pDevice(pDevice) {}
    ~UnitChanges() { (void)Undo(); }
    UnitChanges(const UnitChanges&) = delete;
    UnitChanges& operator=(const UnitChanges&) = delete;

    // Stamps the current local date and time into IMAGE.INI, but only when
    // the unit's own date was read and can be put back.
    void StampDate();
    // Takes the volume off line. False when the storage manager refused.
    bool Dismount();
    // Excludes "\Documents and Settings" from the volume; -1 when it could
    // not (the undo still puts back whatever was changed).
    int ExcludeFolder(FatVolume* pVolume);

    // What the undo could not put back.
    enum UndoFailures : unsigned { UNDO_OK = 0, UNDO_FOLDER = 1, UNDO_MOUNT = 2, UNDO_DATE = 4 };
    // Puts back the folder, mounts the volume again and writes the unit's
    // own date back, each only if it was changed, and forgets the changes.
    unsigned Undo();
    // Reports each failure of an undo with ReportError.
    static void ReportUndoFailures(HWND hWnd, unsigned uFailures);

  private:
    DiskDevice* m_pDevice;
    FatVolume* m_pExcludedVolume = nullptr;
    FolderExclusion m_exclusion;
    SYSTEMTIME m_oldDate = {};
    bool m_fStamped = false;
    bool m_fDismounted = false;
};
