// What the ports say on standard error beside the unit's own texts: one
// line each, prefixed "plxce: ", about what the unit passes over in
// silence (an option token it ignores, a host path taken for an option, the
// image and the disk a run is about to overwrite, what a restore laid out
// and where it went beyond the unit's rules, a capture stopped half-way,
// the sizes behind "too small"). Nothing here writes to standard output or
// changes what the tool does: the command line is read by the driver's own
// parse, the image and the disk are looked at read-only through the port's
// services before the run, and the outcome is judged after it from the
// run's result and the disk's own sectors.
//
// A port's process entry calls NoteBeforeRun with the tool's command line,
// runs the tool's entry, and calls NoteAfterRun with its result.
#pragma once

#include <cstddef>
#include <cstdint>

#include "disk/disk_device.h"
#include "driver/driver.h"
#include "port_notes/image_facts.h"
#include "port_notes/note_services.h"
#include "port_notes/note_text.h"
#include "restore/flat_plan.h"
#include "restore/restore_plan.h"

// What the notes learnt before the run, for the notes after it.
struct RunNotes {
    CommandLine command;  // what the driver's parse made of the command line
    bool fSilenced;       // the notes are off: nothing more was looked at
    bool fDisk;           // disk and geometry are known
    NoteDisk disk;
    DiskGeometry geometry;  // what the tool's DiskDevice will work out for it
    bool fImage;            // image is known
    ImageFacts image;
    // What the restore's and the flat write's own plans decide for them.
    bool fPlanned;
    PlanResult restore;
    RestorePlan restorePlan;
    RestoreRefusal restoreRefusal;
    bool fFlatAccepted;
    FlatPlan flatPlan;
    FlatRefusal flatRefusal;
};

// Parses the command line with the driver's parse into pNotes->command and
// writes the lines that belong before the run: the option tokens the tool
// ignores, and for a run that opens a disk, the image and the disk it is
// about to use.
void NoteBeforeRun(const NoteServices& services, LPCWSTR pszCommandLine, RunNotes* pNotes);
// Writes the lines that belong after the run, whose result the tool's entry
// returned: what a restore laid out, the sizes behind a refusal for size,
// and what a stopped capture left.
void NoteAfterRun(const NoteServices& services, const RunNotes& notes, int nResult);
