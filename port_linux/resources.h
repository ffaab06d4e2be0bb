// The host's resource table: the build compiles the files of resources/ into
// the program as one table (generated source), which FindResourceW searches.
#pragma once

#include <cstddef>

#include "platform/ce.h"

struct HostResource {
    WORD wTypeId;             // numbered type (5 for RT_DIALOG), or 0 for a named type
    const char16_t* pszType;  // type name ("Binary") when wTypeId is 0, else nullptr
    WORD wId;                 // resource id
    const BYTE* pbData;       // the resource's bytes
    DWORD cbData;             // their count
};

// Defined by the generated resource source of the program (or of a test).
extern const HostResource g_rgHostResources[];
extern const size_t g_cHostResources;

namespace port_linux {

// When p points into the bytes of a resource of the table, *pcb gets the
// count of bytes from p to the resource's end and the result is true.
bool ResourceBytesFrom(const void* p, size_t* pcb);

}  // namespace port_linux
