# Debian's hardening (what dpkg-buildflags gives with hardening=+all) for every optimised build:
# stack protector, fortified libc calls, format checks, position-independent executables, and
# read-only relocations bound at start-up. The debug, sanitizer and fuzz builds go without: the
# sanitizers bring their own checks and _FORTIFY_SOURCE wants optimisation.
include(CheckCXXCompilerFlag)
include(CheckPIESupported)

set(optimised_types Release RelWithDebInfo MinSizeRel)
if(CMAKE_BUILD_TYPE IN_LIST optimised_types AND NOT CUEVANE_SANITIZE AND NOT CUEVANE_FUZZ)
  set(default_hardening ON)
else()
  set(default_hardening OFF)
endif()
option(CUEVANE_HARDENING "Build with Debian's hardening flags" ${default_hardening})

if(CUEVANE_HARDENING)
  add_compile_options(-fstack-protector-strong -Wformat -Werror=format-security)
  # Whatever the compiler predefines, the level is Debian's.
  add_compile_options(-U_FORTIFY_SOURCE -D_FORTIFY_SOURCE=2)
  check_cxx_compiler_flag(-fcf-protection have_cf_protection)
  if(have_cf_protection)
    add_compile_options(-fcf-protection)
  endif()
  check_pie_supported()
  set(CMAKE_POSITION_INDEPENDENT_CODE ON)
  add_link_options(LINKER:-z,relro LINKER:-z,now)
endif()
