# Debian's hardening flags (dpkg-buildflags with hardening=+all), in every
# build type: the stack protector, fortified C library calls, format string
# checks, control-flow protection (Intel CET) where the compiler has it, and
# read-only relocations bound at start (full RELRO). Executables are
# position-independent by the compiler's default, as Debian's compilers
# build them (an explicit -fPIE would take the -fPIC of shared libraries,
# and CMake's POSITION_INDEPENDENT_CODE compiles static libraries with -fPIC,
# slower code). pelmarot-backend is a network server and pelmarot parses
# files and replies from outside: both get them.
#
# _FORTIFY_SOURCE needs the optimiser: where nothing is optimised (the Debug
# build type, the tests' own sources at -O0) glibc leaves it without effect.
# The sanitizer and fuzzing builds leave it out: their interceptors check the
# same calls, and the fortified variants go around them.
option(PELMAROT_HARDENING "Compile and link with Debian's hardening flags" ON)

if(PELMAROT_HARDENING)
  include(CheckCXXCompilerFlag)
  add_compile_options(-fstack-protector-strong -Wformat -Werror=format-security)
  check_cxx_compiler_flag(-fcf-protection PM_HAS_CF_PROTECTION)
  if(PM_HAS_CF_PROTECTION)
    add_compile_options(-fcf-protection)
  endif()
  if(NOT (PELMAROT_SANITIZE OR PELMAROT_TSAN OR PELMAROT_FUZZ))
    # -U first: some compilers define it themselves.
    add_compile_options(-U_FORTIFY_SOURCE -D_FORTIFY_SOURCE=2)
  endif()
  add_link_options(-Wl,-z,relro,-z,now)
endif()
