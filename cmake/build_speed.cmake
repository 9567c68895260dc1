# Build speed: ccache when present, mold when present, line-table debug info and unoptimised
# test programs by default. Every lever has an option to turn it off; none changes what the code does.

option(LAUNCHER_CCACHE "Compile through ccache when it is installed" ON)
option(LAUNCHER_MOLD "Link with mold when it is installed" ON)
set(LAUNCHER_DEBUG_INFO "lines" CACHE STRING
    "Debug info of RelWithDebInfo builds: lines (-g1: file and line of every address) or full (-g)")

if(LAUNCHER_CCACHE AND NOT CMAKE_CXX_COMPILER_LAUNCHER)
  find_program(LAUNCHER_CCACHE_PROGRAM ccache)
  if(LAUNCHER_CCACHE_PROGRAM)
    # The cache lives inside the build tree unless the caller chose one (CCACHE_DIR), so a
    # clean clone stays clean and deleting the build directory deletes its cache.
    if(DEFINED ENV{CCACHE_DIR})
      set(launcher_launcher ${LAUNCHER_CCACHE_PROGRAM})
    else()
      set(launcher_launcher ${CMAKE_COMMAND} -E env CCACHE_DIR=${CMAKE_BINARY_DIR}/ccache
          CCACHE_BASEDIR=${CMAKE_SOURCE_DIR} ${LAUNCHER_CCACHE_PROGRAM})
    endif()
    set(CMAKE_C_COMPILER_LAUNCHER ${launcher_launcher})
    set(CMAKE_CXX_COMPILER_LAUNCHER ${launcher_launcher})
    message(STATUS "compiling through ccache (${LAUNCHER_CCACHE_PROGRAM})")
  endif()
endif()

if(LAUNCHER_MOLD)
  find_program(LAUNCHER_MOLD_PROGRAM mold)
  if(LAUNCHER_MOLD_PROGRAM)
    include(CheckLinkerFlag)
    check_linker_flag(CXX -fuse-ld=mold LAUNCHER_HAS_MOLD)
    if(LAUNCHER_HAS_MOLD)
      add_link_options(-fuse-ld=mold)
    endif()
  endif()
endif()

# Test programs are compiled with -O0 in optimised builds: they check behaviour, not speed, and
# without the optimiser their template-heavy files compile in about half the time of -O2 -g
# (0.86 of -O1). The libraries they test, the test homeserver and the benchmarks keep the build
# type's optimisation.
set(LAUNCHER_TEST_OPT "-O0" CACHE STRING "Optimisation of test programs in optimised builds (empty: the build type's)")

if(LAUNCHER_DEBUG_INFO STREQUAL "lines")
  string(REPLACE "-g" "-g1" CMAKE_CXX_FLAGS_RELWITHDEBINFO "${CMAKE_CXX_FLAGS_RELWITHDEBINFO}")
  string(REPLACE "-g" "-g1" CMAKE_C_FLAGS_RELWITHDEBINFO "${CMAKE_C_FLAGS_RELWITHDEBINFO}")
elseif(NOT LAUNCHER_DEBUG_INFO STREQUAL "full")
  message(FATAL_ERROR "LAUNCHER_DEBUG_INFO must be lines or full, not ${LAUNCHER_DEBUG_INFO}")
endif()

# launcher_test_options(<target>): the compile options every test program shares.
function(launcher_test_options target)
  if(LAUNCHER_TEST_OPT AND NOT CMAKE_BUILD_TYPE STREQUAL "Debug")
    target_compile_options(${target} PRIVATE ${LAUNCHER_TEST_OPT})
  endif()
endfunction()

# Unity build: each library and each area's tests compiled as a few large translation units of
# LAUNCHER_UNITY_BATCH files each, so the standard library, JSON, fmt and GoogleTest are parsed
# and their templates instantiated once per batch instead of once per file. Off by default: a
# change to one file recompiles its whole batch, which suits clean builds (scripts/test.sh and
# CI turn it on) and not the edit-compile loop. Files compiled together share one translation
# unit, so file-local names (anonymous namespaces, static functions, test fixtures) must not
# repeat within a library or an area's tests.
option(LAUNCHER_UNITY "Unity build: libraries and each area's tests in batches of files" OFF)
set(LAUNCHER_UNITY_BATCH 8 CACHE STRING "Files per translation unit of the unity build")
if(LAUNCHER_UNITY)
  set(CMAKE_UNITY_BUILD ON)
  set(CMAKE_UNITY_BUILD_BATCH_SIZE ${LAUNCHER_UNITY_BATCH})
  # GCC takes a .cpp included into the batch for a header and warns about every class with a
  # member of a type from that file's anonymous namespace; in a batch that is no fault.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-Wno-subobject-linkage>)
  endif()
  message(STATUS "unity build in batches of ${LAUNCHER_UNITY_BATCH} files")
