# Installation of what comes with the command-line tool: the names
# unquazel and quazelcat as links to it (the program acts on the name it is
# started by), its manual page where man(1) looks under the prefix, its
# bash completion where bash-completion looks, and the licence.
# Included from the top-level CMakeLists.txt.

install(FILES ${PROJECT_SOURCE_DIR}/doc/quazel.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${PROJECT_SOURCE_DIR}/cmd/quazel/quazel.bash-completion
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/bash-completion/completions
        RENAME quazel)
# The manual page points at format.md beside the licence.
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE ${PROJECT_SOURCE_DIR}/doc/format.md
        DESTINATION ${CMAKE_INSTALL_DOCDIR})

# Relative links, so that the installed tree can be moved as a whole. The
# path is built at install time, where DESTDIR and --prefix are known.
set(_quazel_links
    "${CMAKE_INSTALL_BINDIR}/unquazel:quazel"
    "${CMAKE_INSTALL_BINDIR}/quazelcat:quazel"
    "${CMAKE_INSTALL_MANDIR}/man1/unquazel.1:quazel.1"
    "${CMAKE_INSTALL_MANDIR}/man1/quazelcat.1:quazel.1"
    "${CMAKE_INSTALL_DATAROOTDIR}/bash-completion/completions/unquazel:quazel"
    "${CMAKE_INSTALL_DATAROOTDIR}/bash-completion/completions/quazelcat:quazel")
foreach(_link IN LISTS _quazel_links)
  string(REPLACE ":" ";" _parts "${_link}")
  list(GET _parts 0 _name)
  list(GET _parts 1 _target)
  install(CODE "
    set(_path \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${_name}\")
    message(STATUS \"Installing: \${_path} -> ${_target}\")
    file(CREATE_LINK \"${_target}\" \"\${_path}\" SYMBOLIC)
  ")
endforeach()
