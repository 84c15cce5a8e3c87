# Debian wants a changelog in each package's documentation folder, its first entry naming the
# package's version. The build writes one for the plain version (for cmake --install); as one of
# cpack's pre-build scripts this file rewrites the packed ones for the version of the build that
# cpack packs (project_config.cmake), in cpack's own staging folder.
set(CUEVANE_CHANGELOG_TEMPLATE ${CMAKE_CURRENT_LIST_DIR}/../debian/changelog.in)

# Writes <file>.gz, the changelog of <package> at <version>; <maintainer> signs it.
function(cuevane_write_changelog file package version maintainer)
  # The build's time, as in the version: SOURCE_DATE_EPOCH for a reproducible build.
  string(TIMESTAMP date "%a, %d %b %Y %H:%M:%S +0000" UTC)
  string(REGEX REPLACE "-[^-]*$" "" upstream "${version}")
  if(upstream MATCHES "~")
    set(change "Development snapshot.")
  else()
    set(change "Release ${upstream}.")
  endif()
  configure_file(${CUEVANE_CHANGELOG_TEMPLATE} ${file} @ONLY)
  execute_process(COMMAND gzip -9nf ${file} RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "could not compress ${file}")
  endif()
endfunction()

if(DEFINED CPACK_TEMPORARY_INSTALL_DIRECTORY)
  file(GLOB_RECURSE staged "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*/changelog.Debian.gz")
  foreach(changelog ${staged})
    get_filename_component(folder ${changelog} DIRECTORY)
    get_filename_component(package ${folder} NAME)
    file(REMOVE ${changelog})
    string(REGEX REPLACE "\\.gz$" "" plain ${changelog})
    cuevane_write_changelog(${plain} ${package} "${CPACK_DEBIAN_PACKAGE_VERSION}-${CPACK_DEBIAN_PACKAGE_RELEASE}"
                            "${CPACK_PACKAGE_CONTACT}")
  endforeach()
endif()
