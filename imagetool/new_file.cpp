/*
 * Makes a uniquely named file next to a destination through mkostemp, which fills in the X's of a
 * writable, zero-terminated name buffer.
 */
#include "imagetool/new_file.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdlib>
#include <vector>

int CreateFileBeside(const std::string& strPath, std::string* pstrTemp) {
    std::vector<char> name(strPath.begin(), strPath.end());
    for (char c : std::string(".tmp-XXXXXX")) name.push_back(c);
    name.push_back(0);
    const int fd = mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) return -1;
    *pstrTemp = name.data();
    // The permissions a new file gets (mkostemp makes it private).
    const mode_t uMask = umask(0);
    // A umask can be read only by setting one, so the old mask goes straight back.
    umask(uMask);
    (void)fchmod(fd, 0666 & ~uMask);
    return fd;
}
