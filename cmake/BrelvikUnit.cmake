# brelvik_add_unit(<name> SOURCES <files> HEADERS <public headers> [DEPENDS <targets>])
#
# One library per unit: target brelvik_<name>, used by others as brelvik::<name>
# (in this build, after add_subdirectory, and from the installed package).
# Static by default; BUILD_SHARED_LIBS=ON makes shared libraries with a
# versioned soname. Users include its public headers as <brelvik/Header.h>,
# the one form the installed package offers (include/brelvik/, so that
# generic names such as Framework.h or MD5.h never meet other projects'
# headers); the build tree and add_subdirectory also take the short form
# <Header.h>. Headers not listed under HEADERS stay private to the unit's folder.
#
# A new unit needs a folder with a CMakeLists.txt such as
#   brelvik_add_unit(pop3prot SOURCES Pop3Cli.cpp ... HEADERS Pop3Prot.h
#                    DEPENDS brelvik::wsocket brelvik::md5)
# and its folder name in the unit list of the top-level CMakeLists.txt.
include_guard(GLOBAL)
include(GNUInstallDirs)

# Before 1.0 every minor release may change the ABI, so the soname carries
# major.minor (libbrelvik_wsocket.so.0.1); from 1.0 on the major alone.
if(PROJECT_VERSION_MAJOR EQUAL 0)
  set(BRELVIK_SOVERSION ${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR})
else()
  set(BRELVIK_SOVERSION ${PROJECT_VERSION_MAJOR})
endif()

# The build tree's <brelvik/...> headers: one small forwarding header per
# public header, so that both spellings reach the same file.
set(BRELVIK_PREFIXED_INCLUDE_DIR ${PROJECT_BINARY_DIR}/include)

function(brelvik_add_unit name)
  cmake_parse_arguments(U "" "" "SOURCES;HEADERS;DEPENDS" ${ARGN})
  if(NOT U_SOURCES)
    message(FATAL_ERROR "brelvik_add_unit(${name}): no SOURCES")
  endif()
  set(target brelvik_${name})
  add_library(${target} ${U_SOURCES} ${U_HEADERS})
  add_library(brelvik::${name} ALIAS ${target})
  set_target_properties(${target} PROPERTIES EXPORT_NAME ${name})
  # The headers need C++20; consumers get it from the target.
  target_compile_features(${target} PUBLIC cxx_std_20)
  # The units' CopyRight banners name the project's version.
  target_compile_definitions(${target} PRIVATE BRELVIK_VERSION="${PROJECT_VERSION}")
  # The soname changes with every release that may break the ABI.
  set_target_properties(${target} PROPERTIES VERSION ${PROJECT_VERSION} SOVERSION ${BRELVIK_SOVERSION})
  # A shared unit finds the units it needs beside itself.
  if(BRELVIK_RELATIVE_RPATH)
    set_target_properties(${target} PROPERTIES INSTALL_RPATH "$ORIGIN")
  endif()
  target_include_directories(${target} PUBLIC
    $<BUILD_INTERFACE:${CMAKE_CURRENT_SOURCE_DIR}>
    $<BUILD_INTERFACE:${BRELVIK_PREFIXED_INCLUDE_DIR}>
    $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
  if(U_DEPENDS)
    target_link_libraries(${target} PUBLIC ${U_DEPENDS})
  endif()

  foreach(header IN LISTS U_HEADERS)
    get_filename_component(path ${header} ABSOLUTE)
    get_filename_component(file ${header} NAME)
    file(CONFIGURE OUTPUT ${BRELVIK_PREFIXED_INCLUDE_DIR}/brelvik/${file}
         CONTENT "#pragma once\n#include \"${path}\"\n" @ONLY)
  endforeach()

  if(BRELVIK_INSTALL)
    install(TARGETS ${target} EXPORT brelvikTargets
      ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
      LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
    install(FILES ${U_HEADERS} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/brelvik)
  endif()
  # In definition order, which is dependency order: brelvik.pc lists them reversed.
  set_property(GLOBAL APPEND PROPERTY BRELVIK_UNIT_LIBRARIES ${target})
endfunction()
