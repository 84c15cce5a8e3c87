# Manual pages made from each program's own --help by help2man, with what the help leaves out
# (files, configuration, see also) from man/<program>.h2m; installed gzipped, as Debian wants them.
# Target cuevane-manpages makes them all; the packages need it built.
find_program(CUEVANE_HELP2MAN help2man)
add_custom_target(cuevane-manpages ALL)
if(NOT CUEVANE_HELP2MAN)
  message(WARNING "help2man not found: no manual pages (scripts/install-deps installs it)")
endif()

function(cuevane_manpage program section component description)
  if(NOT TARGET ${program} OR NOT CUEVANE_HELP2MAN)
    return()
  endif()
  set(include ${CMAKE_CURRENT_SOURCE_DIR}/man/${program}.h2m)
  set(page ${CMAKE_CURRENT_BINARY_DIR}/man/${program}.${section})
  add_custom_command(
    OUTPUT ${page}.gz
    COMMAND ${CUEVANE_HELP2MAN} --no-info --no-discard-stderr --section=${section} --version-string=${PROJECT_VERSION}
            --name=${description} --include=${include} --output=${page} $<TARGET_FILE:${program}>
    COMMAND gzip -9nf ${page}
    DEPENDS ${program} ${include}
    COMMENT "Manual page ${program}(${section})"
    VERBATIM)
  add_custom_target(${program}-manpage DEPENDS ${page}.gz)
  add_dependencies(cuevane-manpages ${program}-manpage)
  install(FILES ${page}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section} COMPONENT ${component})
endfunction()

cuevane_manpage(cuevane-desktop-app 1 desktop "presentation remote: control your slides from your watch")
cuevane_manpage(cuevane-dispatch 1 desktop "send one slide command to the presentation, as the watch does")
cuevane_manpage(cuevane-watch 1 desktop "play a watch against a Cuevane relay")
cuevane_manpage(cuevane-relay 8 relay "internet relay between Cuevane watches and desktops")
