# SPDX-License-Identifier: MIT
# Read by cpack for each generator: a Debian package must link the system's
# libcrypto, so that its security updates reach the tools.
if(CPACK_GENERATOR STREQUAL "DEB" AND CPACK_CIPHERFILE_STATIC_RUNTIME)
  message(FATAL_ERROR "This build links the programs with the static libcrypto, which a package must not do: "
                      "configure a build with -DCIPHERFILE_STATIC_RUNTIME=OFF and run cpack there.")
endif()
