// The workstation's files by path, in one form for every system: what a
// path names (a regular file, a folder, a disk, a link...), opens for
// reading, for writing and exclusive creates, sizes, data flushes,
// renames over a destination, removals, folders, the system's random
// bytes and the standard streams (files_linux.cpp, files_win32.cpp).
// Paths are UTF-8. Functions returning false or NO_FILE leave errno set;
// on Windows the system's error is given as the errno value of the same
// cause (ErrnoFromSystem).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "workstation/file_io.h"
#include "workstation/identity.h"

namespace ws {

// What a path names.
enum FileKind {
    KIND_REGULAR,    // a regular file
    KIND_FOLDER,     // a folder
    KIND_DISK,       // a block device (Linux) or a whole disk, partition or volume (Windows, "\\.\...")
    KIND_CHARACTER,  // a character device (a console, NUL)
    KIND_FIFO,       // a FIFO or a pipe
    KIND_SOCKET,
    KIND_LINK,  // a symbolic link (Windows: any reparse point, a junction among them), not followed
    KIND_OTHER,
};

// What the system says of a file: its kind, its size in bytes (a disk's
// own), its identity and its number of names (hard links).
struct FileFacts {
    FileKind kind = KIND_OTHER;
    uint64_t qwBytes = 0;
    ObjectKey key;
    uint32_t dwLinks = 1;
    // For a link: where it leads, as the system keeps it ("" when it cannot
    // be read).
    std::string strLinkTarget;
};

// The facts of what strPath names: a link is followed (fFollowLinks) or
// described itself. False with errno (ENOENT: nothing is there).
bool FactsOfPath(const std::string& strPath, bool fFollowLinks, FileFacts* pFacts);
// The facts of an open file.
bool FactsOf(FileHandle h, FileFacts* pFacts);

// Opens an existing regular file or disk for reading only; a FIFO is not
// waited for (it opens at once and FactsOf tells what it is).
FileHandle OpenForReading(const std::string& strPath);
// Opens an existing regular file for reading and writing.
FileHandle OpenForWriting(const std::string& strPath);
// Creates a new regular file for reading and writing, with the permissions
// a new file gets (0666 less the umask on Linux); refused (EEXIST) when
// anything is at the name, a dangling link included: no link is followed.
FileHandle CreateNew(const std::string& strPath);
// Opens the regular file at strPath to append to (every write lands at its
// end, whoever else appends), created when missing (0644 on Linux); a link
// at the name is never followed (ELOOP). The caller looks at what opened
// (FactsOf): a FIFO or a device may be there.
FileHandle OpenForAppending(const std::string& strPath);
// A second handle of the same open file (its own position, the same bytes).
FileHandle DuplicateFile(FileHandle h);
// Closes h; false with errno when the system reports a failure of the
// close (a write-back error).
bool CloseFile(FileHandle h);

// Sets the length of an open regular file.
bool SetFileBytes(FileHandle h, uint64_t qwBytes);
// Puts the file's data (and what is needed to read it back) on stable
// storage.
bool SyncFileData(FileHandle h);

// Renames strFrom over strTo (replacing a regular file there), in one step
// that leaves either name's old file or the new one, never none.
bool RenameOver(const std::string& strFrom, const std::string& strTo);
// Removes the file at strPath (a link is removed, not what it names).
bool RemoveFile(const std::string& strPath);
// Makes a folder (EEXIST when something is at the name).
bool MakeFolder(const std::string& strPath);

// Fills pBuffer with cb bytes from the system's random source; false when
// it has none to give now.
bool RandomBytes(void* pBuffer, size_t cb);

// The standard input (0), output (1) or error (2) of the process.
FileHandle StandardHandle(int nStream);
// True when h is a terminal (a console).
bool IsTerminal(FileHandle h);

// The path strPath joined to a name inside it, with the system's separator.
std::string JoinPath(const std::string& strFolder, const std::string& strName);
// True for the separator of path components ('/'; on Windows '\\' as well).
bool IsPathSeparator(char ch);

// Sets the modification and access times of an open file or folder
// (seconds since 1970-01-01 UTC); a hint where the system keeps no such
// times (the result says whether they were set).
bool SetFileTimes(FileHandle h, int64_t llModified, int64_t llAccessed);

// True when this program may create files in the folder at strPath (false
// with errno: EACCES, EROFS...).
bool MayWriteIn(const std::string& strPath);

// True for a name that can stand as one component of a path on this
// system, naming a file inside its folder and nothing else: not empty, not
// "." or "..", no separator and no NUL; on Windows also none of the
// characters Windows reserves (< > : " | ? * and controls: a colon would
// name a stream of another file), no device name (CON, NUL, COM1...) and no
// trailing dot or blank, which Windows would drop.
bool IsPlainName(const std::string& strName);

// The errno value of a system error code (Windows: a GetLastError value; on
// Linux the code is an errno already).
int ErrnoFromSystem(uint32_t dwError);

// A folder held open, whose entries are reached by name (files_linux.cpp,
// files_win32.cpp). On Linux through its descriptor (openat and the like),
// so that it stays the same folder whatever its path names meanwhile; on
// Windows by its path, with the folder held open without delete sharing,
// so that it cannot be renamed or removed meanwhile. No link is followed,
// at the folder or in it.
class Folder {
  public:
    Folder() = default;
    ~Folder();
    Folder(const Folder&) = delete;
    Folder& operator=(const Folder&) = delete;

    // Opens the folder at strPath itself: ELOOP for a link, ENOTDIR for
    // anything else.
    bool Open(const std::string& strPath);
    // Opens the folder strName in parent, made first when missing
    // (fMake); a link there is refused (ELOOP).
    bool OpenIn(const Folder& parent, const std::string& strName, bool fMake);
    // A second handle of the same folder.
    bool CopyOf(const Folder& other);
    bool IsOpen() const { return m_h != NO_FILE; }
    const std::string& Path() const { return m_strPath; }
    FileHandle Handle() const { return m_h; }

    // What is at strName in it (a link described, not followed).
    bool FactsOfEntry(const std::string& strName, FileFacts* pFacts) const;
    // A new file at strName in it (CreateNew's rules).
    FileHandle CreateEntry(const std::string& strName) const;
    // Renames its entry strFrom over strTo (RenameOver's rules).
    bool RenameEntry(const std::string& strFrom, const std::string& strTo) const;
    bool RemoveEntry(const std::string& strName) const;
    // Its entries on stable storage (SyncFolder's rules).
    bool Sync() const;

  private:
    void Close();
    FileHandle m_h = NO_FILE;
    std::string m_strPath;
};

// A file of the library's own: the handle, closed with the object.
class File {
  public:
    File() = default;
    explicit File(FileHandle h) : m_h(h) {}
    ~File() { Close(); }
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    File(File&& other) noexcept : m_h(other.Release()) {}
    File& operator=(File&& other) noexcept {
        if (this != &other) Reset(other.Release());
        return *this;
    }

    bool IsOpen() const { return m_h != NO_FILE; }
    FileHandle Handle() const { return m_h; }
    // Gives the handle up without closing it.
    FileHandle Release() {
        const FileHandle h = m_h;
        m_h = NO_FILE;
        return h;
    }
    void Reset(FileHandle h = NO_FILE) {
        Close();
        m_h = h;
    }
    // Closes the file; false with errno when the close reports a failure.
    bool Close() {
        if (m_h == NO_FILE) return true;
        return CloseFile(Release());
    }

  private:
    FileHandle m_h = NO_FILE;
};

}  // namespace ws
