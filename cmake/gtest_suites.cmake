# Run by ctest (see discover_gtest_suites in project_helpers.cmake): lists a
# GoogleTest program's suites and writes one test per suite into list_file,
# each running the suite's cases in one process. The timeout is the
# per-case one times the suite's cases, at most an hour (or the per-case
# timeout where that is longer).
function(write_gtest_suites target exe list_file workdir timeout labels)
  execute_process(COMMAND "${exe}" --gtest_list_tests
    WORKING_DIRECTORY "${workdir}" TIMEOUT 120
    OUTPUT_VARIABLE listing RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "listing the tests of ${exe} failed (${result}):\n${listing}")
  endif()
  # Only the first word of a line matters; parameter values after it may
  # hold characters that CMake lists treat specially.
  string(REGEX REPLACE "[][;\\\\]" " " listing "${listing}")
  string(REPLACE "\n" ";" lines "${listing}")
  set(script "")
  set(suite "")
  set(cases 0)
  foreach(line IN LISTS lines)
    if(line MATCHES "^([^ ]+)\\.( |$)")
      _gtest_suite_entry()
      set(suite "${CMAKE_MATCH_1}")
      set(cases 0)
    elseif(line MATCHES "^  [^ ]" AND NOT line MATCHES "^  DISABLED_")
      math(EXPR cases "${cases} + 1")
    endif()
  endforeach()
  _gtest_suite_entry()
  file(WRITE "${list_file}" "${script}")
endfunction()

# Appends the test of the current suite to script (a suite whose cases are
# all disabled runs nothing and gets none).
macro(_gtest_suite_entry)
  if(NOT suite STREQUAL "" AND cases GREATER 0)
    math(EXPR limit "${timeout} * ${cases}")
    if(limit GREATER 3600)
      set(limit 3600)
    endif()
    if(limit LESS timeout)
      set(limit ${timeout})
    endif()
    string(APPEND script "add_test([==[${target}:${suite}]==] [==[${exe}]==] [==[--gtest_filter=${suite}.*]==])\n")
    string(APPEND script "set_tests_properties([==[${target}:${suite}]==] PROPERTIES WORKING_DIRECTORY [==[${workdir}]==] TIMEOUT ${limit}")
    if(NOT "${labels}" STREQUAL "")
      string(APPEND script " LABELS [==[${labels}]==]")
    endif()
    string(APPEND script ")\n")
  endif()
endmacro()
