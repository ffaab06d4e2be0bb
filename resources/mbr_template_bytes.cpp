#include "resources/mbr_template_bytes.h"

#include <cstring>

#include "ondisk/fat_layout.h"

bool CopyMbrTemplate(uint8_t* pMbr) {
    if (g_rgbMbrTemplate_BYTES < SECTOR_BYTES) return false;
    memcpy(pMbr, g_rgbMbrTemplate, SECTOR_BYTES);
    return true;
}
