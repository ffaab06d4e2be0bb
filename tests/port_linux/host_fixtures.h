// Pieces the host platform's tests share: environment variables for one
// scope, host paths as the tool writes them, and another process that holds
// a file or a block device the way a program using it would.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "platform/ce.h"
#include "workstation/text.h"

namespace hosttest {

// Opens DSKn: (or any name) as the tool opens its devices.
inline HANDLE OpenDevice(LPCWSTR pszName, DWORD dwAccess = GENERIC_READ | GENERIC_WRITE) {
    return CreateFileW(pszName, dwAccess, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
}

// Sets (or with nullopt removes) an environment variable for one scope.
class ScopedEnv {
  public:
    ScopedEnv(const char* pszName, const std::optional<std::string>& value) : m_strName(pszName) {
        const char* pszOld = getenv(pszName);
        if (pszOld) m_old = pszOld;
        if (value) {
            setenv(pszName, value->c_str(), 1);
        } else {
            unsetenv(pszName);
        }
    }
    ~ScopedEnv() {
        if (m_old) {
            setenv(m_strName.c_str(), m_old->c_str(), 1);
        } else {
            unsetenv(m_strName.c_str());
        }
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

  private:
    std::string m_strName;
    std::optional<std::string> m_old;
};

// A host path as the tool writes it: '\' separators, UTF-16.
inline std::u16string WidePath(const std::string& strPath) {
    std::u16string path = ws::Utf8ToUtf16(strPath);
    for (char16_t& c : path) {
        if (c == u'/') c = u'\\';
    }
    return path;
}

// Another process that opens strPath with open(2) flags nFlags (O_EXCL for
// a block device, as a mounted file system holds it) and, with nLock, takes
// that flock lock, then keeps it until the object goes. Ready() is false
// when it could not.
class ForeignHolder {
  public:
    ForeignHolder(const std::string& strPath, int nFlags, int nLock = 0) {
        int rgReady[2], rgRelease[2];
        if (pipe(rgReady) != 0 || pipe(rgRelease) != 0) return;
        m_pid = fork();
        if (m_pid == 0) {
            close(rgReady[0]);
            close(rgRelease[1]);
            const int fd = open(strPath.c_str(), nFlags);
            const char c = fd >= 0 && (nLock == 0 || flock(fd, nLock | LOCK_NB) == 0) ? 'y' : 'n';
            if (write(rgReady[1], &c, 1) != 1) _exit(1);
            char cIgnored;
            (void)!read(rgRelease[0], &cIgnored, 1);  // until the test lets go
            _exit(0);
        }
        close(rgReady[1]);
        close(rgRelease[0]);
        m_fdRelease = rgRelease[1];
        char c = 0;
        m_fReady = m_pid > 0 && read(rgReady[0], &c, 1) == 1 && c == 'y';
        close(rgReady[0]);
    }
    ~ForeignHolder() { Release(); }
    ForeignHolder(const ForeignHolder&) = delete;
    ForeignHolder& operator=(const ForeignHolder&) = delete;

    bool Ready() const { return m_fReady; }
    pid_t Pid() const { return m_pid; }
    // Ends the process, and with it its hold.
    void Release() {
        if (m_fdRelease >= 0) close(m_fdRelease);
        m_fdRelease = -1;
        if (m_pid > 0) waitpid(m_pid, nullptr, 0);
        m_pid = -1;
    }

  private:
    pid_t m_pid = -1;
    int m_fdRelease = -1;
    bool m_fReady = false;
};

}  // namespace hosttest
