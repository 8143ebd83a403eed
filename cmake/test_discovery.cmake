# Registers the cases of one GoogleTest program with CTest when CTest starts (it is included
# through the directory's TEST_INCLUDE_FILES), listing them only when the program is newer than
# the last listing.
#
# By default a CTest test runs a group of up to GROUP_SUITES consecutive test suites in one
# process: under the sanitizers a process start costs between a third of a second and a second
# (registering the instrumented globals at start, the leak check at exit), more than most suites
# take, so one process per suite or per case would spend a good part of a test pass starting
# programs. A group is named after its first and last suite ("First..Last"). Programs whose cases
# run for tens of seconds each register one CTest test per case instead, so that CTest can spread
# them over the cores.
#
# Input variables: PROGRAM, WORKDIR, LISTING (the generated file), PER_CASE (ON/OFF),
# TIMEOUT, LABELS, CASE_SUITES (suites registered per case anyway), SETTINGS (the file that set them;
# a newer one lists the tests again), GROUP_SUITES (the most suites one CTest test runs).
if(NOT EXISTS "${PROGRAM}")
  add_test("${PROGRAM}_NOT_BUILT" "${PROGRAM}_NOT_BUILT")
  return()
endif()
if(NOT EXISTS "${LISTING}" OR "${PROGRAM}" IS_NEWER_THAN "${LISTING}"
   OR "${SETTINGS}" IS_NEWER_THAN "${LISTING}")
  execute_process(COMMAND "${PROGRAM}" --gtest_list_tests
                  WORKING_DIRECTORY "${WORKDIR}" TIMEOUT 60
                  OUTPUT_VARIABLE _out ERROR_VARIABLE _err RESULT_VARIABLE _rc)
  if(NOT _rc EQUAL 0)
    message(FATAL_ERROR "Listing the tests of ${PROGRAM} failed (${_rc}):\n${_out}\n${_err}")
  endif()
  string(REPLACE ";" "\\;" _out "${_out}")
  string(REPLACE "\n" ";" _lines "${_out}")
  set(_script "")
  set(_suite "")
  set(_names "")
  set(_listed "")
  set(_group_size 0)
  foreach(_line IN LISTS _lines)
    # "Suite.  # TypeParam = …" starts a suite; "  Case  # GetParam() = …" is one of its cases.
    string(REGEX REPLACE " +#.*$" "" _line "${_line}")
    if(_line STREQUAL "")
      continue()
    endif()
    if(_line MATCHES "^  (.+)$")
      set(_case "${CMAKE_MATCH_1}")
      if(_suite MATCHES "DISABLED_" OR _case MATCHES "^DISABLED_")
        continue()
      endif()
      string(REGEX REPLACE "\\.$" "" _suite_name "${_suite}")
      string(REGEX REPLACE "^.*/" "" _suite_name "${_suite_name}")
      set(_per_case ${PER_CASE})
      foreach(_listed_suite IN LISTS CASE_SUITES)
        if(_suite_name STREQUAL _listed_suite)
          set(_per_case ON)
        endif()
      endforeach()
      if(_per_case)
        list(APPEND _names "${_suite}${_case}")
        set(_group_size 0)
      elseif(NOT _suite STREQUAL _listed)
        # A suite's cases are listed together; consecutive suites share a group until it is full.
        set(_listed "${_suite}")
        if(_group_size EQUAL 0 OR _group_size GREATER_EQUAL GROUP_SUITES)
          list(APPEND _names "${_suite}*")
          set(_group_size 1)
        else()
          list(POP_BACK _names _group)
          list(APPEND _names "${_group}:${_suite}*")
          math(EXPR _group_size "${_group_size} + 1")
        endif()
      endif()
    else()
      set(_suite "${_line}")
    endif()
  endforeach()
  foreach(_name IN LISTS _names)
    # "A.*" is test A; "A.*:B.*:C.*" is test "A..C"; "A.Case" is test "A.Case".
    string(REGEX REPLACE "\\.\\*$" "" _test "${_name}")
    string(REGEX REPLACE "^([^:]*)\\.\\*:(.*:)?([^:]*)$" "\\1..\\3" _test "${_test}")
    string(APPEND _script
      "add_test([=[${_test}]=] [=[${PROGRAM}]=] [=[--gtest_filter=${_name}]=])\n"
      "set_tests_properties([=[${_test}]=] PROPERTIES WORKING_DIRECTORY [=[${WORKDIR}]=]"
      " TIMEOUT ${TIMEOUT}")
    if(LABELS)
      string(APPEND _script " LABELS [=[${LABELS}]=]")
    endif()
    if(NOT _name MATCHES "\\*$")
      # A case that skips itself is reported as skipped; a suite with one skipped case still
      # reports its other cases' result.
      string(APPEND _script " SKIP_REGULAR_EXPRESSION [=[\\[  SKIPPED \\]]=]")
    endif()
    string(APPEND _script ")\n")
  endforeach()
  file(WRITE "${LISTING}" "${_script}")
endif()
include("${LISTING}")
