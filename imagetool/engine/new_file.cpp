/*
 * Makes a new file beside its destination under a unique name and moves it into place by a rename,
 * so the destination changes in one step. FileBeside carries one such file through Create, writes
 * on its handle, FlushAndClose, PutInPlace and SyncFolder, in that order, since the data must be
 * flushed before the rename makes it visible. DestinationRefusal judges the destination at the
 * start and again just before the rename. Reasons are built from errno, so it must be read before
 * another call can change it.
 */
#include "imagetool/engine/new_file.h"

#include <cerrno>
#include <chrono>
#include <cstring>

#include "workstation/file_io.h"
#include "workstation/files.h"

namespace {

constexpr int CREATE_TRIES = 100;  // names tried before a create gives up
constexpr int NAME_CHARS = 6;

// Six characters no other run will pick: from the system's random source,
// else from the clock (the create is exclusive either way).
std::string UniqueSuffix(unsigned nTry) {
    static const char rgChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    unsigned char rgRandom[NAME_CHARS] = {};
    if (!ws::RandomBytes(rgRandom, sizeof(rgRandom))) {
        // Adding nTry keeps two tries within one clock tick from starting at the same value.
        uint64_t qw = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) + nTry;
        for (unsigned char& b : rgRandom) {
            b = static_cast<unsigned char>(qw);
            qw = qw * 6364136223846793005ull + 1442695040888963407ull;
        }
    }
    std::string str;
    // sizeof counts the closing NUL, hence the less one: 62 characters. A byte of 200 gives 200 %
    // 62 = 14, the letter O.
    for (unsigned char b : rgRandom) str += rgChars[b % (sizeof(rgChars) - 1)];
    return str;
}

}  // namespace

const char* NodeKind(ws::FileKind kind) {
    switch (kind) {
        case ws::KIND_FOLDER:
            return "a folder";
        case ws::KIND_CHARACTER:
            return "a character device";
#if defined(_WIN32)
        case ws::KIND_DISK:
            return "a disk";
#else
        case ws::KIND_DISK:
            return "a block device";
#endif
        case ws::KIND_FIFO:
            return "a FIFO";
        case ws::KIND_SOCKET:
            return "a socket";
        case ws::KIND_LINK:
            return "a symbolic link";
        default:
            return "not a regular file";
    }
}

std::string DestinationRefusal(const std::string& strPath, const char* pszKind) {
    ws::FileFacts facts;
    if (!ws::FactsOfPath(strPath, false, &facts)) {
        // Nothing there is a good destination; any other error refuses it, since what the rename
        // would replace is unknown.
        if (errno == ENOENT) return "";
        return std::string("cannot be looked at: ") + strerror(errno);
    }
    if (facts.kind == ws::KIND_REGULAR) return "";
    std::string strWhy = std::string("is ") + NodeKind(facts.kind);
    if (facts.kind == ws::KIND_LINK) {
        if (!facts.strLinkTarget.empty()) strWhy += " (to " + facts.strLinkTarget + ")";
        // pszKind begins a clause here, so it must carry its article: "an image" gives "an image
        // is never written through a link".
        return strWhy + ": " + pszKind + " is never written through a link; name the file itself";
    }
    if (facts.kind == ws::KIND_FOLDER) return strWhy + ": name the file to write in it";
    return strWhy + ": " + pszKind + " is written to a regular file only, and this one is left as it is" +
           (facts.kind == ws::KIND_DISK ? " (plxce-image write writes a disk)" : "");
}

bool SameFile(const std::string& strA, const std::string& strB) {
    ws::ObjectKey a, b;
    // If either path cannot be identified the answer is false, so a path where nothing exists yet
    // matches nothing, not even itself.
    return ws::IdentityOfPath(strA, &a) && ws::IdentityOfPath(strB, &b) && a == b;
}

std::string FolderOfPath(const std::string& strPath) { return ws::FolderOf(strPath); }

FileBeside::~FileBeside() {
    // Closed before it is removed, because Windows normally refuses to delete a file that is still
    // open.
    if (m_fd != ws::NO_FILE) ws::CloseFile(m_fd);
    if (!m_strTemp.empty()) ws::RemoveFile(m_strTemp);
}

