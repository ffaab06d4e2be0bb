// What a whole disk holds, for plxce-image disks (disk_contents.cpp): no
// partition table, a FAT16 volume (a unit's when IMAGE.INI is in its root)
// with its label and settings, or something else; read through the
// product's FAT engine, never written.
#pragma once

#include <string>

#include "imagetool/engine/output.h"
#include "workstation/file_io.h"

// The contents of the disk open for reading as fd (taken, and closed when
// done), named strName in what is said of it: {"kind": "none" | "unit" |
// "fat16" | "other" | "unreadable", ...}.
Json DescribeDiskContents(ws::FileHandle fd, const std::string& strName);

// The disks' lines (one per disk: device, transport, removable, model,
// serial, size, what it holds, what uses it, write's verdict) on standard
// output, or {"disks": [...]} with fJson; pszNone when there is none.
void PrintDisks(const Json& disks, bool fJson, const char* pszNone);
