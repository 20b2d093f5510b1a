# cmake -DPDF=... -DGUIDE=... -P help_text_test.cmake
# The help's text layer, as a PDF reader other than the writer extracts it: a search in a viewer
# finds what the guide says only when the text reads back as it was typed (the same characters,
# digits included). Compared without white space: readers break lines and space runs of text
# differently.
cmake_minimum_required(VERSION 3.25)

find_program(PDFTOTEXT pdftotext)
if(NOT PDFTOTEXT)
  message(FATAL_ERROR "pdftotext (poppler-utils) is needed: scripts/setup installs it")
endif()
execute_process(COMMAND ${PDFTOTEXT} -enc UTF-8 ${PDF} - TIMEOUT 120
  RESULT_VARIABLE code OUTPUT_VARIABLE text ERROR_VARIABLE err)
if(NOT code EQUAL 0)
  message(FATAL_ERROR "pdftotext ${PDF}: ${code} ${err}")
endif()

string(ASCII 12 form_feed)
function(squeeze out in)
  string(REGEX REPLACE "[ \t\r\n${form_feed}]+" "" squeezed "${in}")
  set(${out} "${squeezed}" PARENT_SCOPE)
endfunction()
squeeze(text "${text}")

# The title and every chapter and section heading of the guide, and words a user searches for.
file(STRINGS ${GUIDE} headings ENCODING UTF-8 REGEX "^#+ ")
set(phrases "QH250" "工作模式" "qh250.bin" "QH250-L" "HelpDocument.pdf")
file(READ ${GUIDE} guide)
foreach(phrase IN LISTS phrases)
  string(FIND "${guide}" "${phrase}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "\"${phrase}\" is not in the guide ${GUIDE}: search for words it has")
  endif()
endforeach()
foreach(heading IN LISTS headings)
  string(REGEX REPLACE "^#+ " "" heading "${heading}")
  list(APPEND phrases "${heading}")
endforeach()
list(LENGTH headings heading_count)
if(heading_count LESS 10)
  message(FATAL_ERROR "the guide ${GUIDE} has ${heading_count} headings; expected its chapters")
endif()

set(missing "")
foreach(phrase IN LISTS phrases)
  squeeze(wanted "${phrase}")
  string(FIND "${text}" "${wanted}" at)
  if(at EQUAL -1)
    list(APPEND missing "${phrase}")
  endif()
endforeach()
if(missing)
  string(SUBSTRING "${text}" 0 300 start)
  list(JOIN missing "\n  " missing)
  message(FATAL_ERROR "not found in the text of ${PDF}:\n  ${missing}\nthe text begins: ${start}")
endif()
