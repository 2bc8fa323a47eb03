# pelm_version: the build's version text (pelm/version.hpp). Only the programs link it.
set(PELM_VERSION_SOURCE "${CMAKE_BINARY_DIR}/generated/version.cpp")
add_custom_target(pelm_version_source
  COMMAND ${CMAKE_COMMAND}
          -DSOURCE_DIR=${CMAKE_SOURCE_DIR}
          -DVERSION=${PROJECT_VERSION}
          -DTEMPLATE=${CMAKE_CURRENT_LIST_DIR}/version/version.cpp.in
          -DOUTPUT=${PELM_VERSION_SOURCE}
          -P ${CMAKE_CURRENT_LIST_DIR}/version/write_version.cmake
  BYPRODUCTS ${PELM_VERSION_SOURCE}
  COMMENT "Reading the commit for --version"
  VERBATIM)
add_library(pelm_version STATIC ${PELM_VERSION_SOURCE})
add_dependencies(pelm_version pelm_version_source)
target_include_directories(pelm_version PUBLIC ${CMAKE_CURRENT_LIST_DIR}/version/include)
