# add_subdirectories_with_lists(): adds every direct subdirectory that has a
# CMakeLists.txt, in sorted order, so a new area needs no edit elsewhere.
function(add_subdirectories_with_lists)
  file(GLOB children RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*/CMakeLists.txt)
  list(SORT children)
  foreach(child ${children})
    get_filename_component(dir ${child} DIRECTORY)
    add_subdirectory(${dir})
  endforeach()
endfunction()

# add_gtest(name SOURCES ... LIBS ... [LABELS ...] [TIMEOUT s] [OWN_MAIN]): one test executable,
# its cases registered with ctest individually through gtest_discover_tests. Every one links
# test_support (tests/support), which turns broken stand-in rules into test failures.
include(GoogleTest)

# Test code (everything under tests/) is compiled without optimisation: it is
# most of the project's compile time, and the product code it drives keeps
# its own flags in its own libraries. Inline and template code that a test
# file instantiates from a product header is emitted there as a weak copy,
# and the linker keeps the first one it sees, which is the test object's:
# that copy differs only in speed, because the project forbids contraction
# and fast-math (IEEE results do not depend on the optimisation level on
# x86-64) and the CPU builds of the primitives keep their helpers internal.
set(TEST_COMPILE_OPTIONS -O0 CACHE STRING "Extra compile options of the test code (tests/)")

# test_keeps_build_optimisation(target...): test code that runs under an
# emulated processor (tools/run_cpu_models), where every instruction of the
# test itself costs many, keeps the build type's optimisation. Such a target
# cannot reuse the shared precompiled header, which was made without it.
function(test_keeps_build_optimisation)
  foreach(target ${ARGN})
    get_target_property(options ${target} COMPILE_OPTIONS)
    if(options)
      list(REMOVE_ITEM options ${TEST_COMPILE_OPTIONS})
      set_property(TARGET ${target} PROPERTY COMPILE_OPTIONS ${options})
    endif()
    set_property(TARGET ${target} PROPERTY DISABLE_PRECOMPILE_HEADERS ON)
  endforeach()
endfunction()

# Every test program shares one precompiled header of GoogleTest and
# GoogleMock: parsing them is a third of a typical test file's compile time.
# GCC only (a clang PCH refuses any flag difference); a file the header does
# not fit is simply compiled without it.
option(TEST_PCH "Precompile the GoogleTest headers for the test programs" ON)
if(TEST_PCH AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  set(_pch_source ${CMAKE_BINARY_DIR}/test_pch_host.cpp)
  # Written only when missing or different: a rewrite at every configure
  # would make each `make run` and `make test` rebuild this program.
  file(CONFIGURE OUTPUT ${_pch_source} CONTENT "int main() { return 0; }\n")
  add_executable(test_pch_host ${_pch_source})
  target_link_libraries(test_pch_host PRIVATE GTest::gtest GTest::gmock)
  target_precompile_headers(test_pch_host PRIVATE <gtest/gtest.h> <gmock/gmock.h>)
  # The header is reused only by code compiled with the same options.
  target_compile_options(test_pch_host PRIVATE ${TEST_COMPILE_OPTIONS})
endif()

# A sanitizer build pays a fixed cost of about half a second for every test
# process (shadow memory, the leak check at exit, a larger program), which
# dominates a suite of thousands of small cases. TEST_PROCESS_PER_SUITE
# registers one ctest test per GoogleTest suite ("<program>:<suite>", the
# suite's cases in one process) instead of one per case: the same cases run,
# and a failure or a leak still fails the test that holds it.
option(TEST_PROCESS_PER_SUITE "Run the cases of a GoogleTest suite in one process" OFF)

# Registers the suites of target at test time (as gtest_discover_tests'
# PRE_TEST mode does for cases): the program is listed again only when it
# is newer than its list; a program not built is one failing test.
function(discover_gtest_suites target timeout labels)
  set(list_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_suites.cmake")
  set(include_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_suites_include.cmake")
  file(GENERATE OUTPUT "${include_file}" CONTENT
"set(exe \"$<TARGET_FILE:${target}>\")
set(list_file \"${list_file}\")
if(NOT EXISTS \"\${exe}\")
  add_test(${target}_NOT_BUILT \"\${exe}\")
  return()
endif()
if(NOT EXISTS \"\${list_file}\" OR \"\${exe}\" IS_NEWER_THAN \"\${list_file}\")
  include(\"${CMAKE_SOURCE_DIR}/cmake/gtest_suites.cmake\")
  write_gtest_suites(\"${target}\" \"\${exe}\" \"\${list_file}\" \"${CMAKE_CURRENT_BINARY_DIR}\" ${timeout} \"${labels}\")
endif()
include(\"\${list_file}\")
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${include_file}")
endfunction()

# Test programs compile their sources in batches (unity builds): a test file
# costs about 3 s before its first line (the precompiled header, GoogleTest's
# templates), more than most files' own code.
option(TEST_UNITY_BUILD "Compile each test program's sources in batches" ON)
set(TEST_UNITY_BATCH_SIZE 8 CACHE STRING "Test sources per unity batch")

function(add_gtest name)
  cmake_parse_arguments(T "OWN_MAIN" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  if(TEST_UNITY_BUILD)
    set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${TEST_UNITY_BATCH_SIZE})
  endif()
  if(TARGET test_pch_host)
    target_precompile_headers(${name} REUSE_FROM test_pch_host)
  endif()
  target_link_libraries(${name} PRIVATE ${T_LIBS} test_support GTest::gtest GTest::gmock Threads::Threads)
  if(NOT T_OWN_MAIN)
    target_link_libraries(${name} PRIVATE GTest::gtest_main)
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  set(props TIMEOUT ${T_TIMEOUT})
  # A labelled program often runs cases of an unlabelled one again (the
  # concurrency tests on their own for ThreadSanitizer, the long sizes of a
  # kernel's tests): its case names carry the labels in front ("tsan.",
  # "long."), or the labels, set by name, would land on the other program's
  # cases too and take them out of every run that leaves the label out.
  set(prefix "")
  if(T_LABELS)
    list(APPEND props LABELS "${T_LABELS}")
    list(JOIN T_LABELS "." prefix)
    set(prefix "${prefix}.")
  endif()
  if(TEST_PROCESS_PER_SUITE)
    discover_gtest_suites(${name} ${T_TIMEOUT} "${T_LABELS}")
  else()
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST TEST_PREFIX "${prefix}" PROPERTIES ${props})
  endif()
endfunction()

# Compile options of the driver's own code (base, adapter, topology, stream, dsp,
# common, primitives), added at the top of each driver directory before its
# targets. Kernel code runs without C++ exceptions; the extra warnings catch
# shadowed names, casts to a stricter alignment and floats silently widened
# to double on the audio path. RTTI stays on: test doubles derive from driver
# classes and need their typeinfo, and the recording model's dynamic_cast
# reads the stream classes'.
set(DRIVER_COMPILE_OPTIONS -fno-exceptions -Wshadow -Wcast-align -Wdouble-promotion)
