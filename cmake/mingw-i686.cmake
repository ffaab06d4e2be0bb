# Cross-compiles plxce for the unit's processor and API family: 32-bit x86
# Windows, with MinGW-w64 (Debian: g++-mingw-w64-i686). The program is
# linked statically, so plxce.exe needs no DLL beside the system's own.
#   cmake -S . -B b -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-i686.cmake && cmake --build b
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86)

set(PLXCE_MINGW_PREFIX i686-w64-mingw32)
set(CMAKE_C_COMPILER ${PLXCE_MINGW_PREFIX}-gcc)
set(CMAKE_CXX_COMPILER ${PLXCE_MINGW_PREFIX}-g++)
set(CMAKE_RC_COMPILER ${PLXCE_MINGW_PREFIX}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${PLXCE_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
