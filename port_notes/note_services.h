// The port's side of the notes a run adds on standard error: what a port
// knows of a disk, and the services the notes ask of it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/ce.h"
#include "port_notes/note_text.h"

// What a port knows of the disk behind DSKn: without opening it as the
// tool's device: no request is counted or hit by an injected fault, no hold
// is taken, nothing is printed.
struct NoteDisk {
    NoteText strName;   // what DSKn: names: the path PLXCE_DSKn gives
    NoteText strModel;  // the disk's maker and model; empty when unknown (a disk file)
    uint64_t qwBytes;   // its whole size
    DISK_INFO info;     // what the device answers to IOCTL_DISK_GETINFO
};

// The port's side of the notes.
struct NoteServices {
    // Describes the disk behind DSKn:; false when it is not configured or
    // cannot be looked at (the run then says so itself).
    bool (*pfnDescribeDisk)(int nDevice, NoteDisk* pDisk);
    // Reads cb bytes at byte qwOffset of that disk, as pfnDescribeDisk looks
    // at it; false unless all of them arrive.
    bool (*pfnReadDisk)(int nDevice, uint64_t qwOffset, void* pBuffer, size_t cb);
    // The path as the user's system spells it in full (a relative host path
    // made absolute); a path of the unit's own volume as it stands.
    NoteText (*pfnFullPath)(LPCWSTR pszPath);
    // What stopped the run ("SIGINT", "Ctrl+C"), or nullptr while nothing did.
    const char* (*pfnStopCause)();
    // Writes one line, "plxce: " and the text and a line end, on standard
    // error.
    void (*pfnWriteLine)(const NoteText& text);
    // True when the user switched the notes off (PLXCE_NOTES=0): the run is
    // then only parsed.
    bool (*pfnSilenced)();
};
