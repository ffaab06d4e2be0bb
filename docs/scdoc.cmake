# Builds a man page from its scdoc source: cmake -DSCDOC=... -DINPUT=...
# -DOUTPUT=... [-DGZIP=...] -P scdoc.cmake. Writes OUTPUT, and OUTPUT.gz
# (gzip -9n, as Debian installs man pages) when GZIP is given.
execute_process(COMMAND ${SCDOC} INPUT_FILE ${INPUT} OUTPUT_FILE ${OUTPUT} RESULT_VARIABLE result)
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
