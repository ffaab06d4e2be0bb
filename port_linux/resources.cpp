// Resources of the program's own module: the table the build compiles into
// the program (resources.h). An HRSRC is a pointer to its table entry.

#include "port_linux/resources.h"

namespace {

bool TypeMatches(const HostResource& entry, LPCWSTR lpType) {
    if (IS_INTRESOURCE(lpType)) {
        const WORD wType = static_cast<WORD>(reinterpret_cast<uintptr_t>(lpType));
        return entry.wTypeId != 0 && entry.wTypeId == wType;
    }
    return entry.wTypeId == 0 && entry.pszType != nullptr && _wcsicmp(entry.pszType, lpType) == 0;
}

// The table entry an HRSRC stands for; nullptr when it is not one.
const HostResource* EntryOf(HRSRC hResInfo) {
    const HostResource* pEntry = reinterpret_cast<const HostResource*>(hResInfo);
    for (size_t i = 0; i < g_cHostResources; ++i) {
        if (pEntry == &g_rgHostResources[i]) return pEntry;
    }
    return nullptr;
}

}  // namespace

HRSRC FindResourceW(HINSTANCE, LPCWSTR lpName, LPCWSTR lpType) {
    // Resources are numbered: a name given as a string is never found.
    if (lpName != nullptr && lpType != nullptr && IS_INTRESOURCE(lpName)) {
        const WORD wId = static_cast<WORD>(reinterpret_cast<uintptr_t>(lpName));
        for (size_t i = 0; i < g_cHostResources; ++i) {
            const HostResource& entry = g_rgHostResources[i];
            if (entry.wId == wId && TypeMatches(entry, lpType)) {
                return reinterpret_cast<HRSRC>(const_cast<HostResource*>(&entry));
            }
        }
    }
    SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
    return nullptr;
}

HGLOBAL LoadResource(HINSTANCE, HRSRC hResInfo) {
    if (EntryOf(hResInfo) == nullptr) {
        SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
        return nullptr;
    }
    return reinterpret_cast<HGLOBAL>(hResInfo);
}

void* LockResource(HGLOBAL hResData) {
    const HostResource* pEntry = EntryOf(reinterpret_cast<HRSRC>(hResData));
    return pEntry ? const_cast<BYTE*>(pEntry->pbData) : nullptr;
}

DWORD SizeofResource(HINSTANCE, HRSRC hResInfo) {
    const HostResource* pEntry = EntryOf(hResInfo);
    return pEntry ? pEntry->cbData : 0;
}

namespace port_linux {

bool ResourceBytesFrom(const void* p, size_t* pcb) {
    const BYTE* pb = static_cast<const BYTE*>(p);
    for (size_t i = 0; i < g_cHostResources; ++i) {
        const HostResource& entry = g_rgHostResources[i];
        if (pb >= entry.pbData && pb < entry.pbData + entry.cbData) {
            *pcb = static_cast<size_t>(entry.pbData + entry.cbData - pb);
            return true;
        }
    }
    return false;
}

}  // namespace port_linux
