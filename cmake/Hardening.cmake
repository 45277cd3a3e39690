# SPDX-License-Identifier: MIT
# The hardening flags. Debian builds its packages with the flags of
# dpkg-buildflags, every hardening feature on (DEB_BUILD_MAINT_OPTIONS=
# hardening=+all); on Debian 12 they are
#   CPPFLAGS  -D_FORTIFY_SOURCE=2                     (and -Wdate-time)
#   CXXFLAGS  -fstack-protector-strong -Wformat -Werror=format-security
#                                                     (and -g -O2 -ffile-prefix-map=...)
#   LDFLAGS   -Wl,-z,relro -Wl,-z,now
# and position-independent executables, which Debian's compilers make by
# default.
#
# The Debian build (CIPHERFILE_DEB) takes what dpkg-buildflags gives on the
# machine that builds it, and nothing of its own. Every other build adds the
# same set itself (CIPHERFILE_HARDENING, on by default), and
# -fstack-clash-protection and -fcf-protection where the compiler has them;
# _FORTIFY_SOURCE only in optimised builds without the sanitizers, as it
# works through the optimiser. They apply to this project's targets only,
# never to a parent project's.

if(CIPHERFILE_DEB)
  find_program(CIPHERFILE_DPKG_BUILDFLAGS dpkg-buildflags)
  if(NOT CIPHERFILE_DPKG_BUILDFLAGS)
    message(FATAL_ERROR "dpkg-buildflags not found: the Debian build needs dpkg-dev")
  endif()
  # Options of the caller's come after, and win.
  set(cipherfile_maint_options "hardening=+all")
  if(NOT "$ENV{DEB_BUILD_MAINT_OPTIONS}" STREQUAL "")
    string(APPEND cipherfile_maint_options " $ENV{DEB_BUILD_MAINT_OPTIONS}")
  endif()
  foreach(variable CPPFLAGS CFLAGS CXXFLAGS LDFLAGS)
    # Run in the source folder, as a Debian build runs it: -ffile-prefix-map
    # then maps the source folder to ".".
    execute_process(
      COMMAND ${CMAKE_COMMAND} -E env "DEB_BUILD_MAINT_OPTIONS=${cipherfile_maint_options}"
              ${CIPHERFILE_DPKG_BUILDFLAGS} --get ${variable}
      WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
      OUTPUT_VARIABLE cipherfile_dpkg_${variable} OUTPUT_STRIP_TRAILING_WHITESPACE
      RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
      message(FATAL_ERROR "dpkg-buildflags --get ${variable} failed")
    endif()
    message(STATUS "dpkg-buildflags ${variable}: ${cipherfile_dpkg_${variable}}")
  endforeach()
  string(APPEND CMAKE_C_FLAGS " ${cipherfile_dpkg_CPPFLAGS} ${cipherfile_dpkg_CFLAGS}")
  string(APPEND CMAKE_CXX_FLAGS " ${cipherfile_dpkg_CPPFLAGS} ${cipherfile_dpkg_CXXFLAGS}")
  string(APPEND CMAKE_EXE_LINKER_FLAGS " ${cipherfile_dpkg_LDFLAGS}")
  string(APPEND CMAKE_SHARED_LINKER_FLAGS " ${cipherfile_dpkg_LDFLAGS}")
elseif(CIPHERFILE_HARDENING)
  include(CheckCXXCompilerFlag)
  include(CheckCXXSourceCompiles)
  include(CheckPIESupported)

  check_pie_supported(LANGUAGES CXX)
  set(CMAKE_POSITION_INDEPENDENT_CODE ON)

  add_compile_options(-fstack-protector-strong -Wformat -Werror=format-security)
  foreach(flag -fstack-clash-protection -fcf-protection)
    string(MAKE_C_IDENTIFIER "CIPHERFILE_HAVE${flag}" have)
    check_cxx_compiler_flag(${flag} ${have})
    if(${have})
      add_compile_options(${flag})
    endif()
  endforeach()

  # Some compilers define _FORTIFY_SOURCE themselves; the build's own choice
  # in CMAKE_CXX_FLAGS is left alone.
  if(NOT CIPHERFILE_SANITIZE AND NOT CMAKE_CXX_FLAGS MATCHES "_FORTIFY_SOURCE")
    add_compile_options(
      "$<$<OR:$<CONFIG:Release>,$<CONFIG:RelWithDebInfo>,$<CONFIG:MinSizeRel>>:-U_FORTIFY_SOURCE;-D_FORTIFY_SOURCE=2>")
  endif()

  set(CMAKE_REQUIRED_LINK_OPTIONS -Wl,-z,relro -Wl,-z,now)
  check_cxx_source_compiles("int main() { return 0; }" CIPHERFILE_HAVE_Z_RELRO_NOW)
  unset(CMAKE_REQUIRED_LINK_OPTIONS)
  if(CIPHERFILE_HAVE_Z_RELRO_NOW)
    add_link_options(-Wl,-z,relro -Wl,-z,now)
  endif()
endif()
