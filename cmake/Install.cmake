# SPDX-License-Identifier: MIT
# Install rules, in two components: "tools" (the programs, their man pages
# and their documentation) and "dev" (the headers, the CMake package, the
# pkg-config file and the example). Everything goes under
# CMAKE_INSTALL_PREFIX, in the folders that GNUInstallDirs names.
include(CMakePackageConfigHelpers)

set(CIPHERFILE_PACKAGE_MAINTAINER "The cipherfile developers <developers@cipherfile.invalid>"
    CACHE STRING "Maintainer of the Debian packages")

if(CIPHERFILE_COMPRESS_MAN OR CIPHERFILE_DEB)
  find_program(CIPHERFILE_GZIP gzip)
  if(NOT CIPHERFILE_GZIP)
    message(FATAL_ERROR "gzip not found; configure with -DCIPHERFILE_COMPRESS_MAN=OFF")
  endif()
endif()
# A compressed copy of `source`, named `name`.gz, as Debian expects it:
# gzip -9, without name or time stamp. Its path goes into `result`; the
# target cipherfile_compressed builds them all.
set(cipherfile_compressed)
function(cipherfile_compress source name result)
  set(copy ${CMAKE_CURRENT_BINARY_DIR}/compressed/${name})
  add_custom_command(
    OUTPUT ${copy}.gz
    COMMAND ${CMAKE_COMMAND} -E copy ${source} ${copy}
    COMMAND ${CIPHERFILE_GZIP} -9 -n -f ${copy}
    DEPENDS ${source}
    COMMENT "Compressing ${name}"
    VERBATIM)
  set(cipherfile_compressed ${cipherfile_compressed} ${copy}.gz PARENT_SCOPE)
  set(${result} ${copy}.gz PARENT_SCOPE)
endfunction()

