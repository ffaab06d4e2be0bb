// The one failure rule of the sector and byte interfaces (the sector
// device and the byte store of io/, and the FAT engine's sector callbacks
// and operations over them): 0 for success, or one of these negative codes,
// which keep the cause so that the user is told the right one. Each cause
// has one code wherever it is met: a store or device that ends before the
// bytes or sectors asked for is IO_DAMAGED (the records that named them
// describe something else), a transfer, positioning or flush that fails is
// IO_ERROR. A caller that only needs to know whether something failed tests
// for a negative result; the words for a code are chosen by the program at
// its top, never below the seam. The classes below the seams (the disk
// device, the image files) answer true or false, as the unit's own calls
// do, and are each adapted once.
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
