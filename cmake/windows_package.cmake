# The Windows zip, made by cpack -G ZIP on the Windows build: both programs, their manual
# pages as plain text, a short README for Windows first and the whole one beside it, the
# licence and the Task Scheduler's batch file, all plain ASCII with the line ends that Notepad
# and cmd expect. It holds no folder of its own: unpacked into C:\dulvan, the programs are
# C:\dulvan\dulvan.exe and C:\dulvan\dulvan-nightly.exe, as the documents say.
find_program(GROFF groff REQUIRED)
set(text_folder ${CMAKE_BINARY_DIR}/windows-text)

# A text file with CRLF line ends.
function(dulvan_windows_text source target)
  add_custom_command(OUTPUT ${target}
    COMMAND ${CMAKE_COMMAND} -DSOURCE=${source} -DTARGET=${target}
            -P ${PROJECT_SOURCE_DIR}/cmake/windows_text.cmake
    DEPENDS ${source} ${PROJECT_SOURCE_DIR}/cmake/windows_text.cmake VERBATIM)
endfunction()

# A manual page as plain text: no bold or underline by overstrike, no terminal escapes.
function(dulvan_manual_text page target)
  add_custom_command(OUTPUT ${target}
    COMMAND ${CMAKE_COMMAND} -DGROFF=${GROFF} -DPAGE=${page} -DTARGET=${target}
            -P ${PROJECT_SOURCE_DIR}/cmake/windows_text.cmake
    DEPENDS ${page} ${PROJECT_SOURCE_DIR}/cmake/windows_text.cmake VERBATIM)
endfunction()

dulvan_manual_text(${PROJECT_BINARY_DIR}/dulvan.1 ${text_folder}/dulvan.txt)
dulvan_manual_text(${PROJECT_BINARY_DIR}/dulvan-nightly.1 ${text_folder}/dulvan-nightly.txt)
dulvan_windows_text(${PROJECT_SOURCE_DIR}/packaging/README-windows.txt ${text_folder}/README.txt)
dulvan_windows_text(${PROJECT_SOURCE_DIR}/README.md ${text_folder}/README-full.txt)
dulvan_windows_text(${PROJECT_SOURCE_DIR}/LICENSE ${text_folder}/LICENSE.txt)
dulvan_windows_text(${PROJECT_SOURCE_DIR}/examples/nightly/dulvan-nightly.bat
  ${text_folder}/dulvan-nightly.bat)
set(windows_texts README.txt dulvan.txt dulvan-nightly.txt README-full.txt LICENSE.txt
  dulvan-nightly.bat)
list(TRANSFORM windows_texts PREPEND ${text_folder}/)
add_custom_target(windows-texts ALL DEPENDS ${windows_texts})

install(TARGETS dulvan RUNTIME DESTINATION .)
if(TARGET dulvan-nightly)
  install(TARGETS dulvan-nightly RUNTIME DESTINATION .)
endif()
install(FILES ${windows_texts} DESTINATION .)

set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME dulvan)
set(CPACK_PACKAGE_VENDOR "the dulvan authors")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_FILE_NAME dulvan-${PROJECT_VERSION}-windows-${CMAKE_SYSTEM_PROCESSOR})
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
set(CPACK_STRIP_FILES ON)
include(CPack)
