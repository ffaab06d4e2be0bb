// The image file a capture writes. It is written beside its destination
// (the destination's path and ".partial") and renamed over the destination
// only once it is complete and on stable storage, so that a capture that
// fails, or is stopped, leaves an earlier image at the destination as it
// was. The destination is checked before the unit changes: it must not be a
// folder, a device or a link, and an existing file there must be one this
// capture may replace (the OS refuses to open the captured disk's own file
// while the capture holds the disk). The file beside is made new (never
// opened over what is there); a file an earlier capture left there is
// deleted first, anything else there refuses the capture.
#pragma once

#include "platform/ce.h"

constexpr size_t PARTIAL_PATH_CHARS = 272;  // a path of the unit (260) and ".partial"
// What the file written beside the destination adds to its path.
inline constexpr WCHAR szPartialSuffix[] = TEXT(".partial");

class ImageOutput {
  public:
    explicit ImageOutput(LPCWSTR pszPath);
    ~ImageOutput();
    ImageOutput(const ImageOutput&) = delete;
    ImageOutput& operator=(const ImageOutput&) = delete;

    // Checks the destination and creates the file beside it, with read and
    // write access and dwShareMode; false (nothing created) when the
    // destination may not be written or the file cannot be created.
    bool Create(DWORD dwShareMode);
    HANDLE Handle() const { return m_hFile; }
    // Puts what was written so far on stable storage.
    bool Flush();
    // Closes the file and renames it over the destination, on stable
    // storage. False when either fails (the file is then left beside the
    // destination, unless DeleteOnFailure was asked).
    bool Commit();
    // A failed capture deletes the file it made instead of leaving it
    // beside the destination.
    void DeleteOnFailure() { m_fDeleteOnFailure = true; }

  private:
    bool DestinationWritable() const;
    // Makes the file beside the destination (m_szPartial); its handle, or
    // INVALID_HANDLE_VALUE when it cannot be made.
    HANDLE CreatePartial(DWORD dwShareMode) const;
    bool Close();

    LPCWSTR m_pszPath;
    WCHAR m_szPartial[PARTIAL_PATH_CHARS] = {};
    HANDLE m_hFile = INVALID_HANDLE_VALUE;
    bool m_fCommitted = false;
    bool m_fDeleteOnFailure = false;
};
