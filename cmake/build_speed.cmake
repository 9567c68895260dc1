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
