// The files plxce-image makes (images, sum files) are written beside their
// destination under a name of their own and renamed over it once complete,
// so that a destination never holds half a file.
#pragma once

#include <string>

// Creates "PATH.tmp-XXXXXX" beside strPath (a name no other file has) with
// the permissions a new file gets (0666 less the umask). Returns its
// descriptor, with its name in *pstrTemp; or -1 with errno set.
int CreateFileBeside(const std::string& strPath, std::string* pstrTemp);
