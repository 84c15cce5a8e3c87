# Read by cpack before it installs the packages' files: gives the packages the version of this
# build (see debian_version.cmake); changelog.cmake puts it in their changelogs.
include(${CMAKE_CURRENT_LIST_DIR}/debian_version.cmake)

# One time for the whole build: the version, the changelogs' date, the files in the archives.
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
  string(TIMESTAMP now "%s" UTC)
  set(ENV{SOURCE_DATE_EPOCH} ${now})
endif()
cuevane_debian_upstream_version(upstream "${CPACK_CUEVANE_SOURCE_DIR}" "${CPACK_CUEVANE_UPSTREAM_VERSION}")
set(CPACK_PACKAGE_VERSION ${upstream})
set(CPACK_DEBIAN_PACKAGE_VERSION ${upstream})
