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
