# cmake -DSOURCE=file -DTARGET=file -P windows_text.cmake copies a text as plain ASCII with CRLF
# line ends, as Notepad and an old console code page show it; with -DGROFF=groff -DPAGE=page
# instead of SOURCE it renders a manual page so first. The few characters past ASCII that the
# texts use are spelled in ASCII; any other one stops the build, named.
if(DEFINED PAGE)
  execute_process(COMMAND ${GROFF} -man -Tutf8 -P-cbou ${PAGE}
    RESULT_VARIABLE status OUTPUT_VARIABLE text ERROR_VARIABLE errors)
  if(NOT status EQUAL 0 OR NOT errors STREQUAL "")
    message(FATAL_ERROR "groff could not render ${PAGE}: ${errors}")
  endif()
else()
  file(READ ${SOURCE} text)
endif()
foreach(pair "‐|-" "‑|-" "–|-" "—|--" "…|..." "’|'" "‘|'" "“|\"" "”|\"" "ü|ue" "×|x" "≤|<="
             "≥|>=" "→|->" "•|*" "·|." " | ")
  string(REPLACE "|" ";" pair "${pair}")
  list(GET pair 0 from)
  list(GET pair 1 to)
  string(REPLACE "${from}" "${to}" text "${text}")
endforeach()
string(REGEX REPLACE "[\t\r\n -~]+" "" past_ascii "${text}")
if(NOT past_ascii STREQUAL "")
  string(SUBSTRING "${past_ascii}" 0 8 first)
  message(FATAL_ERROR "characters past ASCII are left in ${TARGET}: ${first}")
endif()
string(REPLACE "\r\n" "\n" text "${text}")
string(REPLACE "\n" "\r\n" text "${text}")
file(WRITE ${TARGET} "${text}")
