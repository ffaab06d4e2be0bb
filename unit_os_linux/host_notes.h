// The Linux port's services for the notes a run adds on standard error
// (port_notes/run_notes.h); the process entry hands them to the notes.
#pragma once

struct NoteServices;

namespace host {

const NoteServices& HostNoteServices();

}  // namespace host
