# Run by cpack on the installed files before it packs them: strips the programs as Debian's
# dh_strip does, symbols and the .comment and .note sections (the compiler's name and version).
file(GLOB_RECURSE files LIST_DIRECTORIES false "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*")
foreach(file ${files})
  if(IS_SYMLINK ${file})
    continue()
  endif()
  file(READ ${file} magic LIMIT 4 HEX)
  if(magic STREQUAL "7f454c46")
    execute_process(COMMAND ${CPACK_CUEVANE_STRIP} --remove-section=.comment --remove-section=.note ${file}
                    RESULT_VARIABLE failed)
    if(failed)
      message(FATAL_ERROR "could not strip ${file}")
    endif()
  endif()
endforeach()
