// The file objects behind file handles and the flash volume's seam: the
// files of "\Hard Disk\" are served by whatever OpenFlashVolumeFile returns,
// through the same handle and stream functions as host files.
#pragma once

#include <cstdio>
#include <memory>
#include <string>

#include "port_linux/port_internal.h"

namespace port_linux {

// An open file. Every operation returns false with the last error set when
// it fails.
class FileObject : public HandleObject {
  public:
    FileObject() : HandleObject(HandleKind::File) {}
    // Reads up to cb bytes at the position; *pcbRead gets the count (0 at
    // the end of the file).
    virtual bool Read(void* pBuffer, DWORD cb, DWORD* pcbRead) = 0;
    // Writes cb bytes at the position; *pcbWritten gets the count.
    virtual bool Write(const void* pBuffer, DWORD cb, DWORD* pcbWritten) = 0;
    // Moves the position by llDistance bytes from FILE_BEGIN, FILE_CURRENT or
    // FILE_END; *pullPosition gets the new position.
    virtual bool Seek(int64_t llDistance, DWORD dwMoveMethod, uint64_t* pullPosition) = 0;
    // The file's size in bytes.
    virtual bool Size(uint64_t* pullSize) = 0;
    // The file's attribute bits (FILE_ATTRIBUTE_*), or INVALID_FILE_ATTRIBUTES.
    virtual DWORD Attributes() = 0;
    virtual bool SetAttributes(DWORD dwAttributes) = 0;
    // Puts what was written through the object on stable storage.
    virtual bool Flush() = 0;
    // Writes what the object holds back (its gathered writes), at close.
    virtual bool IssueWrites() { return true; }
};

// Opens NAME of "\Hard Disk\NAME" (strName is NAME, possibly empty or with
// further separators) with GENERIC_* access and a CreateFileW disposition:
// an existing file (or, for its attributes only, a folder; "" is the root)
// of DSK1:'s first partition while its store is mounted (flash_volume.cpp).
// Returns nullptr with the last error set on failure: ERROR_PATH_NOT_FOUND
// while the store is dismounted or the volume cannot be read,
// ERROR_FILE_NOT_FOUND for a missing file, ERROR_ACCESS_DENIED for a
// disposition that would create or truncate, or write access to a
// read-only file or to a folder.
std::shared_ptr<FileObject> OpenFlashVolumeFile(const std::u16string& strName, DWORD dwAccess,
                                                DWORD dwCreationDisposition);

// A standard stream over a file object (fread, fwrite, fseek, ftell, fclose
// work on it); pszMode is the fopen mode the object was opened for. The
// stream shares the object and releases its share at fclose. nullptr with
// errno set on failure.
FILE* OpenStreamOver(std::shared_ptr<FileObject> pFile, const char* pszMode);

}  // namespace port_linux
