# pelm_add_tests(NAME LABEL SOURCES... LIBS ...)
# One GoogleTest executable per module; every test carries the module's ctest label so
# `./run test -L <label>` runs one module.
include(GoogleTest)
function(pelm_add_tests name label)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${name}
    PROPERTIES LABELS ${label}
    DISCOVERY_TIMEOUT 60
    WORKING_DIRECTORY ${CMAKE_SOURCE_DIR})
endfunction()

# Shared test and benchmark data (editing traces, Markdown corpus, JSON suite) live beside
# the repository in ../shared/data.
get_filename_component(PELM_SHARED_DATA "${CMAKE_SOURCE_DIR}/../shared/data" ABSOLUTE)
add_compile_definitions(PELM_SHARED_DATA="${PELM_SHARED_DATA}")
