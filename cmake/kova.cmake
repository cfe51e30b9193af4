# Helpers shared by every package.
#
# kova_library(<name> SOURCES ... [DEPS ...] [PUBLIC_DEPS ...] [NO_UNITY ...] [UNITY_BATCH n])
#   One static library per package folder. Its include root is src/, so code includes
#   "platform/errors/error.hpp", "cent_common/records.hpp" and so on.
#
# kova_test(<name> SOURCES ... [DEPS ...] [LABELS unit|integration|web] [DISCOVER] [TIMEOUT s]
#           [LAUNCHER program] [INCLUDES dir ...] [UNITY_GROUP key])
#   A GoogleTest executable registered with ctest. With DISCOVER every test case becomes a
#   ctest test of its own (discovered when ctest runs); otherwise the executable is one test.
#   With LAUNCHER the program runs the executable (for discovery too): tests/support/netns-run
#   gives it a network namespace of its own. INCLUDES adds include directories to the program
#   (to the shared program of a grouped test). UNITY_GROUP: see _kova_test_unity.
include(GoogleTest)
find_package(GTest REQUIRED)
find_package(Threads REQUIRED)

# Precompiled headers (off with -DCMAKE_DISABLE_PRECOMPILE_HEADERS=ON). The standard headers
# that most sources of src/ include (src/platform/std_pch.hpp) are compiled once, by
# kova_platform_strconv, and reused by every other library; the test programs reuse the header
# of kova_test_main (tests/support/test_pch.hpp: the test framework, the standard headers and
# test_paths.hpp). Reuse needs the same compile flags as the owner, which every library and
# every test program has. The headers are named as include paths, not absolute ones, so the
# generated header is the same in every checkout and the compiler cache serves them all.
set(KOVA_STD_PCH_OWNER kova_platform_strconv)

# Makes `target` use the precompiled header of `owner`, once every target is defined (CMake
# wants the owner to exist, and it may come later in the tree).
function(kova_reuse_pch target owner)
  cmake_language(EVAL CODE "
    cmake_language(DEFER DIRECTORY [[${PROJECT_SOURCE_DIR}]] CALL _kova_reuse_pch [[${target}]] [[${owner}]])")
endfunction()
function(_kova_reuse_pch target owner)
  get_target_property(no_pch ${target} KOVA_NO_PCH)
  if(NOT no_pch)
    set_property(TARGET ${target} PROPERTY PRECOMPILE_HEADERS_REUSE_FROM ${owner})
  endif()
endfunction()

# Unity batches: the sources of a library below src/ are compiled KOVA_UNITY_BATCH at a time, as
# one translation unit each that includes them in turn, so that the headers they share (Beast,
# gRPC, the standard library) are read, and their templates instantiated and compiled, once per
# batch instead of once per source. Batches stay small because a change to one source
# recompiles its whole batch. The batch files include the sources by their path below src/
# (an include root of every library), not by absolute path, so they are the same in every
# checkout and the compiler cache serves one checkout's objects to another. Sources whose
# file-local names clash with another source's are listed under NO_UNITY and compiled alone;
# generated sources (in the build tree) are always compiled alone. A library may name a batch
# size of its own (UNITY_BATCH): a large one whose sources share most of their headers compiles
# faster in fewer, larger batches.
set(KOVA_UNITY_BATCH 4 CACHE STRING "Sources per unity batch of a library (1: each source alone)")

# Sets `out` to the sources given, with those that can be batched replaced by batch files
# (written at configure time, and only when their text changes).
function(kova_unity_sources out name)
  cmake_parse_arguments(A "" "BATCH" "SOURCES;NO_UNITY" ${ARGN})
  set(size ${KOVA_UNITY_BATCH})
  if(A_BATCH AND KOVA_UNITY_BATCH GREATER 1)
    set(size ${A_BATCH})
  endif()
  set(alone)
  foreach(s ${A_NO_UNITY})
    get_filename_component(abs ${s} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    list(APPEND alone ${abs})
  endforeach()
  set(result)
  set(batched)
  set(batched_abs)
  foreach(s ${A_SOURCES})
    get_filename_component(abs ${s} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR}/src ${abs})
    if(abs MATCHES "[.]cpp$" AND NOT rel MATCHES "^[.][.]/" AND NOT abs IN_LIST alone)
      list(APPEND batched ${rel})
      list(APPEND batched_abs ${abs})
    else()
      list(APPEND result ${abs})
    endif()
  endforeach()
  list(LENGTH batched n)
  if(size LESS 2 OR n LESS 2)
    set(${out} ${A_SOURCES} PARENT_SCOPE)
    return()
  endif()
  # Editors still see every source; the compiler sees them through the batches.
  set_source_files_properties(${batched_abs} PROPERTIES HEADER_FILE_ONLY ON)
  list(APPEND result ${batched_abs})
  # Batches of about equal size, none larger than `size`.
  math(EXPR batches "(${n} + ${size} - 1) / ${size}")
  set(index 0)
  foreach(b RANGE 1 ${batches})
    math(EXPR end "(${n} * ${b}) / ${batches}")
    set(content "// Generated: one compilation of several sources of ${name}.\n")
    while(index LESS end)
      list(GET batched ${index} rel)
      string(APPEND content "#include \"${rel}\"\n")
      math(EXPR index "${index} + 1")
    endwhile()
    set(file ${CMAKE_CURRENT_BINARY_DIR}/unity/${name}_${b}.cpp)
    file(CONFIGURE OUTPUT ${file} CONTENT "${content}" @ONLY)
    list(APPEND result ${file})
  endforeach()
  set(${out} ${result} PARENT_SCOPE)
endfunction()

function(kova_library name)
  cmake_parse_arguments(A "" "UNITY_BATCH" "SOURCES;DEPS;PUBLIC_DEPS;NO_UNITY" ${ARGN})
  kova_unity_sources(sources ${name} SOURCES ${A_SOURCES} NO_UNITY ${A_NO_UNITY} BATCH ${A_UNITY_BATCH})
  add_library(${name} STATIC ${sources})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src ${PROJECT_BINARY_DIR}/src)
  target_link_libraries(${name} PUBLIC ${A_PUBLIC_DEPS} Threads::Threads PRIVATE ${A_DEPS})
  if(name STREQUAL KOVA_STD_PCH_OWNER)
    target_precompile_headers(${name} PRIVATE [["platform/std_pch.hpp"]])
  else()
    kova_reuse_pch(${name} ${KOVA_STD_PCH_OWNER})
  endif()
