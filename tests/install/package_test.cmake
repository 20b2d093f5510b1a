# cmake -DBUILD_DIR=... -DSCRATCH=... -P package_test.cmake
# Builds the Debian package of this build, then checks its control data and, unpacked into a
# scratch folder, that the programs it carries start from there.
cmake_minimum_required(VERSION 3.25)

function(expect condition what)
  cmake_language(EVAL CODE "if(NOT (${condition}))\n message(SEND_ERROR \"failed: \${what}\")\nendif()")
endfunction()

file(REMOVE_RECURSE ${SCRATCH})
file(MAKE_DIRECTORY ${SCRATCH}/run ${SCRATCH}/config ${SCRATCH}/elsewhere)
execute_process(COMMAND cpack -G DEB -B ${SCRATCH}/out WORKING_DIRECTORY ${BUILD_DIR}
  RESULT_VARIABLE code OUTPUT_VARIABLE out ERROR_VARIABLE out TIMEOUT 240)
file(GLOB debs ${SCRATCH}/out/qhctool_*_amd64.deb)
list(LENGTH debs deb_count)
if(NOT code EQUAL 0 OR NOT deb_count EQUAL 1)
  message(FATAL_ERROR "cpack -G DEB failed (${code}): ${out}")
endif()

execute_process(COMMAND dpkg-deb --field ${debs} Package Depends Recommends
  OUTPUT_VARIABLE fields RESULT_VARIABLE code)
expect("code EQUAL 0 AND fields MATCHES \"Package: qhctool\"" "package name: ${fields}")
# Dependencies found from the binaries, the tool's own libraries not among them.
expect("fields MATCHES \"libqt6widgets6\" AND fields MATCHES \"libsodium\"" "depends: ${fields}")
expect("NOT fields MATCHES \"libmox|libqhc\"" "private libraries as dependencies: ${fields}")
expect("fields MATCHES \"libcap2-bin\"" "setcap recommended: ${fields}")

execute_process(COMMAND dpkg-deb --ctrl-tarfile ${debs} OUTPUT_FILE ${SCRATCH}/control.tar)
file(MAKE_DIRECTORY ${SCRATCH}/control)
file(ARCHIVE_EXTRACT INPUT ${SCRATCH}/control.tar DESTINATION ${SCRATCH}/control)
file(READ ${SCRATCH}/control/postinst postinst)
expect("postinst MATCHES \"setcap cap_net_bind_service=\\\\+ep \\\"\\\\\$tftp\\\"\" AND postinst MATCHES \"tftp=\\\"/usr/lib/qhctool/tftp\\\"\""
  "postinst grants the port to /usr/lib/qhctool/tftp")

execute_process(COMMAND dpkg-deb -x ${debs} ${SCRATCH}/root RESULT_VARIABLE code)
expect("code EQUAL 0" "dpkg-deb -x: ${code}")
execute_process(COMMAND ${CMAKE_COMMAND} -E env QT_QPA_PLATFORM=offscreen
    XDG_RUNTIME_DIR=${SCRATCH}/run XDG_CONFIG_HOME=${SCRATCH}/config XDG_STATE_HOME=${SCRATCH}/state
    ${SCRATCH}/root/usr/bin/qhctool --exit-after-show
  WORKING_DIRECTORY ${SCRATCH}/elsewhere INPUT_FILE /dev/null TIMEOUT 60
  RESULT_VARIABLE code OUTPUT_VARIABLE out ERROR_VARIABLE out)
expect("code STREQUAL 0" "unpacked qhctool --exit-after-show: ${code} ${out}")
foreach(file lib/qhctool/tftp lib/qhctool/help/HelpDocument.pdf share/applications/qhctool.desktop)
  expect("EXISTS ${SCRATCH}/root/usr/${file}" "${file} in the package")
endforeach()

file(REMOVE_RECURSE ${SCRATCH})
