# The installed package: CMake config files for find_package(brelvik) and a
# pkg-config file. Both locate the prefix from where they were installed, so
# the tree can be installed with --prefix or moved afterwards.
include(CMakePackageConfigHelpers)

# OpenSSL is a dependency of the package only when the TLS libraries were built.
get_property(BRELVIK_NEEDS_OPENSSL GLOBAL PROPERTY BRELVIK_NEEDS_OPENSSL)
if(BRELVIK_NEEDS_OPENSSL)
  set(BRELVIK_FIND_OPENSSL "find_dependency(OpenSSL 1.1.1 COMPONENTS SSL Crypto)")
  set(BRELVIK_PC_REQUIRES_PRIVATE "Requires.private: libssl libcrypto")
else()
  set(BRELVIK_FIND_OPENSSL "")
  set(BRELVIK_PC_REQUIRES_PRIVATE "")
endif()
install(EXPORT brelvikTargets NAMESPACE brelvik:: DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/brelvik)
configure_package_config_file(cmake/brelvikConfig.cmake.in
  ${PROJECT_BINARY_DIR}/brelvikConfig.cmake
  INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/brelvik)
# As the soname: before 1.0 only the same minor version is compatible.
if(PROJECT_VERSION_MAJOR EQUAL 0)
  set(compatibility SameMinorVersion)
else()
  set(compatibility SameMajorVersion)
endif()
write_basic_package_version_file(${PROJECT_BINARY_DIR}/brelvikConfigVersion.cmake
  COMPATIBILITY ${compatibility})
install(FILES ${PROJECT_BINARY_DIR}/brelvikConfig.cmake
              ${PROJECT_BINARY_DIR}/brelvikConfigVersion.cmake
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/brelvik)

# brelvik.pc finds the prefix from its own folder (${pcfiledir}), so it stays
# right wherever the tree is installed or moved. Libraries are listed users
# first, as a static link needs them; a static link of the TLS libraries also
# needs OpenSSL's, which `pkg-config --static --libs brelvik` adds through
# Requires.private (shared libraries carry that dependency themselves).
set(pc_dir ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}" OR IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  message(FATAL_ERROR "brelvik.pc needs relative CMAKE_INSTALL_LIBDIR and CMAKE_INSTALL_INCLUDEDIR")
endif()
file(RELATIVE_PATH BRELVIK_PC_TO_PREFIX /${pc_dir} /)
string(REGEX REPLACE "/$" "" BRELVIK_PC_TO_PREFIX "${BRELVIK_PC_TO_PREFIX}")
get_property(units GLOBAL PROPERTY BRELVIK_UNIT_LIBRARIES)
list(REVERSE units)
set(BRELVIK_PC_LIBS "")
foreach(lib IN LISTS units)
  string(APPEND BRELVIK_PC_LIBS " -l${lib}")
endforeach()
configure_file(cmake/brelvik.pc.in ${PROJECT_BINARY_DIR}/brelvik.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/brelvik.pc DESTINATION ${pc_dir})
