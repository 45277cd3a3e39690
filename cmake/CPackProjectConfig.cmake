# SPDX-License-Identifier: MIT
# Read by cpack for each generator: a Debian package is made only from the
# Debian build, which links the system's libcrypto, so that its security
# updates reach the tools, and takes its flags from dpkg-buildflags.
if(CPACK_GENERATOR STREQUAL "DEB" AND NOT CPACK_CIPHERFILE_DEB)
  message(FATAL_ERROR "This is not the Debian build: configure a build with -DCIPHERFILE_DEB=ON and run cpack there.")
endif()
