// The workstation's files by path on Linux (files.h): POSIX calls, with a
// block device's size from BLKGETSIZE64.

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <ctime>

#include "workstation/files.h"
#include "workstation/identity_linux.h"

namespace ws {

namespace {

FileKind KindOf(mode_t mode) {
    if (S_ISREG(mode)) return KIND_REGULAR;
    if (S_ISDIR(mode)) return KIND_FOLDER;
    if (S_ISBLK(mode)) return KIND_DISK;
    if (S_ISCHR(mode)) return KIND_CHARACTER;
    if (S_ISFIFO(mode)) return KIND_FIFO;
    if (S_ISSOCK(mode)) return KIND_SOCKET;
    if (S_ISLNK(mode)) return KIND_LINK;
    return KIND_OTHER;
}

void FillFacts(const struct stat& st, FileFacts* pFacts) {
    pFacts->kind = KindOf(st.st_mode);
    // For a link this is the length of its target. A disk gets 0 here; FactsOfPath and FactsOf put
    // in the real size afterwards.
    pFacts->qwBytes = S_ISREG(st.st_mode) || S_ISLNK(st.st_mode) ? static_cast<uint64_t>(st.st_size) : 0;
    pFacts->key = KeyOf(st);
    pFacts->dwLinks = static_cast<uint32_t>(st.st_nlink);
    // The caller may reuse one FileFacts, and an earlier link's target must not stay in it.
    pFacts->strLinkTarget.clear();
}

}  // namespace

bool FactsOfPath(const std::string& strPath, bool fFollowLinks, FileFacts* pFacts) {
    struct stat st;
    if ((fFollowLinks ? stat(strPath.c_str(), &st) : lstat(strPath.c_str(), &st)) != 0) return false;
    FillFacts(st, pFacts);
    // Only lstat can report a link, so this runs only when fFollowLinks is false.
    if (S_ISLNK(st.st_mode)) {
        char szTarget[PATH_MAX];
        // readlink adds no terminating NUL, so the string is built from the count. On failure the
        // target stays empty and the facts still count as found.
        const ssize_t n = readlink(strPath.c_str(), szTarget, sizeof(szTarget) - 1);
        if (n > 0) pFacts->strLinkTarget.assign(szTarget, static_cast<size_t>(n));
    }
    if (S_ISBLK(st.st_mode)) {
        // stat gives no size for a disk, which has to be opened for it. If this account may not
        // open it, the size stays 0 and the call still succeeds, as the other facts are known.
        const int fd = open(strPath.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) {
            (void)FileBytes(fd, &pFacts->qwBytes);
            close(fd);
        }
    }
    return true;
}

bool FactsOf(FileHandle h, FileFacts* pFacts) {
    struct stat st;
    if (fstat(h, &st) != 0) return false;
    FillFacts(st, pFacts);
    // Unlike FactsOfPath, this fails when an open disk's size cannot be had.
    return !S_ISBLK(st.st_mode) || FileBytes(h, &pFacts->qwBytes);
}

FileHandle OpenForReading(const std::string& strPath) {
    // O_NONBLOCK lets the open of a FIFO return without a writer, and O_NOCTTY keeps a terminal at
    // the path from becoming the controlling one. A failed open returns -1, which is NO_FILE.
    return open(strPath.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
}

FileHandle OpenForWriting(const std::string& strPath) { return open(strPath.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY); }

FileHandle CreateNew(const std::string& strPath) {
    // O_EXCL refuses anything at the name, a dangling link included.
    return open(strPath.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
}

FileHandle OpenForAppending(const std::string& strPath) {
    return open(strPath.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
}

FileHandle DuplicateFile(FileHandle h) { return fcntl(h, F_DUPFD_CLOEXEC, 0); }

bool CloseFile(FileHandle h) { return close(h) == 0; }

bool SetFileBytes(FileHandle h, uint64_t qwBytes) {
    // off_t is signed: a larger value would turn negative in the cast below, so it is refused
    // first with a cause that fits.
    if (qwBytes > static_cast<uint64_t>(INT64_MAX)) {
        errno = EFBIG;
        return false;
    }
    return ftruncate(h, static_cast<off_t>(qwBytes)) == 0;
}

// fdatasync also writes the file's size when it changed, but may leave out times. The name in the
// folder is a separate matter, for SyncFolder or Folder::Sync.
bool SyncFileData(FileHandle h) { return fdatasync(h) == 0; }

bool RenameOver(const std::string& strFrom, const std::string& strTo) {
    // rename works only within one file system; across two it fails with EXDEV and both names stay
    // as they were.
    return rename(strFrom.c_str(), strTo.c_str()) == 0;
}

bool RemoveFile(const std::string& strPath) { return unlink(strPath.c_str()) == 0; }

bool MakeFolder(const std::string& strPath) { return mkdir(strPath.c_str(), 0777) == 0; }

// GRND_NONBLOCK fails with EAGAIN while the system's source is not yet ready, instead of waiting.
// A short count is a failure too, as there is no loop to fetch the rest.
bool RandomBytes(void* pBuffer, size_t cb) { return getrandom(pBuffer, cb, GRND_NONBLOCK) == static_cast<ssize_t>(cb); }

FileHandle StandardHandle(int nStream) { return nStream; }

bool IsTerminal(FileHandle h) { return isatty(h) == 1; }

bool IsPathSeparator(char ch) { return ch == '/'; }

std::string JoinPath(const std::string& strFolder, const std::string& strName) {
    if (strFolder.empty()) return strName;
    // "dir" and "a" give "dir/a", while "/" and "a" give "/a" with no doubled slash.
    return strFolder.back() == '/' ? strFolder + strName : strFolder + "/" + strName;
}

bool SetFileTimes(FileHandle h, int64_t llModified, int64_t llAccessed) {
    // futimens wants the access time first, the reverse of this method's parameters.
    const struct timespec times[2] = {{static_cast<time_t>(llAccessed), 0}, {static_cast<time_t>(llModified), 0}};
    return futimens(h, times) == 0;
}

bool MayWriteIn(const std::string& strPath) { return access(strPath.c_str(), W_OK) == 0; }

bool IsPlainName(const std::string& strName) {
    // A std::string can hold a NUL, but c_str() ends there for the system: "a\0b" would name the
    // file "a".
    return !strName.empty() && strName != "." && strName != ".." && strName.find('/') == std::string::npos &&
           strName.find('\0') == std::string::npos;
}

Folder::~Folder() { Close(); }

void Folder::Close() {
    if (m_h != NO_FILE) close(m_h);
    // Marking the handle closed lets Close run again, from the destructor or a later Open, without
    // closing a number the system may have given to another file.
    m_h = NO_FILE;
}

bool Folder::Open(const std::string& strPath) {
    Close();
    m_strPath = strPath;
    m_h = open(strPath.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    return m_h >= 0;
}

bool Folder::OpenIn(const Folder& parent, const std::string& strName, bool fMake) {
    // The old handle goes first, so parent must be a different object from this one.
    Close();
    m_strPath = JoinPath(parent.m_strPath, strName);
    // EEXIST is no failure: the entry may have been there or just been made by another process.
    // The openat below decides whether it is a folder.
    if (fMake && mkdirat(parent.m_h, strName.c_str(), 0777) != 0 && errno != EEXIST) return false;
    m_h = openat(parent.m_h, strName.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    return m_h >= 0;
}

bool Folder::CopyOf(const Folder& other) {
    Close();
    m_strPath = other.m_strPath;
    // Copying a folder that is not open fails here, since -1 cannot be duplicated.
    m_h = DuplicateFile(other.m_h);
    return m_h >= 0;
}

bool Folder::FactsOfEntry(const std::string& strName, FileFacts* pFacts) const {
    struct stat st;
    if (fstatat(m_h, strName.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
    // Only what fstatat tells is filled in: a disk's size stays 0 and a link's target stays empty,
    // unlike in FactsOfPath.
    FillFacts(st, pFacts);
    return true;
}

FileHandle Folder::CreateEntry(const std::string& strName) const {
    return openat(m_h, strName.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
}

bool Folder::RenameEntry(const std::string& strFrom, const std::string& strTo) const {
    // Both names are looked up from the held descriptor, so the rename reaches this folder even if
    // its path has changed since Open.
    return renameat(m_h, strFrom.c_str(), m_h, strTo.c_str()) == 0;
}

// With flags 0 this removes no folder; that would need AT_REMOVEDIR.
bool Folder::RemoveEntry(const std::string& strName) const { return unlinkat(m_h, strName.c_str(), 0) == 0; }

bool Folder::Sync() const { return fsync(m_h) == 0; }

int ErrnoFromSystem(uint32_t dwError) { return static_cast<int>(dwError); }

}  // namespace ws
