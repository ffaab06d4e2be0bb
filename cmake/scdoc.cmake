# Builds a man page from its scdoc source: cmake -DSCDOC=... -DINPUT=...
# -DOUTPUT=... [-DGZIP=...] [-DVERSION=...] -P scdoc.cmake. Writes OUTPUT,
# and OUTPUT.gz (gzip -9n, as Debian installs man pages) when GZIP is
# given. @PLXCE_VERSION@ in the source becomes VERSION.
file(READ ${INPUT} source)
string(REPLACE "@PLXCE_VERSION@" "${VERSION}" source "${source}")
file(WRITE ${OUTPUT}.scd "${source}")
execute_process(COMMAND ${SCDOC} INPUT_FILE ${OUTPUT}.scd OUTPUT_FILE ${OUTPUT} RESULT_VARIABLE result)
file(REMOVE ${OUTPUT}.scd)
if(NOT result EQUAL 0)
  file(REMOVE ${OUTPUT})
  message(FATAL_ERROR "scdoc failed on ${INPUT}")
endif()
if(GZIP)
  execute_process(COMMAND ${GZIP} -9n -c ${OUTPUT} OUTPUT_FILE ${OUTPUT}.gz RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "gzip failed on ${OUTPUT}")
  endif()
endif()
# With -DGROFF=... -DTEXT=...: the page as plain UTF-8 text too, as man
# shows it 80 columns wide (groff's man macros; no bold, underline or colour
# escapes).
if(GROFF AND TEXT)
  execute_process(COMMAND ${GROFF} -man -Tutf8 -rLL=80n -P -cbou INPUT_FILE ${OUTPUT} OUTPUT_FILE ${TEXT}
                  RESULT_VARIABLE result ERROR_VARIABLE errors)
  if(NOT result EQUAL 0)
    file(REMOVE ${TEXT})
    message(FATAL_ERROR "groff failed on ${OUTPUT}: ${errors}")
  endif()
endif()