if(CIPHERFILE_PROGRAMS)
  install(TARGETS ${CIPHERFILE_PROGRAM_TARGETS} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)
  # A stripped install (cmake --install --strip, and cpack) also drops the
  # sections that only say which compiler made the file, as Debian's dh_strip
  # does.
  if(IS_ABSOLUTE "${CMAKE_INSTALL_BINDIR}")
    set(cipherfile_bindir "${CMAKE_INSTALL_BINDIR}")
  else()
    set(cipherfile_bindir "\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}")
  endif()
  install(CODE "
    if(CMAKE_INSTALL_DO_STRIP)
      foreach(program ${CIPHERFILE_PROGRAM_NAMES})
        execute_process(COMMAND \"${CMAKE_STRIP}\" --remove-section=.comment --remove-section=.note
                                \"\$ENV{DESTDIR}${cipherfile_bindir}/\${program}\" RESULT_VARIABLE status)
        if(NOT status EQUAL 0)
          message(FATAL_ERROR \"strip --remove-section=.comment failed on \${program}\")
        endif()
      endforeach()
    endif()
  " COMPONENT tools)
endif()

# The programs' pages (section 1) and the overview of what they share,
# cipherfile(7), each into the folder of its section.
set(man_pages roundtrip.1 Encipher.1 Decrypt.1 cipherfile.7)
if(CIPHERFILE_PROGRAMS)
  foreach(page ${man_pages})
    string(REGEX REPLACE "^.*\\.([0-9])$" "man\\1" section_dir ${page})
    if(CIPHERFILE_COMPRESS_MAN)
      cipherfile_compress(${CMAKE_CURRENT_SOURCE_DIR}/man/${page} ${page} page_file)
    else()
      set(page_file ${CMAKE_CURRENT_SOURCE_DIR}/man/${page})
    endif()
    install(FILES ${page_file} DESTINATION ${CMAKE_INSTALL_MANDIR}/${section_dir} COMPONENT tools)
  endforeach()
endif()

# The documentation, in a folder per package: share/doc/cipherfile for the
# tools, share/doc/cipherfile-dev for the library. The Debian build installs
# what Debian's policy asks for: in both folders the licence as a
# machine-readable copyright file and the Debian changelog, compressed, and
# README compressed too. Any other install gets LICENSE and README.md as
# they are. The example goes with the library in both.
set(tools_docdir ${CMAKE_INSTALL_DOCDIR})
if(IS_ABSOLUTE "${CMAKE_INSTALL_DOCDIR}")
  get_filename_component(dev_docdir "${CMAKE_INSTALL_DOCDIR}" DIRECTORY)
  set(dev_docdir "${dev_docdir}/cipherfile-dev")
else()
  set(dev_docdir ${CMAKE_INSTALL_DATAROOTDIR}/doc/cipherfile-dev)
endif()
if(CIPHERFILE_DEB)
  # debian/copyright's format, from LICENSE: its copyright line and, as the
  # licence's text, the paragraphs after it (an empty line is written ".").
  file(READ ${CMAKE_CURRENT_SOURCE_DIR}/LICENSE licence)
  string(FIND "${licence}" "Copyright (c) " at)
  if(at LESS 0)
    message(FATAL_ERROR "LICENSE holds no \"Copyright (c) \" line")
  endif()
  math(EXPR at "${at} + 14")
  string(SUBSTRING "${licence}" ${at} -1 rest)
  string(FIND "${rest}" "\n" end)
  string(SUBSTRING "${rest}" 0 ${end} CIPHERFILE_COPYRIGHT_HOLDER)
  string(SUBSTRING "${rest}" ${end} -1 terms)
  string(STRIP "${terms}" terms)
  string(REPLACE "\n\n" "\n.\n" terms "${terms}")
  string(REPLACE "\n" "\n " CIPHERFILE_LICENCE_TERMS "${terms}")
  configure_file(cmake/debian/copyright.in ${CMAKE_CURRENT_BINARY_DIR}/debian/copyright @ONLY)
  cipherfile_compress(${CMAKE_CURRENT_SOURCE_DIR}/cmake/debian/changelog changelog.Debian changelog)
  cipherfile_compress(${CMAKE_CURRENT_SOURCE_DIR}/README.md README.md readme)
  foreach(component tools dev)
    install(FILES ${CMAKE_CURRENT_BINARY_DIR}/debian/copyright ${changelog}
            DESTINATION ${${component}_docdir} COMPONENT ${component})
  endforeach()
  install(FILES ${readme} DESTINATION ${tools_docdir} COMPONENT tools)
elseif(CIPHERFILE_PROGRAMS)
  install(FILES LICENSE README.md DESTINATION ${tools_docdir} COMPONENT tools)
endif()
# The README links into docs/, which goes beside it.
if(CIPHERFILE_PROGRAMS)
  install(DIRECTORY docs DESTINATION ${tools_docdir} COMPONENT tools FILES_MATCHING PATTERN "*.md")
endif()
install(FILES examples/consumer/CMakeLists.txt examples/consumer/main.cpp
        DESTINATION ${dev_docdir}/examples/consumer COMPONENT dev)
if(cipherfile_compressed)
  add_custom_target(cipherfile_compressed ALL DEPENDS ${cipherfile_compressed})
endif()

install(DIRECTORY include/cipherfile DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT dev
        FILES_MATCHING PATTERN "*.hpp")

# The CMake package. The library is header-only and names its dependencies
# as targets that the consumer's own find_dependency calls resolve, so the
# package is the same on every architecture and lives under share/.
set(package_dir ${CMAKE_INSTALL_DATADIR}/cmake/cipherfile)
install(TARGETS cipherfile EXPORT cipherfileTargets COMPONENT dev)
install(EXPORT cipherfileTargets NAMESPACE cipherfile:: DESTINATION ${package_dir} COMPONENT dev)
configure_file(cmake/cipherfileConfig.cmake.in ${CMAKE_CURRENT_BINARY_DIR}/cipherfileConfig.cmake @ONLY)
# Before 1.0 a minor release may change the interface: 0.3.x satisfies a
# request for 0.3, but 0.4 does not (nor 0.3 one for 0.2).
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/cipherfileConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMinorVersion ARCH_INDEPENDENT)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/cipherfileConfig.cmake ${CMAKE_CURRENT_BINARY_DIR}/cipherfileConfigVersion.cmake
        DESTINATION ${package_dir} COMPONENT dev)

# The pkg-config file names the prefix that the install actually uses
# (`cmake --install --prefix`, or /usr in a package), so it is written at
# install time.
install(CODE "
  set(CIPHERFILE_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
  set(CIPHERFILE_PC_INCLUDEDIR \"${CMAKE_INSTALL_INCLUDEDIR}\")
  if(NOT IS_ABSOLUTE \"\${CIPHERFILE_PC_INCLUDEDIR}\")
    set(CIPHERFILE_PC_INCLUDEDIR \"\\\${prefix}/\${CIPHERFILE_PC_INCLUDEDIR}\")
  endif()
  set(PROJECT_VERSION \"${PROJECT_VERSION}\")
  configure_file(\"${CMAKE_CURRENT_SOURCE_DIR}/cmake/cipherfile.pc.in\" \"${CMAKE_CURRENT_BINARY_DIR}/cipherfile.pc\" @ONLY)
" COMPONENT dev)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/cipherfile.pc DESTINATION ${CMAKE_INSTALL_DATADIR}/pkgconfig COMPONENT dev)
