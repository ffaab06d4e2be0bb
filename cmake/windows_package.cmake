# The Windows package, made by cpack -G ZIP in a build of
# cmake/mingw-x86_64.cmake (tools/package --windows): one folder
# plxce-VERSION-windows/ with plxce-image.exe, the plxce.exe of the Win32
# build that PLXCE_WIN32_BUILD names, the man pages plxce(1) and
# plxce-image(1) as text, the README (whose Windows section has the cmd.exe
# and PowerShell examples) and the documents of both programs on Windows.
if(PLXCE_WIN32_BUILD)
  install(PROGRAMS ${PLXCE_WIN32_BUILD}/plxce.exe DESTINATION .)
else()
  message(WARNING "PLXCE_WIN32_BUILD names no Win32 build: the package holds no plxce.exe")
endif()

find_program(SCDOC_EXECUTABLE scdoc)
find_program(GROFF_EXECUTABLE groff)
if(SCDOC_EXECUTABLE AND GROFF_EXECUTABLE)
  set(PLXCE_MAN_TEXT)
  foreach(page plxce plxce-image)
    set(text ${CMAKE_BINARY_DIR}/${page}.1.txt)
    add_custom_command(
      OUTPUT ${text}
      COMMAND ${CMAKE_COMMAND} -DSCDOC=${SCDOC_EXECUTABLE} -DINPUT=${CMAKE_SOURCE_DIR}/docs/${page}.1.scd
              -DOUTPUT=${CMAKE_BINARY_DIR}/${page}.1 -DVERSION=${PROJECT_VERSION} -DGROFF=${GROFF_EXECUTABLE}
              -DTEXT=${text} -P ${CMAKE_SOURCE_DIR}/cmake/scdoc.cmake
      DEPENDS ${CMAKE_SOURCE_DIR}/docs/${page}.1.scd ${CMAKE_SOURCE_DIR}/cmake/scdoc.cmake
      COMMENT "Building the man page ${page}(1) as text")
    list(APPEND PLXCE_MAN_TEXT ${text})
  endforeach()
  add_custom_target(man_text ALL DEPENDS ${PLXCE_MAN_TEXT})
  install(FILES ${PLXCE_MAN_TEXT} DESTINATION doc)
else()
  message(WARNING "scdoc or groff not found: the package holds no man pages")
endif()
install(FILES README.md DESTINATION .)
install(FILES docs/port-win32.md docs/formats.md DESTINATION doc)

set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME plxce)
set(CPACK_PACKAGE_VENDOR "plxce")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "capture and restore the FAT16 flash disk of a thin client")
set(CPACK_PACKAGE_FILE_NAME plxce-${PROJECT_VERSION}-windows)
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
set(CPACK_STRIP_FILES ON)
include(CPack)
