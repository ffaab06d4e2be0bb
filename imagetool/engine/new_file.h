// The files plxce-image makes (images, sum files, extracted files) are
// written beside their destination under a name of their own and renamed
// over it once complete, so that a destination never holds half a file.
//
// What a destination may be: nothing yet, or a regular file, which the
// rename replaces (its other hard links keep the old bytes; nothing is ever
// written through a name). Anything else there is refused before any work:
// a folder, a device, a FIFO, a socket, and a symbolic link, whatever it
// names (a link is not followed: the file it names is never replaced or
// created through it). The file beside is created new and exclusive
// (a name no other file has, no link followed: ws::CreateNew), never
// opened over something that is there.
#pragma once

#include <string>

#include "workstation/files.h"

// Why the node at strPath cannot be a destination replaced by rename ("" when
// it can: nothing is there, or a regular file). pszKind names what is meant
// there ("an image", "a sum file") in the reason.
std::string DestinationRefusal(const std::string& strPath, const char* pszKind);

// What a node of that kind is, for a reason: "a folder", "a character
// device", "a block device" (on Windows "a disk"), "a FIFO", "a socket", "a
// symbolic link" (else "not a regular file").
const char* NodeKind(ws::FileKind kind);

// True when both paths name one existing file (a symbolic link at either is
// followed: the file the link names counts).
bool SameFile(const std::string& strA, const std::string& strB);

// The folder that holds strPath ("." for a bare name).
std::string FolderOfPath(const std::string& strPath);

// Creates a new file in pFolder (nullptr: strPrefix is a path) under a name
// no other file has, strPrefix + six random characters + strSuffix,
// exclusively (whatever is at a name, a dangling link included, makes it
// try another), for reading and writing, with the permissions a new file
// gets. Its handle, its name in *pstrName; or NO_FILE with errno set.
ws::FileHandle CreateExclusive(const ws::Folder* pFolder, const std::string& strPrefix, const std::string& strSuffix,
                               std::string* pstrName);

// A file being made for a destination: created beside it, put in place by a
// rename, removed on every other path.
class FileBeside {
  public:
    FileBeside() = default;
    ~FileBeside();  // closes the file and removes it unless it was put in place
    FileBeside(const FileBeside&) = delete;
    FileBeside& operator=(const FileBeside&) = delete;

    // Checks the destination (DestinationRefusal) and creates
    // "PATH.tmp-XXXXXX" beside it for reading and writing, with the
    // permissions a new file gets (0666 less the umask). False with the
    // reason (the destination's, or the system's cause of the create).
    bool Create(const std::string& strPath, const char* pszKind, std::string* pstrError);
    ws::FileHandle Handle() const { return m_fd; }
    const std::string& Path() const { return m_strPath; }
    const std::string& TemporaryPath() const { return m_strTemp; }
    // Flushes and closes the file. False with the system's cause.
    bool FlushAndClose(std::string* pstrError);
    // Renames the closed file over the destination, after looking at it
    // again: what is there now must still be nothing or a regular file.
    // False with the reason, the file then still beside it (removed by the
    // destructor).
    bool PutInPlace(std::string* pstrError);
    // The destination's folder on stable storage (after PutInPlace: the
    // rename survives a power cut). False with the system's cause.
    bool SyncFolder(std::string* pstrError) const;

  private:
    ws::FileHandle m_fd = ws::NO_FILE;
    std::string m_strPath;
    std::string m_strKind;
    std::string m_strTemp;  // "" once put in place
};

// Removes the regular file at strPath, if any (*pfRemoved says whether
// there was one), and flushes its folder, so that the removal is on stable
// storage before what follows. True when nothing is there afterwards;
// false with the system's cause.
bool RemoveAndSync(const std::string& strPath, bool* pfRemoved, std::string* pstrError);
