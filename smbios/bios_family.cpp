#include "smbios/bios_family.h"

#include <cstring>
#include <string_view>

namespace {

// Upper-cases the ASCII letters of cb bytes at psz in place.
void UpperCaseAscii(char* psz, size_t cb) {
    for (size_t i = 0; i < cb; ++i) {
        if (psz[i] >= 'a' && psz[i] <= 'z') psz[i] = static_cast<char>(psz[i] - 'a' + 'A');
    }
}

// Length of the text at psz, which ends at its first NUL or after cbMax bytes.
size_t BoundedLength(const char* psz, size_t cbMax) {
    const void* pNul = memchr(psz, 0, cbMax);
    return pNul == nullptr ? cbMax : static_cast<size_t>(static_cast<const char*>(pNul) - psz);
}

}  // namespace

size_t TargetListLength(const char* pszTargetList) { return BoundedLength(pszTargetList, TARGET_BIOS_BYTES); }

size_t CutBiosFamily(char* pszVersion, size_t cchMax) {
    size_t cchWord = BoundedLength(pszVersion, cchMax);
    const void* pSpace = memchr(pszVersion, ' ', cchWord);
    if (pSpace != nullptr) cchWord = static_cast<size_t>(static_cast<const char*>(pSpace) - pszVersion);
    pszVersion[cchWord] = 0;
    UpperCaseAscii(pszVersion, cchWord);
    return cchWord;
}

bool TargetListAdmits(const char* pszFamily, size_t cchFamily, char* pszTargetList) {
    size_t cchList = BoundedLength(pszTargetList, TARGET_BIOS_BYTES);
    if (cchList == 0) {
        // What an empty target list admits.
        cchList = strlen(szRestoreDefaultBios);
        memcpy(pszTargetList, szRestoreDefaultBios, cchList + 1);
    }
    UpperCaseAscii(pszTargetList, cchList);

    // A plain substring search: no splitting at commas; the empty word
    // occurs in every list.
    std::string_view list(pszTargetList, cchList);
    return list.find(std::string_view(pszFamily, cchFamily)) != std::string_view::npos;
}
