// The program's MBR template (mbr_template.asm): x86 boot code, the one
// partition entry of a compact image (a FAT16 LBA partition at sector 32)
// and the boot signature, 512 bytes in all. It is resource IDR_MBR_TEMPLATE
// of type "Binary" of the program's module, compiled in by the build.
#pragma once

#include <cstdint>

#include "platform/ce.h"
#include "resources/resource_ids.h"

// Copies the template of module hModule into pMbr (SECTOR_BYTES, 512
// bytes). False, with pMbr unchanged, when the module has no such resource
// or it holds fewer than 512 bytes.
bool LoadMbrTemplate(HINSTANCE hModule, uint8_t* pMbr);