bool FileBeside::Create(const std::string& strPath, const char* pszKind, std::string* pstrError) {
    m_strPath = strPath;
    m_strKind = pszKind;
    const std::string strRefusal = DestinationRefusal(strPath, pszKind);
    if (!strRefusal.empty()) {
        *pstrError = strRefusal;
        return false;
    }
    // The whole path is the prefix, so "a.img" gives "a.img.tmp-" and six characters in the same
    // folder, where a rename need not cross file systems. m_strTemp is set only on success, so
    // after a failed create the destructor removes nothing.
    m_fd = CreateExclusive(nullptr, strPath + ".tmp-", "", &m_strTemp);
    if (m_fd != ws::NO_FILE) return true;
    *pstrError = "cannot create a file beside it in " + FolderOfPath(strPath) + ": " + strerror(errno);
    return false;
}

ws::FileHandle CreateExclusive(const ws::Folder* pFolder, const std::string& strPrefix, const std::string& strSuffix,
                               std::string* pstrName) {
    for (int nTry = 0; nTry < CREATE_TRIES; ++nTry) {
        const std::string strName = strPrefix + UniqueSuffix(static_cast<unsigned>(nTry)) + strSuffix;
        // Anything at the name, a dangling link included, is refused.
        const ws::FileHandle fd = pFolder ? pFolder->CreateEntry(strName) : ws::CreateNew(strName);
        if (fd != ws::NO_FILE) {
            *pstrName = strName;
            return fd;
        }
        // Only a taken name is worth another try; a cause such as a full disk or a missing
        // permission would meet the next name too.
        if (errno != EEXIST) return ws::NO_FILE;
    }
    return ws::NO_FILE;  // errno: EEXIST
}

bool FileBeside::FlushAndClose(std::string* pstrError) {
    const bool fSynced = ws::SyncFileData(m_fd);
    // Saved because the close may overwrite errno. When both calls fail, the flush's cause is the
    // one reported.
    const int nErr = errno;
    const bool fClosed = ws::CloseFile(m_fd);
    // Cleared even when the close failed, so that the destructor does not close the handle a
    // second time.
    m_fd = ws::NO_FILE;
    if (fSynced && fClosed) return true;
    *pstrError = std::string("cannot be flushed: ") + strerror(fSynced ? errno : nErr);
    return false;
}

bool FileBeside::PutInPlace(std::string* pstrError) {
    // Something other than a regular file may have come there meanwhile;
    // the rename would replace it.
    const std::string strRefusal = DestinationRefusal(m_strPath, m_strKind.c_str());
    if (!strRefusal.empty()) {
        *pstrError = "now " + strRefusal;
        return false;
    }
    if (!ws::RenameOver(m_strTemp, m_strPath)) {
        *pstrError = std::string("cannot be put in place: ") + strerror(errno);
        return false;
    }
    // From here the destructor has nothing to remove; the file now belongs to the destination.
    m_strTemp.clear();
    return true;
}

bool FileBeside::SyncFolder(std::string* pstrError) const {
    // Takes the file's own path, not its folder's.
    if (ws::SyncFolder(m_strPath)) return true;
    *pstrError = "its folder " + FolderOfPath(m_strPath) + " cannot be flushed: " + strerror(errno);
    return false;
}

bool RemoveAndSync(const std::string& strPath, bool* pfRemoved, std::string* pstrError) {
    *pfRemoved = false;
    ws::FileFacts facts;
    if (!ws::FactsOfPath(strPath, false, &facts)) {
        // Nothing was removed, so the folder is not flushed on this path.
        if (errno == ENOENT) return true;
        *pstrError = strPath + ": cannot be looked at: " + strerror(errno);
        return false;
    }
    if (facts.kind != ws::KIND_REGULAR) {
        *pstrError = strPath + ": is not a regular file, and is left as it is";
        return false;
    }
    // A file that vanished since the look above counts as removed: the folder is still flushed and
    // *pfRemoved set.
    if (!ws::RemoveFile(strPath) && errno != ENOENT) {
        *pstrError = strPath + ": cannot be removed: " + strerror(errno);
        return false;
    }
    *pfRemoved = true;
    // *pfRemoved is already true, so false returned with it set means that the file is gone but
    // its removal may not survive a power cut.
    if (!ws::SyncFolder(strPath)) {
        *pstrError = strPath + " was removed, but its folder " + FolderOfPath(strPath) +
                     " cannot be flushed: " + strerror(errno);
        return false;
    }
    return true;
}
