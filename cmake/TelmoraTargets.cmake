# telmora_module(NAME [TESTONLY] [DEPS module...] [TEST_DEPS target...] [LIBS lib...])
# TESTONLY modules (test-side helpers) are left out of the plug-in.
# Declares the module of the calling folder: a static library tm_NAME from every .cpp below the folder
# except tests/, bench/, fuzz/ and tools/, and, when the folder has tests/, its test executables.
# Files in tests/ ending in _samples_test.cpp read the real files in ../shared/samples and go into a
# second executable labelled "samples"; the rest are labelled "unit".
function(telmora_module name)
  cmake_parse_arguments(M "TESTONLY" "" "DEPS;TEST_DEPS;LIBS" ${ARGN})
  set(dir ${CMAKE_CURRENT_SOURCE_DIR})
  # Matched below the folder only, so a checkout under a folder of one of these names still builds.
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS RELATIVE ${dir} ${dir}/*.cpp ${dir}/*.c)
  list(FILTER srcs EXCLUDE REGEX "(^|/)(tests|bench|fuzz|tools)/")
  list(TRANSFORM srcs PREPEND ${dir}/)
  if(NOT srcs)
    set(srcs ${PROJECT_SOURCE_DIR}/cmake/empty.cpp)
  endif()
  set(target tm_${name})
  add_library(${target} STATIC ${srcs})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}/generated)
  target_compile_definitions(${target} PUBLIC TELMORA_SHORT_VERSION="${TELMORA_SHORT_VERSION}")
  # The modules still include each other in cycles: programs that link them as archives repeat the
  # cycle often enough for every symbol to be found.
  set_target_properties(${target} PROPERTIES CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON
      LINK_INTERFACE_MULTIPLICITY 4)
  set(deps "")
  foreach(d ${M_DEPS})
    list(APPEND deps tm_${d})
  endforeach()
  target_link_libraries(${target} PUBLIC ${deps} ${M_LIBS} Threads::Threads)
  if(NOT M_TESTONLY)
    set_property(GLOBAL APPEND PROPERTY TELMORA_MODULES ${target})
  endif()
  if(TELMORA_BUILD_TESTS AND NOT TELMORA_FUZZ AND IS_DIRECTORY ${dir}/tests)
    set(tdeps "")
    foreach(d ${M_TEST_DEPS})
      if(TARGET tm_${d} OR EXISTS ${PROJECT_SOURCE_DIR}/${d}/CMakeLists.txt OR d STREQUAL "testing")
        list(APPEND tdeps tm_${d})
      else()
        list(APPEND tdeps ${d})
      endif()
    endforeach()
    telmora_module_tests(${name} ${dir}/tests ${target} ${tdeps})
  endif()
endfunction()

include(GoogleTest)
function(telmora_module_tests name testdir)
  file(GLOB srcs CONFIGURE_DEPENDS ${testdir}/*.cpp)
  set(unit ${srcs})
  list(FILTER unit EXCLUDE REGEX "_samples_test\\.cpp$")
  set(samples ${srcs})
  list(FILTER samples INCLUDE REGEX "_samples_test\\.cpp$")
  if(unit)
    telmora_test_executable(test_${name} unit "${unit}" ${ARGN})
  endif()
  if(samples)
    telmora_test_executable(test_${name}_samples samples "${samples}" ${ARGN})
  endif()
endfunction()

# What every test file compiles with besides its own sources: the definitions, and in release builds a
# lighter optimisation (the modules under test keep the build's own flags).
function(telmora_test_compile_settings target)
  target_compile_definitions(${target} PRIVATE
      TELMORA_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
      TELMORA_BUILD_DIR="${PROJECT_BINARY_DIR}"
      TELMORA_SAMPLES_DIR="${PROJECT_SOURCE_DIR}/../shared/samples")
  if(CMAKE_BUILD_TYPE STREQUAL "Release")
    target_compile_options(${target} PRIVATE ${TELMORA_TEST_OPTIMIZATION})
  endif()
endfunction()

# The header every test file starts from (cmake/TestPrecompiled.h), precompiled once for all test programs.
function(telmora_test_precompiled_header name)
  if(NOT TELMORA_TEST_PCH)
    return()
  endif()
  if(NOT TARGET telmora_test_pch)
    # A program (with no tests) rather than a library, so that the header is compiled as position
    # independent executable code like the test programs that use it.
    add_executable(telmora_test_pch ${PROJECT_SOURCE_DIR}/cmake/empty.cpp)
    target_link_libraries(telmora_test_pch PRIVATE tm_core GTest::gtest GTest::gtest_main)
    telmora_test_compile_settings(telmora_test_pch)
    target_precompile_headers(telmora_test_pch PRIVATE ${PROJECT_SOURCE_DIR}/cmake/TestPrecompiled.h)
  endif()
  target_precompile_headers(${name} REUSE_FROM telmora_test_pch)
endfunction()

function(telmora_test_executable name label srcs)
  if(NOT label STREQUAL "unit" AND NOT TELMORA_BUILD_FILE_TESTS)
    return()
  endif()
  add_executable(${name} ${srcs})
  target_link_libraries(${name} PRIVATE ${ARGN} GTest::gtest GTest::gmock GTest::gtest_main)
  telmora_test_compile_settings(${name})
  telmora_test_precompiled_header(${name})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/tests)
  # TELMORA_TEST_PROPERTIES: further ctest properties a module sets around its telmora_module().
  gtest_discover_tests(${name} PROPERTIES LABELS ${label} ${TELMORA_TEST_PROPERTIES} DISCOVERY_TIMEOUT 120
      WORKING_DIRECTORY ${PROJECT_BINARY_DIR})
endfunction()
