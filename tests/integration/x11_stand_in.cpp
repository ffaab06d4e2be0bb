// A stand-in for an X11 library in the broken installations the windowed
// tests give plxce (through LD_LIBRARY_PATH): it has the library's soname
// but none of its functions.
extern "C" int plxce_x11_stand_in() { return 0; }
