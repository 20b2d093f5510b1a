# The installed layout: the program folder PREFIX/lib/qhctool holds qhctool, qhc, tftp, the
# shared libraries, system.xml, skin/ and help/ exactly as the build folder's bin/ does, because
# the tool makes its own folder the current directory and finds everything relative to it (and
# tftp beside the running executable). PREFIX/bin only links into it; symbolic links are fine,
# as the tool resolves its folder through /proc/self/exe.
set(QHC_PROGRAM_DIR lib/qhctool)

install(TARGETS qhctool qhc tftp RUNTIME DESTINATION ${QHC_PROGRAM_DIR})
install(TARGETS mox qhcsearch qhclib qhcuikit qhcappframe qhctoolcore
  LIBRARY DESTINATION ${QHC_PROGRAM_DIR})
install(FILES ${PROJECT_SOURCE_DIR}/skin/system.xml DESTINATION ${QHC_PROGRAM_DIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/skin/ DESTINATION ${QHC_PROGRAM_DIR}/skin
  PATTERN system.xml EXCLUDE)
install(FILES ${QHC_HELP_PDF} DESTINATION ${QHC_PROGRAM_DIR}/help)

# Relative links, so that a DESTDIR or package root stays self-contained.
file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/install-links)
foreach(program qhctool qhc)
  file(CREATE_LINK ../${QHC_PROGRAM_DIR}/${program} ${CMAKE_BINARY_DIR}/install-links/${program}
    SYMBOLIC)
  install(FILES ${CMAKE_BINARY_DIR}/install-links/${program} DESTINATION bin)
endforeach()

install(FILES ${PROJECT_SOURCE_DIR}/packaging/qhctool.desktop DESTINATION share/applications)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/qhctool.svg
  DESTINATION share/icons/hicolor/scalable/apps)
