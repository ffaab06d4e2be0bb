// The Linux port's services for the notes a run adds on standard error
// (port_notes/run_notes.h); the process entry hands them to the notes.
#pragma once

struct NoteServices;

namespace port_linux {

const NoteServices& HostNoteServices();

}  // namespace port_linux
