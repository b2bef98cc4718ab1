# A Debian package of what `cmake --install` installs: the libraries with
# their headers, CMake and pkg-config files, and the tools with the manual
# page and the systemd user units. In a build configured without the tests
# (one with them has the test seams compiled in and refuses to install):
#   cmake -S . -B build-deb -DCMAKE_INSTALL_PREFIX=/usr -DBUILD_SHARED_LIBS=ON -DBRELVIK_BUILD_TESTS=OFF \
#         -DBRELVIK_BUILD_BENCH=OFF -DBRELVIK_BUILD_EXAMPLES=OFF
#   cmake --build build-deb -j4 && (cd build-deb && cpack -G DEB)
# The prefix /usr at configure time gives Debian's multiarch library folder.
set(BRELVIK_PACKAGE_MAINTAINER "brelvik maintainers" CACHE STRING "Maintainer field of the Debian package")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME brelvik)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_DESCRIPTION
    "Non-visual, event-driven network components for C++: an asynchronous socket component with SOCKS, line mode and TLS, MD5, an asynchronous and a blocking POP3 client; and popfetch, which fetches mail from POP3 accounts into a Maildir, an mbox or a command (with systemd user units to run it periodically), and popdemo, a small POP3 server.")
set(CPACK_PACKAGE_CONTACT "${BRELVIK_PACKAGE_MAINTAINER}")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# Debian ships binaries without their debugging information.
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_SECTION mail)
# The dependencies (libc, libstdc++, libssl) are read from the binaries.
find_program(BRELVIK_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(BRELVIK_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  # The tools' own shared libraries are in the package itself.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CPACK_PACKAGING_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR})
endif()
if(BUILD_SHARED_LIBS)
  set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
endif()
include(CPack)
