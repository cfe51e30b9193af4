# Helpers shared by every package.
#
# kova_library(<name> SOURCES ... [DEPS ...] [PUBLIC_DEPS ...])
#   One static library per package folder. Its include root is src/, so code includes
#   "platform/errors/error.hpp", "cent_common/records.hpp" and so on.
#
# kova_test(<name> SOURCES ... [DEPS ...] [LABELS unit|integration|web] [DISCOVER] [TIMEOUT s]
#           [LAUNCHER program])
#   A GoogleTest executable registered with ctest. With DISCOVER every test case becomes a
#   ctest test of its own (discovered when ctest runs); otherwise the executable is one test.
#   With LAUNCHER the program runs the executable (for discovery too): tests/support/netns-run
#   gives it a network namespace of its own.
include(GoogleTest)
find_package(GTest REQUIRED)
find_package(Threads REQUIRED)

function(kova_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS;PUBLIC_DEPS" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src ${PROJECT_BINARY_DIR}/src)
  target_link_libraries(${name} PUBLIC ${A_PUBLIC_DEPS} Threads::Threads PRIVATE ${A_DEPS})
endfunction()

# The build's source and binary directories for a test or benchmark target: KOVA_SOURCE_DIR and
# KOVA_BINARY_DIR come from tests/support/test_paths.hpp, included into every source of the
# target, and are defined once per build directory in the kova_test_paths library.
function(kova_test_paths target)
  target_compile_options(${target} PRIVATE -include ${PROJECT_SOURCE_DIR}/tests/support/test_paths.hpp)
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${target} PRIVATE kova_test_paths)
endfunction()

function(kova_test name)
  cmake_parse_arguments(A "DISCOVER" "TIMEOUT;LAUNCHER" "SOURCES;DEPS;LABELS" ${ARGN})
  if(NOT A_LABELS)
    set(A_LABELS unit)
  endif()
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  add_executable(${name} ${A_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PRIVATE ${A_DEPS} kova_test_main GTest::gtest GTest::gmock Threads::Threads)
  kova_test_paths(${name})
  if(A_LAUNCHER)
    # Read by gtest_discover_tests and by add_test for a target command.
    set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR ${A_LAUNCHER})
  endif()
  if(A_DISCOVER)
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST
      PROPERTIES LABELS "${A_LABELS}" TIMEOUT ${A_TIMEOUT})
  else()
    add_test(NAME ${name} COMMAND ${name})
    set_tests_properties(${name} PROPERTIES LABELS "${A_LABELS}" TIMEOUT ${A_TIMEOUT})
  endif()
endfunction()

# Adds every folder below `dir` that holds a CMakeLists.txt, so that packages never need to
# be listed by hand (and parallel work never collides on one list). Folders do not add their
# own sub-folders.
function(kova_add_all_subdirs dir)
  file(GLOB_RECURSE lists RELATIVE ${dir} CONFIGURE_DEPENDS ${dir}/*/CMakeLists.txt)
  list(SORT lists)
  foreach(l ${lists})
    get_filename_component(d ${l} DIRECTORY)
    add_subdirectory(${dir}/${d})
  endforeach()
endfunction()