endif()

# launcher_test_area(<var> <test>): the area a test belongs to, the first word of its name
# (shell_matrix_client_test: shell). With LAUNCHER_UNITY every area has one test program,
# <area>_tests.
function(launcher_test_area var name)
  string(REGEX MATCH "^[a-z0-9]+" area "${name}")
  set(${var} ${area} PARENT_SCOPE)
endfunction()

# launcher_test_filter(<var> <source>...): a --gtest_filter that selects the tests the
# sources define (TEST, TEST_F, TEST_P, TYPED_TEST, TYPED_TEST_P; one pattern per test, so a
# fixture shared by several files selects only the tests of these).
function(launcher_test_filter var)
  set(ident "[A-Za-z0-9_]+")
  set(ws "[ \t\r\n]*")
  set(filter "")
  foreach(src IN LISTS ARGN)
    file(READ ${src} text)
    string(REGEX MATCHALL
      "(^|[^A-Za-z0-9_])(TEST|TEST_F|TEST_P|TYPED_TEST|TYPED_TEST_P)\\(${ws}${ident}${ws},${ws}${ident}${ws}\\)"
      hits "${text}")
    foreach(hit IN LISTS hits)
      string(REGEX REPLACE "^[^A-Za-z0-9_]?([A-Z_]+)\\(${ws}(${ident})${ws},${ws}(${ident})${ws}\\)$"
        "\\1;\\2;\\3" parts "${hit}")
      list(GET parts 0 kind)
      list(GET parts 1 suite)
      list(GET parts 2 test)
      if(kind STREQUAL "TEST_P")
        string(APPEND filter ":*/${suite}.${test}/*:${suite}.${test}/*")
      elseif(kind STREQUAL "TYPED_TEST")
        string(APPEND filter ":${suite}/*.${test}")
      elseif(kind STREQUAL "TYPED_TEST_P")
        string(APPEND filter ":*/${suite}/*.${test}")
      else()
        string(APPEND filter ":${suite}.${test}")
      endif()
    endforeach()
  endforeach()
  if(filter STREQUAL "")
    message(FATAL_ERROR "no GoogleTest tests found in ${ARGN}")
  endif()
  string(SUBSTRING "${filter}" 1 -1 filter)
  set(${var} "${filter}" PARENT_SCOPE)
endfunction()

# launcher_area_test(<name> SOURCES ... DEPS ... TIMEOUT s): launcher_test under LAUNCHER_UNITY.
# The sources join <area>_tests; the CTest test <name> runs that program on their tests, in
# the directory <name>'s own program would run in.
function(launcher_area_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;DEPS" ${ARGN})
  launcher_test_area(area ${name})
  set(program ${area}_tests)
  if(NOT TARGET ${program})
    add_executable(${program})
    set_target_properties(${program} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
    target_link_libraries(${program} PRIVATE GTest::gtest GTest::gmock GTest::gtest_main)
    target_include_directories(${program} PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR})
    launcher_test_options(${program})
    # Before compiling it: no suite name in two of its files (see the top CMakeLists.txt).
    if(TARGET check_test_suites)
      add_dependencies(${program} check_test_suites)
    endif()
    set_property(GLOBAL APPEND PROPERTY LAUNCHER_TEST_PROGRAMS ${program})
  endif()
  set(sources "")
  foreach(src IN LISTS ARG_SOURCES)
    get_filename_component(src ${src} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    list(APPEND sources ${src})
  endforeach()
  target_sources(${program} PRIVATE ${sources})
  target_link_libraries(${program} PRIVATE ${ARG_DEPS})
  launcher_test_filter(filter ${sources})
  add_test(NAME ${name} COMMAND $<TARGET_FILE:${program}> --gtest_filter=${filter})
  set_tests_properties(${name} PROPERTIES TIMEOUT ${ARG_TIMEOUT})
  launcher_test_cost(${name})
  set_property(GLOBAL APPEND_STRING PROPERTY LAUNCHER_TEST_FILTER_${program} ":${filter}")
endfunction()

# launcher_test_programs_finish(): after every test is declared, one more CTest test per area
# program, <area>_tests_other, runs whatever tests no file's filter selected (tests a macro
# defines, say), so the unity build runs every test the per-file programs run.
function(launcher_test_programs_finish)
  get_property(programs GLOBAL PROPERTY LAUNCHER_TEST_PROGRAMS)
  foreach(program IN LISTS programs)
    get_property(filter GLOBAL PROPERTY LAUNCHER_TEST_FILTER_${program})
    string(SUBSTRING "${filter}" 1 -1 filter)
    add_test(NAME ${program}_other COMMAND $<TARGET_FILE:${program}> --gtest_filter=-${filter})
    set_tests_properties(${program}_other PROPERTIES TIMEOUT 300)
  endforeach()
endfunction()
