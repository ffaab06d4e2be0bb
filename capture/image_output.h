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

#include "image/file_store.h"
#include "io/byte_store.h"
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
    // The file beside the destination as a byte store that is only written
    // (image/file_store.h; its sync is Flush). Valid from Create on, while
    // the object lives.
    ByteStore Store();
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
    // The store's methods over m_file, the sync over Flush.
    static int WriteAtOf(void* pContext, uint64_t qwOffset, const void* pBuffer, size_t cb);
    static int SizeOf(void* pContext, uint64_t* pqwBytes);
    static int SyncOf(void* pContext);
    bool DestinationWritable() const;
    // Makes the file beside the destination (m_szPartial); its handle, or
    // INVALID_HANDLE_VALUE when it cannot be made.
    HANDLE CreatePartial(DWORD dwShareMode) const;
    bool Close();

    LPCWSTR m_pszPath;
    WCHAR m_szPartial[PARTIAL_PATH_CHARS] = {};
    HANDLE m_hFile = INVALID_HANDLE_VALUE;
    FileStore m_file;
    bool m_fCommitted = false;
    bool m_fDeleteOnFailure = false;
};
