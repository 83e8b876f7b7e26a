# cmake -DSOURCE=file -DTARGET=file -P windows_text.cmake copies a text with CRLF line ends;
# with -DGROFF=groff -DPAGE=page instead of SOURCE it renders a manual page as plain UTF-8
# text, which Notepad shows.
if(DEFINED PAGE)
  execute_process(COMMAND ${GROFF} -man -Tutf8 -P-cbou ${PAGE}
    RESULT_VARIABLE status OUTPUT_VARIABLE text ERROR_VARIABLE errors)
  if(NOT status EQUAL 0 OR NOT errors STREQUAL "")
    message(FATAL_ERROR "groff could not render ${PAGE}: ${errors}")
  endif()
else()
  file(READ ${SOURCE} text)
endif()
string(REPLACE "\r\n" "\n" text "${text}")
string(REPLACE "\n" "\r\n" text "${text}")
file(WRITE ${TARGET} "${text}")
