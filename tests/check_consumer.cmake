# Installs the build into a prefix of its own, as a user would with cmake --install, and
# builds and runs a consumer project against it. The install must hold no Debian-only file.
file(REMOVE_RECURSE ${WORK})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD} --prefix ${WORK}/prefix
  RESULT_VARIABLE status OUTPUT_QUIET)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "cmake --install failed (${status})")
endif()
file(GLOB_RECURSE debian_only ${WORK}/prefix/*changelog.Debian.gz ${WORK}/prefix/*/copyright)
if(debian_only)
  message(FATAL_ERROR "a plain install holds Debian-only files: ${debian_only}")
endif()
file(GLOB_RECURSE pc_files ${WORK}/prefix/*/dulvan.pc)
list(LENGTH pc_files pc_count)
if(NOT pc_count EQUAL 1)
  message(FATAL_ERROR "expected one dulvan.pc in the install, found: ${pc_files}")
endif()
file(STRINGS ${pc_files} pc_version REGEX "^Version: ")
string(REGEX REPLACE "^Version: " "" pc_version "${pc_version}")
foreach(step
    "${CMAKE_COMMAND};-S;${SOURCE};-B;${WORK}/build;-DCMAKE_PREFIX_PATH=${WORK}/prefix;-DPC_VERSION=${pc_version};-DCMAKE_CXX_COMPILER=${COMPILER}"
    "${CMAKE_COMMAND};--build;${WORK}/build"
    "${WORK}/build/consumer")
  execute_process(COMMAND ${step} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${step} failed (${status}):\n${out}${err}")
  endif()
endforeach()
message(STATUS "${out}")
