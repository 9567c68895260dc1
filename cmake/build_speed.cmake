# Build speed: ccache when present, mold when present, line-table debug info by default and
# two shared precompiled headers (one for the libraries, one for the tests). Every lever has
# an option so a build can turn it off; none changes what the code does.

option(LAUNCHER_CCACHE "Compile through ccache when it is installed" ON)
option(LAUNCHER_MOLD "Link with mold when it is installed" ON)
# Precompiled headers are on unless LAUNCHER_PCH=OFF is in the environment at the first configure:
# worktrees that share one ccache turn them off, since each tree's header differs byte for byte
# and would miss every other tree's cache entries.
set(launcher_pch_default ON)
if(DEFINED ENV{LAUNCHER_PCH})
  set(launcher_pch_default $ENV{LAUNCHER_PCH})
endif()
option(LAUNCHER_PCH "Use the shared precompiled headers (GCC only)" ${launcher_pch_default})
set(LAUNCHER_DEBUG_INFO "lines" CACHE STRING
    "Debug info of RelWithDebInfo builds: lines (-g1: file and line of every address) or full (-g)")

# Precompiled headers are only used with GCC: clang refuses a PCH built with other sanitizer
# flags, and the fuzz targets add their own.
if(LAUNCHER_PCH AND NOT CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  set(LAUNCHER_PCH OFF)
endif()

if(LAUNCHER_CCACHE AND NOT CMAKE_CXX_COMPILER_LAUNCHER)
  find_program(LAUNCHER_CCACHE_PROGRAM ccache)
  if(LAUNCHER_CCACHE_PROGRAM)
    # The cache lives inside the build tree unless the caller chose one (CCACHE_DIR), so a
    # clean clone stays clean and deleting the build directory deletes its cache.
    # The sloppiness settings let ccache cache compilations that use a precompiled header.
    set(launcher_ccache_env CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime)
    if(NOT DEFINED ENV{CCACHE_DIR})
      list(APPEND launcher_ccache_env CCACHE_DIR=${CMAKE_BINARY_DIR}/ccache CCACHE_BASEDIR=${CMAKE_SOURCE_DIR})
    endif()
    set(launcher_launcher ${CMAKE_COMMAND} -E env ${launcher_ccache_env} ${LAUNCHER_CCACHE_PROGRAM})
    set(CMAKE_C_COMPILER_LAUNCHER ${launcher_launcher})
    set(CMAKE_CXX_COMPILER_LAUNCHER ${launcher_launcher})
    if(LAUNCHER_PCH)
      add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-fpch-preprocess>)
    endif()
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

# Test programs are compiled with -O1 in optimised builds: they check behaviour, not speed, and
# -O1 halves the code generation of their template-heavy fixtures. The libraries they test,
# the test homeserver and the benchmarks keep the build type's optimisation.
set(LAUNCHER_TEST_OPT "-O1" CACHE STRING "Optimisation of test programs in optimised builds (empty: the build type's)")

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

add_compile_options(-pthread)

# The two precompiled headers are built once each and reused by every library and test
# program (REUSE_FROM); the targets that own them compile one empty file.
if(LAUNCHER_PCH)
  add_library(launcher_pch STATIC ${CMAKE_SOURCE_DIR}/cmake/pch/empty.cpp)
  # The header is only valid for a file compiled with the same macros as far as the header
  # looks at them: fmt's (every library links fmt through core) and _REENTRANT, which -pthread
  # defines and glibc's headers test, so every file is compiled with -pthread.
  target_link_libraries(launcher_pch PUBLIC fmt::fmt)
  target_precompile_headers(launcher_pch PRIVATE ${CMAKE_SOURCE_DIR}/cmake/pch/common.h)

  add_library(launcher_test_pch STATIC ${CMAKE_SOURCE_DIR}/cmake/pch/empty.cpp)
  target_link_libraries(launcher_test_pch PUBLIC launcher_pch GTest::gtest GTest::gmock)
  launcher_test_options(launcher_test_pch)
  target_precompile_headers(launcher_test_pch PRIVATE ${CMAKE_SOURCE_DIR}/cmake/pch/common.h
    ${CMAKE_SOURCE_DIR}/cmake/pch/test.h)
endif()

# launcher_use_pch(<target> <launcher_pch|launcher_test_pch>)
function(launcher_use_pch target pch)
  if(LAUNCHER_PCH)
    target_precompile_headers(${target} REUSE_FROM ${pch})
  endif()
endfunction()
