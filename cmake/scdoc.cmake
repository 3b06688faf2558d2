# cmake -DSCDOC=scdoc -DINPUT=page.scd -DOUTPUT=page -P scdoc.cmake
# A page that scdoc refuses leaves no output behind, so the next build tries again.
execute_process(COMMAND ${SCDOC} INPUT_FILE ${INPUT} OUTPUT_FILE ${OUTPUT}.part ERROR_VARIABLE error RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  file(REMOVE ${OUTPUT}.part)
  message(FATAL_ERROR "scdoc ${INPUT}: ${error}")
endif()
file(RENAME ${OUTPUT}.part ${OUTPUT})
