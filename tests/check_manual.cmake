# Renders the manual page with every groff warning on; any output at all is a failure. Then
# checks that it names the version it was built as.
execute_process(COMMAND ${GROFF} -man -ww -z ${PAGE}
  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT status EQUAL 0 OR NOT "${out}${err}" STREQUAL "")
  message(FATAL_ERROR "groff -man -ww -z ${PAGE} (status ${status}):\n${out}${err}")
endif()
# Its title line names the version the build was made as.
file(STRINGS ${PAGE} title LIMIT_COUNT 1 REGEX "^\\.TH ")
if(NOT title MATCHES "\"dulvan ${VERSION}\"")
  message(FATAL_ERROR "${PAGE}: the title line '${title}' does not name dulvan ${VERSION}")
endif()
