# Cross-compiles plxce-image for the technician's Windows workstation:
# 64-bit x86 Windows, with MinGW-w64 (Debian: g++-mingw-w64-x86-64-posix,
# the compiler whose C++ library has threads). The program is linked
# statically, so plxce-image.exe needs no DLL beside the system's own.
#   cmake -S . -B b -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-x86_64.cmake && cmake --build b
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR AMD64)

set(PLXCE_MINGW_PREFIX x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${PLXCE_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${PLXCE_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${PLXCE_MINGW_PREFIX}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${PLXCE_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
# The workstation's programs, not the unit's: plxce-image.exe over the
# product's pure phases and the workstation library (top-level CMakeLists).
set(PLXCE_WINDOWS_WORKSTATION ON)