endfunction()

# The build's source and binary directories for a test or benchmark target: KOVA_SOURCE_DIR and
# KOVA_BINARY_DIR come from tests/support/test_paths.hpp, included into every source of the
# target, and are defined once per build directory in the kova_test_paths library.
function(kova_test_paths target)
  target_compile_options(${target} PRIVATE -include ${PROJECT_SOURCE_DIR}/tests/support/test_paths.hpp)
  # A header forced in before the precompiled one makes the compiler ignore the precompiled one.
  set_property(TARGET ${target} PROPERTY KOVA_NO_PCH TRUE)
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${target} PRIVATE kova_test_paths)
endfunction()

# The same for a benchmark, whose sources include support/test_paths.hpp themselves (directly
# or through the test headers they use), so that no forced header keeps them from the
# precompiled standard headers (see bench/CMakeLists.txt).
function(kova_bench_paths target)
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${target} PRIVATE kova_test_paths)
endfunction()

# The sources of the test programs are compiled without optimization and without debug
# information (-O0 -g0) where the build asks for -O2 -g1: the code under test is compiled into
# its libraries with the build's own flags, and a test's source is mostly test bodies and
# fixtures, where the optimizer and the line tables cost a fifth of the compile time (and
# larger objects to link) and buy the tests nothing: their run time is spent in the libraries,
# the store and the peers, and a failed assertion names its file and line itself. A backtrace
# still names the test's functions and has lines for every library frame; for a debugger in
# the tests, configure with -DCMAKE_BUILD_TYPE=Debug (all code -O0 with full debug
# information). kova_test_main, whose precompiled header the tests reuse, has the same flags.
function(kova_test_optimization target)
  target_compile_options(${target} PRIVATE "$<$<CONFIG:RelWithDebInfo,Release>:-O0;-g0>")
endfunction()

# The settings every test program has: flags, include roots, the test main and framework, and
# the precompiled test header.
function(_kova_test_program name)
  kova_test_optimization(${name})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PRIVATE kova_test_main GTest::gtest GTest::gmock Threads::Threads)
  if(CMAKE_DISABLE_PRECOMPILE_HEADERS)
    kova_test_paths(${name})
  else()
    # The precompiled test header brings test_paths.hpp.
    target_link_libraries(${name} PRIVATE kova_test_paths)
    kova_reuse_pch(${name} kova_test_main)
  endif()
endfunction()

