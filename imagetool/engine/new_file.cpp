#include "imagetool/engine/new_file.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>

#include "workstation/file_io.h"

namespace {

constexpr int CREATE_TRIES = 100;  // names tried before a create gives up
constexpr int NAME_CHARS = 6;

// Six characters no other run will pick: from the system's random source,
// else from the process and the clock (the create is exclusive either way).
std::string UniqueSuffix(unsigned nTry) {
    static const char rgChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    unsigned char rgRandom[NAME_CHARS] = {};
    if (getrandom(rgRandom, sizeof(rgRandom), GRND_NONBLOCK) != static_cast<ssize_t>(sizeof(rgRandom))) {
        uint64_t qw = static_cast<uint64_t>(getpid()) * 1000003u + static_cast<uint64_t>(time(nullptr)) + nTry;
        for (unsigned char& b : rgRandom) {
            b = static_cast<unsigned char>(qw);
            qw = qw * 6364136223846793005ull + 1442695040888963407ull;
        }
    }
    std::string str;
    for (unsigned char b : rgRandom) str += rgChars[b % (sizeof(rgChars) - 1)];
    return str;
}

}  // namespace

const char* NodeKind(mode_t mode) {
    if (S_ISDIR(mode)) return "a folder";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISSOCK(mode)) return "a socket";
    if (S_ISLNK(mode)) return "a symbolic link";
    return "not a regular file";
}

std::string DestinationRefusal(const std::string& strPath, const char* pszKind) {
    struct stat st;
    if (lstat(strPath.c_str(), &st) != 0) {
        if (errno == ENOENT) return "";
        return std::string("cannot be looked at: ") + strerror(errno);
    }
    if (S_ISREG(st.st_mode)) return "";
    std::string strWhy = std::string("is ") + NodeKind(st.st_mode);
    if (S_ISLNK(st.st_mode)) {
        char szTarget[PATH_MAX];
        const ssize_t n = readlink(strPath.c_str(), szTarget, sizeof(szTarget) - 1);
        if (n > 0) {
            szTarget[n] = 0;
            strWhy += std::string(" (to ") + szTarget + ")";
        }
        return strWhy + ": " + pszKind + " is never written through a link; name the file itself";
    }
    if (S_ISDIR(st.st_mode)) return strWhy + ": name the file to write in it";
    return strWhy + ": " + pszKind + " is written to a regular file only, and this one is left as it is" +
           (S_ISBLK(st.st_mode) ? " (plxce-image write writes a disk)" : "");
}

bool SameFile(const std::string& strA, const std::string& strB) {
    struct stat a, b;
    return stat(strA.c_str(), &a) == 0 && stat(strB.c_str(), &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

std::string FolderOfPath(const std::string& strPath) {
    const size_t nSlash = strPath.find_last_of('/');
    if (nSlash == std::string::npos) return ".";
    return nSlash == 0 ? "/" : strPath.substr(0, nSlash);
}

FileBeside::~FileBeside() {
    if (m_fd >= 0) close(m_fd);
    if (!m_strTemp.empty()) unlink(m_strTemp.c_str());
}

bool FileBeside::Create(const std::string& strPath, const char* pszKind, std::string* pstrError) {
    m_strPath = strPath;
    m_strKind = pszKind;
    const std::string strRefusal = DestinationRefusal(strPath, pszKind);
    if (!strRefusal.empty()) {
        *pstrError = strRefusal;
        return false;
    }
    m_fd = CreateExclusive(AT_FDCWD, strPath + ".tmp-", "", &m_strTemp);
    if (m_fd >= 0) return true;
    *pstrError = "cannot create a file beside it in " + FolderOfPath(strPath) + ": " + strerror(errno);
    return false;
}

int CreateExclusive(int dirfd, const std::string& strPrefix, const std::string& strSuffix, std::string* pstrName) {
    for (int nTry = 0; nTry < CREATE_TRIES; ++nTry) {
        const std::string strName = strPrefix + UniqueSuffix(static_cast<unsigned>(nTry)) + strSuffix;
        // O_EXCL refuses anything at the name, a dangling link included.
        const int fd = openat(dirfd, strName.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd >= 0) {
            *pstrName = strName;
            return fd;
        }
        if (errno != EEXIST) return -1;
    }
    return -1;  // errno: EEXIST
}

bool FileBeside::FlushAndClose(std::string* pstrError) {
    const bool fSynced = fsync(m_fd) == 0;
    const int nErr = errno;
    const bool fClosed = close(m_fd) == 0;
    m_fd = -1;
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
    if (rename(m_strTemp.c_str(), m_strPath.c_str()) != 0) {
        *pstrError = std::string("cannot be put in place: ") + strerror(errno);
        return false;
    }
    m_strTemp.clear();
    return true;
}

bool FileBeside::SyncFolder(std::string* pstrError) const {
    if (ws::SyncFolder(m_strPath)) return true;
    *pstrError = "its folder " + FolderOfPath(m_strPath) + " cannot be flushed: " + strerror(errno);
    return false;
}

bool RemoveAndSync(const std::string& strPath, bool* pfRemoved, std::string* pstrError) {
    *pfRemoved = false;
    struct stat st;
    if (lstat(strPath.c_str(), &st) != 0) {
        if (errno == ENOENT) return true;
        *pstrError = strPath + ": cannot be looked at: " + strerror(errno);
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        *pstrError = strPath + ": is not a regular file, and is left as it is";
        return false;
    }
    if (unlink(strPath.c_str()) != 0 && errno != ENOENT) {
        *pstrError = strPath + ": cannot be removed: " + strerror(errno);
        return false;
    }
    *pfRemoved = true;
    if (!ws::SyncFolder(strPath)) {
        *pstrError = strPath + " was removed, but its folder " + FolderOfPath(strPath) +
                     " cannot be flushed: " + strerror(errno);
        return false;
    }
    return true;
}
