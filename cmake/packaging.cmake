# What installs, which the Debian source package in debian/ splits into two packages, on every
# architecture alike (dpkg-buildpackage, with --host-arch for the ARM boards):
#   dulvan          the programs, their manual pages and documents
#   libdulvan-dev   the library, its headers, a CMake package and a pkg-config file
# A Windows build makes one zip instead, by CPack.
if(WIN32)
  include(${CMAKE_CURRENT_LIST_DIR}/windows_package.cmake)
  return()
endif()

find_program(GZIP gzip REQUIRED)
# Compressed the Debian way: best compression, no name or time stamp inside.
function(dulvan_gzip source target)
  add_custom_command(OUTPUT ${target}
    COMMAND ${GZIP} -9nc ${source} > ${target}
    DEPENDS ${source} VERBATIM)
endfunction()
dulvan_gzip(${PROJECT_BINARY_DIR}/dulvan.1 ${CMAKE_BINARY_DIR}/dulvan.1.gz)
dulvan_gzip(${PROJECT_BINARY_DIR}/dulvan-nightly.1 ${CMAKE_BINARY_DIR}/dulvan-nightly.1.gz)
dulvan_gzip(${PROJECT_BINARY_DIR}/dulvan.3 ${CMAKE_BINARY_DIR}/dulvan.3.gz)
dulvan_gzip(${PROJECT_SOURCE_DIR}/debian/changelog ${CMAKE_BINARY_DIR}/changelog.Debian.gz)
add_custom_target(compressed-documents ALL
  DEPENDS ${CMAKE_BINARY_DIR}/dulvan.1.gz ${CMAKE_BINARY_DIR}/dulvan-nightly.1.gz
          ${CMAKE_BINARY_DIR}/dulvan.3.gz
          ${CMAKE_BINARY_DIR}/changelog.Debian.gz)

# The program.
install(TARGETS dulvan RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT program)
install(FILES ${CMAKE_BINARY_DIR}/dulvan.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
  COMPONENT program)
install(FILES README.md DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/dulvan COMPONENT program)
install(FILES docs/design.md docs/building.md docs/library.md docs/source-tree.md
  docs/benchmarks.md DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/dulvan/docs COMPONENT program)
# The Debian changelog and copyright belong in the packages only: a plain cmake --install,
# which installs every component but none of its EXCLUDE_FROM_ALL files, leaves them out.
install(FILES ${CMAKE_BINARY_DIR}/changelog.Debian.gz debian/copyright
  DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/dulvan COMPONENT program EXCLUDE_FROM_ALL)
# The nightly job, and the systemd units that run it, as examples to copy.
if(TARGET dulvan-nightly)
  install(TARGETS dulvan-nightly RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT program)
  install(FILES ${CMAKE_BINARY_DIR}/dulvan-nightly.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
    COMPONENT program)
endif()
# The systemd units where systemd finds them (Debian's package gives /lib/systemd/system),
# and the settings' example, which the sysop copies to /etc/dulvan/nightly.conf: the service
# does nothing until that file is there.
set(DULVAN_SYSTEMD_UNIT_DIR lib/systemd/system CACHE STRING
  "Where the systemd units install, under the prefix unless absolute")
install(FILES examples/nightly/dulvan-nightly.service examples/nightly/dulvan-nightly.timer
  DESTINATION ${DULVAN_SYSTEMD_UNIT_DIR} COMPONENT program)
install(FILES examples/nightly/nightly.conf
  DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/dulvan/examples COMPONENT program)

# The library.
set_target_properties(dulvan_lib PROPERTIES OUTPUT_NAME dulvan EXPORT_NAME dulvan)
install(TARGETS dulvan_lib EXPORT dulvanTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev)
install(DIRECTORY include/dulvan ${DULVAN_GENERATED_INCLUDE}/dulvan
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT dev)
install(FILES ${CMAKE_BINARY_DIR}/dulvan.3.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man3
  COMPONENT dev)
install(FILES examples/known_users.cpp examples/forget_user.cpp examples/names.txt
  examples/CMakeLists.txt
  DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/libdulvan-dev/examples COMPONENT dev)
set(DULVAN_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/dulvan)
install(EXPORT dulvanTargets NAMESPACE dulvan:: DESTINATION ${DULVAN_CMAKE_DIR} COMPONENT dev)
include(CMakePackageConfigHelpers)
configure_package_config_file(cmake/dulvanConfig.cmake.in
  ${CMAKE_BINARY_DIR}/dulvanConfig.cmake INSTALL_DESTINATION ${DULVAN_CMAKE_DIR})
write_basic_package_version_file(${CMAKE_BINARY_DIR}/dulvanConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/dulvanConfig.cmake ${CMAKE_BINARY_DIR}/dulvanConfigVersion.cmake
  DESTINATION ${DULVAN_CMAKE_DIR} COMPONENT dev)
# The .pc file finds its prefix from where it lies, so that the tree can be moved.
file(RELATIVE_PATH DULVAN_PC_TO_PREFIX /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
string(REGEX REPLACE "/$" "" DULVAN_PC_TO_PREFIX "${DULVAN_PC_TO_PREFIX}")
configure_file(cmake/dulvan.pc.in ${CMAKE_BINARY_DIR}/dulvan.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/dulvan.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
  COMPONENT dev)
install(FILES ${CMAKE_BINARY_DIR}/changelog.Debian.gz debian/copyright
  DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/libdulvan-dev COMPONENT dev EXCLUDE_FROM_ALL)
