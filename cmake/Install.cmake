# SPDX-License-Identifier: MIT
# Install rules, in two components: "tools" (the programs, their man pages
# and the licence) and "dev" (the headers, the CMake package and the
# pkg-config file). Everything goes under CMAKE_INSTALL_PREFIX, in the
# folders that GNUInstallDirs names.
include(CMakePackageConfigHelpers)

install(TARGETS ${CIPHERFILE_PROGRAMS} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)

set(man_pages roundtrip.1 Encipher.1 Decrypt.1)
if(CIPHERFILE_COMPRESS_MAN)
  # Compressed as Debian expects them: gzip -9, without name or time stamp.
  find_program(CIPHERFILE_GZIP gzip)
  if(NOT CIPHERFILE_GZIP)
    message(FATAL_ERROR "gzip not found; configure with -DCIPHERFILE_COMPRESS_MAN=OFF")
  endif()
  set(compressed_pages)
  foreach(page ${man_pages})
    set(copy ${CMAKE_CURRENT_BINARY_DIR}/man/${page})
    add_custom_command(
      OUTPUT ${copy}.gz
      COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_CURRENT_SOURCE_DIR}/man/${page} ${copy}
      COMMAND ${CIPHERFILE_GZIP} -9 -n -f ${copy}
      DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/man/${page}
      COMMENT "Compressing the man page ${page}"
      VERBATIM)
    list(APPEND compressed_pages ${copy}.gz)
  endforeach()
  add_custom_target(cipherfile_man_pages ALL DEPENDS ${compressed_pages})
  install(FILES ${compressed_pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT tools)
else()
  list(TRANSFORM man_pages PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/man/)
  install(FILES ${man_pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT tools)
endif()

install(FILES LICENSE README.md DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT tools)

install(DIRECTORY include/cipherfile DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT dev
        FILES_MATCHING PATTERN "*.hpp")

# The CMake package. The library is header-only and names its dependencies
# as targets that the consumer's own find_dependency calls resolve, so the
# package is the same on every architecture and lives under share/.
set(package_dir ${CMAKE_INSTALL_DATADIR}/cmake/cipherfile)
install(TARGETS cipherfile EXPORT cipherfileTargets COMPONENT dev)
install(EXPORT cipherfileTargets NAMESPACE cipherfile:: DESTINATION ${package_dir} COMPONENT dev)
configure_file(cmake/cipherfileConfig.cmake.in ${CMAKE_CURRENT_BINARY_DIR}/cipherfileConfig.cmake @ONLY)
# Before 1.0 a minor release may change the interface: 0.1.x satisfies a
# request for 0.1, but 0.2 does not.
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