# Test programs of one folder compiled together. A folder that sets KOVA_TEST_UNITY (before its
# kova_test calls) has its tests (those without DISCOVER or LAUNCHER) built, in order, into
# programs of up to KOVA_UNITY_BATCH tests each, whose sources are compiled as one unit: most of
# a test source's compile time is the headers and templates it shares with its neighbours
# (four controller tests: 42 s of CPU apart, 17 s together). Each test stays one ctest test of
# its own name and labels, running the shared program with --kova_source (only the tests
# defined in its sources run), and `name` stays a build target (one that builds the program).
# Two sources of one program share a translation unit: a name defined in both is a compile
# error, which renaming one settles. A program links the libraries of all its tests: tests
# given a UNITY_GROUP key are grouped only with tests of the same key (programs named
# <folder>_<key>_tests_<k>), so that a test of light dependencies (no Beast, no gRPC) can be
# kept out of a program that links heavy ones.
function(_kova_test_unity name key sources_var command_var)
  get_directory_property(group KOVA_TEST_UNITY_GROUP_${key})
  get_directory_property(count KOVA_TEST_UNITY_COUNT_${key})
  if(NOT group OR count GREATER_EQUAL KOVA_UNITY_BATCH)
    get_directory_property(k KOVA_TEST_UNITY_NEXT_${key})
    if(NOT k)
      set(k 1)
    endif()
    file(RELATIVE_PATH dir ${PROJECT_SOURCE_DIR}/tests ${CMAKE_CURRENT_SOURCE_DIR})
    string(REPLACE "/" "_" dir "${dir}")
    if(key STREQUAL "default")
      set(group ${dir}_tests_${k})
    else()
      set(group ${dir}_${key}_tests_${k})
    endif()
    math(EXPR next "${k} + 1")
    set_directory_properties(PROPERTIES KOVA_TEST_UNITY_GROUP_${key} ${group}
      KOVA_TEST_UNITY_COUNT_${key} 0 KOVA_TEST_UNITY_NEXT_${key} ${next})
    set(count 0)
    set(file ${CMAKE_CURRENT_BINARY_DIR}/unity/${group}.cpp)
    if(NOT EXISTS ${file})
      file(WRITE ${file} "")
    endif()
    add_executable(${group} ${file})
    _kova_test_program(${group})
    # The batch file is written once the folder has named all its tests.
    cmake_language(EVAL CODE "
      cmake_language(DEFER CALL _kova_write_test_unity [[${group}]] [[${file}]])")
  endif()
  math(EXPR count "${count} + 1")
  set_directory_properties(PROPERTIES KOVA_TEST_UNITY_COUNT_${key} ${count})
  set(command ${group})
  foreach(s ${${sources_var}})
    get_filename_component(abs ${s} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR}/tests ${abs})
    set_source_files_properties(${abs} PROPERTIES HEADER_FILE_ONLY ON)
    target_sources(${group} PRIVATE ${abs})
    set_property(TARGET ${group} APPEND PROPERTY KOVA_UNITY_SOURCES ${rel})
    list(APPEND command --kova_source=${rel})
  endforeach()
  add_custom_target(${name})
  add_dependencies(${name} ${group})
  set(${command_var} ${command} PARENT_SCOPE)
  set(group_target ${group} PARENT_SCOPE)
endfunction()

function(_kova_write_test_unity group file)
  get_target_property(sources ${group} KOVA_UNITY_SOURCES)
  set(content "// Generated: the test sources of ${group}, compiled as one unit.\n")
  foreach(rel ${sources})
    string(APPEND content "#include \"${rel}\"\n")
  endforeach()
  file(CONFIGURE OUTPUT ${file} CONTENT "${content}" @ONLY)
endfunction()

function(kova_test name)
  cmake_parse_arguments(A "DISCOVER" "TIMEOUT;LAUNCHER;UNITY_GROUP" "SOURCES;DEPS;LABELS;INCLUDES" ${ARGN})
  if(NOT A_LABELS)
    set(A_LABELS unit)
  endif()
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  if(KOVA_TEST_UNITY AND KOVA_UNITY_BATCH GREATER 1 AND NOT A_DISCOVER AND NOT A_LAUNCHER)
    if(NOT A_UNITY_GROUP)
      set(A_UNITY_GROUP default)
    endif()
    _kova_test_unity(${name} ${A_UNITY_GROUP} A_SOURCES command)
    target_link_libraries(${group_target} PRIVATE ${A_DEPS})
    target_include_directories(${group_target} PRIVATE ${A_INCLUDES})
    add_test(NAME ${name} COMMAND ${command})
    set_tests_properties(${name} PROPERTIES LABELS "${A_LABELS}" TIMEOUT ${A_TIMEOUT})
    return()
  endif()
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_DEPS})
  target_include_directories(${name} PRIVATE ${A_INCLUDES})
  _kova_test_program(${name})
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
