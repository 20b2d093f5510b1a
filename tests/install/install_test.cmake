# cmake -DBUILD_DIR=... -DSCRATCH=... -DGUIDE=... -P install_test.cmake
# Installs the build under SCRATCH/root with prefix /usr, then checks what a user gets there.
cmake_minimum_required(VERSION 3.25)

# expect("<if() condition over variables>" "what failed, for the log")
function(expect condition what)
  cmake_language(EVAL CODE "if(NOT (${condition}))\n message(SEND_ERROR \"failed: \${what}\")\nendif()")
endfunction()

# Runs a program to its end (at most 60 s) under a private runtime folder, so that another
# qhctool running meanwhile cannot hold its one-instance lock; sets <prefix>_code and _out.
function(run prefix workdir)
  execute_process(COMMAND ${CMAKE_COMMAND} -E env QT_QPA_PLATFORM=offscreen
      XDG_RUNTIME_DIR=${SCRATCH}/run XDG_CONFIG_HOME=${SCRATCH}/config
      XDG_STATE_HOME=${SCRATCH}/state ${ARGN}
    WORKING_DIRECTORY ${workdir} INPUT_FILE /dev/null TIMEOUT 60
    RESULT_VARIABLE code OUTPUT_VARIABLE out ERROR_VARIABLE out)
  set(${prefix}_code "${code}" PARENT_SCOPE)
  set(${prefix}_out "${out}" PARENT_SCOPE)
endfunction()

file(REMOVE_RECURSE ${SCRATCH})
file(MAKE_DIRECTORY ${SCRATCH}/run ${SCRATCH}/config ${SCRATCH}/elsewhere)
set(root ${SCRATCH}/root)
set(dir ${root}/usr/lib/qhctool)

execute_process(COMMAND ${CMAKE_COMMAND} -E env DESTDIR=${root}
    ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix /usr
  RESULT_VARIABLE code OUTPUT_QUIET ERROR_VARIABLE err)
if(NOT code EQUAL 0)
  message(FATAL_ERROR "cmake --install failed (${code}): ${err}")
endif()

foreach(file bin/qhctool bin/qhc lib/qhctool/qhctool lib/qhctool/qhc lib/qhctool/tftp
    lib/qhctool/system.xml lib/qhctool/skin/index.xml lib/qhctool/skin/style.qss
    lib/qhctool/help/HelpDocument.pdf share/applications/qhctool.desktop
    share/icons/hicolor/scalable/apps/qhctool.svg)
  expect("EXISTS ${root}/usr/${file}" "${file} installed")
endforeach()
foreach(link qhctool qhc)
  file(READ_SYMLINK ${root}/usr/bin/${link} target)
  set(expected ../lib/qhctool/${link})
  expect("target STREQUAL expected" "bin/${link} -> ${target}")
endforeach()

# Installed binaries find the tool's libraries in their own folder, never in the build tree.
file(GLOB elves ${dir}/*.so)
list(APPEND elves ${dir}/qhctool ${dir}/qhc)
foreach(elf ${elves})
  file(READ_ELF ${elf} RUNPATH runpath RPATH rpath)
  set(path "${runpath}${rpath}")
  expect("path STREQUAL \"\$ORIGIN\"" "${elf}: run path '${path}'")
endforeach()

# Through the /usr/bin link and from another folder: the tool switches to its program folder
# and shows its first window from the installed skin.
run(tool ${SCRATCH}/elsewhere ${root}/usr/bin/qhctool --exit-after-show)
expect("tool_code STREQUAL 0" "installed qhctool --exit-after-show: ${tool_code} ${tool_out}")
# Without the installed skin the same start fails, so the run above did read it.
file(RENAME ${dir}/skin ${dir}/skin.away)
run(bare ${SCRATCH}/elsewhere ${root}/usr/bin/qhctool --exit-after-show)
file(RENAME ${dir}/skin.away ${dir}/skin)
expect("bare_code STREQUAL 1" "qhctool without its skin: ${bare_code} ${bare_out}")

run(qhc ${SCRATCH}/elsewhere ${root}/usr/bin/qhc --help)
expect("qhc_code STREQUAL 0" "installed qhc --help: ${qhc_code} ${qhc_out}")
# The TFTP server runs on its own (on loopback, ephemeral port) and ends with its input.
run(tftp ${SCRATCH}/elsewhere ${dir}/tftp --address 127.0.0.1 --port 0 --print-port)
expect("tftp_code STREQUAL 0 AND tftp_out MATCHES \"port [1-9]\""
  "installed tftp: ${tftp_code} ${tftp_out}")

# The help: a PDF with a page per chapter at least, and every picture of the guide in it.
set(pdf ${dir}/help/HelpDocument.pdf)
file(READ ${pdf} magic LIMIT 8)
expect("magic MATCHES \"^%PDF-1\\\\.[0-9]\"" "help is a PDF: ${magic}")
file(STRINGS ${pdf} pages REGEX "/Type /Page$")
file(STRINGS ${pdf} images REGEX "/Subtype /Image")
file(STRINGS ${GUIDE} chapters REGEX "^## ")
file(READ ${GUIDE} guide)
string(REGEX MATCHALL "!\\[[^]]*\\]\\([^)]+\\)" pictures "${guide}")
list(REMOVE_DUPLICATES pictures)
list(LENGTH pages page_count)
list(LENGTH images image_count)
list(LENGTH chapters chapter_count)
list(LENGTH pictures picture_count)
expect("chapter_count GREATER 0 AND picture_count GREATER 0" "the guide has chapters and pictures")
expect("page_count GREATER chapter_count" "help pages: ${page_count} for ${chapter_count} chapters")
expect("image_count GREATER_EQUAL picture_count" "help pictures: ${image_count} of ${picture_count}")
# A PDF reader other than the writer renders every page.
execute_process(COMMAND pdftoppm -r 20 -png ${pdf} ${SCRATCH}/page TIMEOUT 120
  RESULT_VARIABLE code ERROR_VARIABLE err)
file(GLOB rendered ${SCRATCH}/page-*.png)
list(LENGTH rendered rendered_count)
expect("code STREQUAL 0 AND rendered_count EQUAL page_count"
  "pdftoppm rendered ${rendered_count} of ${page_count} pages (${code}): ${err}")

file(REMOVE_RECURSE ${SCRATCH})
