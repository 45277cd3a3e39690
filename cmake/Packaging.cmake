# SPDX-License-Identifier: MIT
# Debian packages through CPack, in a build configured with
# -DCIPHERFILE_DEB=ON:
#   cpack -G DEB      (in the build folder)
# gives cipherfile_VERSION-REVISION_ARCH.deb, the programs, their man pages
# and README, which depend on the system's libcrypto and jsoncpp so that
# their security updates reach the tools, and
# cipherfile-dev_VERSION-REVISION_all.deb, the headers, the CMake package,
# the pkg-config file and the example, which depends on their -dev packages.
# Both hold the copyright file and the Debian changelog.

# The Debian revision is the one of the newest entry of the changelog, whose
# upstream version must be the project's. The packages are not meant for
# Debian's archive: their entries name the distribution UNRELEASED, and
# their revisions end in ~localN, which sorts before the archive's revision
# of the same version (0.3.0-1~local1 < 0.3.0-1), so that a package from an
# archive, should there be one, replaces them.
file(STRINGS cmake/debian/changelog cipherfile_changelog_top LIMIT_COUNT 1)
if(NOT cipherfile_changelog_top MATCHES "^cipherfile \\(([^-)]+)-([^)]+)\\) ")
  message(FATAL_ERROR "cmake/debian/changelog does not begin with an entry \"cipherfile (VERSION-REVISION) ...\"")
endif()
if(NOT CMAKE_MATCH_1 STREQUAL PROJECT_VERSION)
  message(FATAL_ERROR "cmake/debian/changelog's newest entry is for ${CMAKE_MATCH_1}, the project is ${PROJECT_VERSION}: "
                      "add an entry \"cipherfile (${PROJECT_VERSION}-1~local1) UNRELEASED; urgency=medium\"")
endif()
set(CPACK_DEBIAN_PACKAGE_RELEASE ${CMAKE_MATCH_2})

set(CPACK_PACKAGE_NAME cipherfile)
set(CPACK_PACKAGE_VENDOR "The cipherfile developers")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${CIPHERFILE_PACKAGE_MAINTAINER}")
set(CPACK_RESOURCE_FILE_LICENSE ${CMAKE_CURRENT_SOURCE_DIR}/LICENSE)
set(CPACK_GENERATOR DEB)
set(CPACK_STRIP_FILES ON)
set(CPACK_SOURCE_GENERATOR TGZ)
set(CPACK_SOURCE_IGNORE_FILES "/\\\\.git" "/build/" "/build-")

# One package per install component. The first line of each component's
# description is its package's summary (CPack prepends
# CPACK_PACKAGE_DESCRIPTION_SUMMARY to it when that is set, so it is not).
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL tools dev)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CIPHERFILE_PACKAGE_MAINTAINER}")

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME cipherfile)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SHLIBDEPS ON)
# getfattr, with which docs/replacement.md shows an output's origin record.
set(CPACK_DEBIAN_TOOLS_PACKAGE_SUGGESTS attr)
set(CPACK_COMPONENT_TOOLS_DESCRIPTION
"encrypt and decrypt whole files with AES-256-CBC
Three small command-line tools built on OpenSSL's libcrypto. Encipher
encrypts a file under a fresh random key and writes the ciphertext (.enc)
and a key file (.key) beside it; Decrypt restores the plaintext (.dec) from
the two; roundtrip does both in one run with the key kept in memory. Every
output is replaced atomically. The ciphertext is plain openssl enc output
without salt and carries no integrity check.")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME cipherfile-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_ARCHITECTURE all)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "libssl-dev (>= 3.0), libjsoncpp-dev")
set(CPACK_COMPONENT_DEV_DESCRIPTION
"header-only C++17 library of the cipherfile tools
The whole-file AES-256-CBC engines, output naming, atomic file writing and
key file codec that the cipherfile tools are built on, with a CMake package
(find_package(cipherfile), target cipherfile::cipherfile) and a pkg-config
file (cipherfile).")

# cpack refuses to package any build but the Debian build.
set(CPACK_CIPHERFILE_DEB ${CIPHERFILE_DEB})
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_LIST_DIR}/CPackProjectConfig.cmake)

include(CPack)
