# Registers the cases of one GoogleTest program with CTest when CTest starts (it is included
# through the directory's TEST_INCLUDE_FILES), listing them only when the program is newer than
# the last listing.
#
# By default a CTest test runs one whole test suite in one process: under the sanitizers a
# process start costs a third of a second (runtime set-up and the leak check at exit), more than
# most cases take, so one process per case would spend most of a test pass starting programs.
# Programs whose cases run for tens of seconds each register one CTest test per case instead,
# so that CTest can spread them over the cores.
#
# Input variables: PROGRAM, WORKDIR, LISTING (the generated file), PER_CASE (ON/OFF),
# TIMEOUT, LABELS, CASE_SUITES (suites registered per case anyway), SETTINGS (the file that set them; a newer one lists the tests again).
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
      elseif(NOT _suite STREQUAL _listed)
        # A suite's cases are listed together.
        list(APPEND _names "${_suite}*")
        set(_listed "${_suite}")
      endif()
    else()
      set(_suite "${_line}")
    endif()
  endforeach()
  foreach(_name IN LISTS _names)
    string(REGEX REPLACE "\\.\\*$" "" _test "${_name}")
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
