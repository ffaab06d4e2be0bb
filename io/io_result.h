// The one failure rule of the sector and byte interfaces (the FAT engine's
// sector callbacks and operations, image sources and sinks, the restore's
// sector seam, its disk and its image reader): 0 for success, or one of
// these negative codes, which keep the cause so that the user is told the
// right one. A caller that only needs to know whether something failed
// tests for a negative result. The two classes below the seams (the disk
// device, the image file) answer true or false, as the unit's own calls
// do; the seams over them turn a false into IO_ERROR (or IO_DAMAGED for an
// image file's short read).
//
// A finder (a search that may come back empty) follows the same rule with
// results of its own: a named result for "found" and one for "absent",
// both 0 or above (its header names them), and one of these negative codes
// when the search itself failed.
#pragma once

constexpr int IO_OK = 0;
constexpr int IO_ERROR = -1;      // a read, write or flush of the backing store failed
constexpr int IO_DAMAGED = -2;    // what was read cannot be right: a broken chain, a record out of range
constexpr int IO_NO_MEMORY = -3;  // an allocation failed
constexpr int IO_TOO_DEEP = -4;   // a path or a nesting beyond the engine's limits
constexpr int IO_FULL = -5;       // the volume being written has no free cluster left

// True for every failure code.
constexpr bool IoFailed(int nResult) { return nResult < 0; }
