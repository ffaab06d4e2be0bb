// The device listing of -devdump.
#pragma once

// Prints one line per device number 1..9 on standard output: the geometry
// of each device that opens, "<no device>" for the others.
void DumpDevices();
