# The installed package: CMake config files for find_package(brelvik) and a
# pkg-config file. Both locate the prefix from where they were installed, so
# the tree can be installed with --prefix or moved afterwards.
include(CMakePackageConfigHelpers)

get_property(BRELVIK_NEEDS_OPENSSL GLOBAL PROPERTY BRELVIK_NEEDS_OPENSSL)
if(NOT BRELVIK_NEEDS_OPENSSL)
  set(BRELVIK_NEEDS_OPENSSL OFF)
endif()
install(EXPORT brelvikTargets NAMESPACE brelvik:: DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/brelvik)
configure_package_config_file(cmake/brelvikConfig.cmake.in
  ${PROJECT_BINARY_DIR}/brelvikConfig.cmake
  INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/brelvik)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/brelvikConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/brelvikConfig.cmake
              ${PROJECT_BINARY_DIR}/brelvikConfigVersion.cmake
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/brelvik)

# brelvik.pc finds the prefix from its own folder (${pcfiledir}), so it stays
# right wherever the tree is installed or moved. Libraries are listed users
# first, as a static link needs them.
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
