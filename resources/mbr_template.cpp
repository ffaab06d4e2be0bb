/*
 * Finds, loads and locks the template resource, each step only if the last succeeded, then copies
 * one sector.
 */
#include "resources/mbr_template.h"

#include <cstring>

#include "ondisk/fat_layout.h"

bool LoadMbrTemplate(HINSTANCE hModule, uint8_t* pMbr) {
    HRSRC hTemplate = FindResourceW(hModule, MAKEINTRESOURCE(IDR_MBR_TEMPLATE), TEXT("Binary"));
    HGLOBAL hLoaded = hTemplate ? LoadResource(hModule, hTemplate) : nullptr;
    const void* pTemplate = hLoaded ? LockResource(hLoaded) : nullptr;
    // One null test covers all three lookups; the size test keeps memcpy from reading past a short
    // resource.
    if (pTemplate == nullptr || SizeofResource(hModule, hTemplate) < SECTOR_BYTES) return false;
    memcpy(pMbr, pTemplate, SECTOR_BYTES);
    return true;
}
