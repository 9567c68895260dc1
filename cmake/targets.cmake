# launcher_library(<name> SOURCES ... DEPS ...): a static library of one area.
function(launcher_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
endfunction()

# launcher_test(<name> SOURCES ... DEPS ... [TIMEOUT s]): one GoogleTest program registered
# with CTest as <name>. With LAUNCHER_UNITY the sources join the test program of their area
# instead (launcher_test_target) and <name> runs that program on the tests its sources define.
function(launcher_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;DEPS" ${ARGN})
  if(NOT ARG_TIMEOUT OR ARG_TIMEOUT STREQUAL "")
    set(ARG_TIMEOUT 300)
  endif()
  if(LAUNCHER_UNITY)
    launcher_area_test(${name} SOURCES ${ARG_SOURCES} DEPS ${ARG_DEPS} TIMEOUT ${ARG_TIMEOUT})
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR})
  launcher_test_options(${name})
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES TIMEOUT ${ARG_TIMEOUT})
  launcher_test_cost(${name})
endfunction()

# launcher_test_target(<var> <test>): the program that compiles the sources of test <test>,
# for the compile definitions, libraries and dependencies one test adds: the test's own
# program, or with LAUNCHER_UNITY its area's.
function(launcher_test_target var name)
  if(LAUNCHER_UNITY)
    launcher_test_area(area ${name})
    set(${var} ${area}_tests PARENT_SCOPE)
  else()
    set(${var} ${name} PARENT_SCOPE)
  endif()
endfunction()

# launcher_area_library(<name> DEPS ...): a static library of every .cpp in the calling
# directory (recursively when RECURSE is given).
function(launcher_area_library name)
  cmake_parse_arguments(ARG "RECURSE" "" "DEPS" ${ARGN})
  if(ARG_RECURSE)
    file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  else()
    file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  endif()
  launcher_library(${name} SOURCES ${srcs} DEPS ${ARG_DEPS})
endfunction()

# launcher_tests_per_file(<prefix> DEPS ...): one test binary per *_test.cpp in the calling
# directory, named <prefix>_<file stem>.
function(launcher_tests_per_file prefix)
  cmake_parse_arguments(ARG "" "TIMEOUT" "DEPS" ${ARGN})
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  foreach(t IN LISTS tests)
    get_filename_component(stem ${t} NAME_WE)
    launcher_test(${prefix}_${stem} SOURCES ${t} DEPS ${ARG_DEPS} TIMEOUT ${ARG_TIMEOUT})
  endforeach()
endfunction()
