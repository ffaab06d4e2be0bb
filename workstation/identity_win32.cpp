// Identities on Windows (identity.h): what the handle's information says
// (a file's volume serial number and file index; a disk's number from
// IOCTL_STORAGE_GET_DEVICE_NUMBER), through files.h.

#include "workstation/files.h"
#include "workstation/identity.h"

namespace ws {

bool IdentityOfFile(FileHandle h, ObjectKey* pKey) {
    FileFacts facts;
    if (!FactsOf(h, &facts)) return false;
    *pKey = facts.key;
    return true;
}

bool IdentityOfPath(const std::string& strPath, ObjectKey* pKey) {
    FileFacts facts;
    if (!FactsOfPath(strPath, true, &facts)) return false;
    *pKey = facts.key;
    return true;
}

}  // namespace ws
