# The Debian upstream version of a package built now from a source tree, so that each new build
# of a development tree installs over the last:
#   0.1.0                              a checkout of the release's tag (v0.1.0) without changes
#   0.1.0~git20261216113502.283ee76    any other git checkout: the build's time (UTC) and commit
#   0.1.0~build20261216113502          a tree that is not a git checkout (a source archive)
# "~" sorts before the release, so the release replaces its snapshots. The time is
# SOURCE_DATE_EPOCH when set (a reproducible build), else now.
# As a script it prints the version:
#   cmake -DSOURCE_DIR=<tree> -DUPSTREAM_VERSION=0.1.0 -P debian_version.cmake
cmake_policy(VERSION 3.25)

function(cuevane_debian_upstream_version out source_dir upstream_version)
  string(TIMESTAMP stamp "%Y%m%d%H%M%S" UTC)
  find_program(CUEVANE_GIT git)
  set(top "")
  if(CUEVANE_GIT)
    # The tree may belong to another user (a CI clone): git asks to be told that it is safe.
    set(git ${CUEVANE_GIT} -c safe.directory=* -C ${source_dir})
    execute_process(COMMAND ${git} rev-parse --show-toplevel OUTPUT_VARIABLE top
                    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE failed)
    # A source archive unpacked inside some other checkout is still not a checkout of its own.
    file(REAL_PATH "${source_dir}" real_source)
    if(failed OR top STREQUAL "")
      set(top "")
    else()
      file(REAL_PATH "${top}" top)
      if(NOT top STREQUAL real_source)
        set(top "")
      endif()
    endif()
  endif()
  if(top STREQUAL "")
    set(${out} "${upstream_version}~build${stamp}" PARENT_SCOPE)
    return()
  endif()
  execute_process(COMMAND ${git} rev-parse --short=7 HEAD OUTPUT_VARIABLE commit OUTPUT_STRIP_TRAILING_WHITESPACE
                  ERROR_QUIET RESULT_VARIABLE failed)
  if(failed)
    set(commit "0000000")  # a repository without a commit yet
  endif()
  execute_process(COMMAND ${git} tag --points-at HEAD OUTPUT_VARIABLE tags ERROR_QUIET)
  execute_process(COMMAND ${git} status --porcelain --untracked-files=no OUTPUT_VARIABLE changes ERROR_QUIET)
  string(REPLACE "\n" ";" tags "${tags}")
  if(NOT failed AND "v${upstream_version}" IN_LIST tags AND changes STREQUAL "")
    set(${out} "${upstream_version}" PARENT_SCOPE)
  else()
    set(${out} "${upstream_version}~git${stamp}.${commit}" PARENT_SCOPE)
  endif()
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  cuevane_debian_upstream_version(version "${SOURCE_DIR}" "${UPSTREAM_VERSION}")
  execute_process(COMMAND ${CMAKE_COMMAND} -E echo "${version}")
endif()
