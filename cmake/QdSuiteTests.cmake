# Run by CTest, not by the build: lists a GoogleTest binary's cases and adds one CTest test per
# test suite (qd_tests writes the include file that sets these and includes this script).
#   QD_SUITE_BINARY    the test binary
#   QD_SUITE_TARGET    its target name (for messages)
#   QD_SUITE_LABEL     the label every test carries
#   QD_SUITE_FIXTURES  CTest fixtures every test requires (a list; may be empty)
#   QD_SUITE_WORKDIR   the folder the tests run in
#   QD_SUITE_PER_CASE  suites whose cases each need a process of their own (a list; may be
#                      empty): each of their cases is a CTest test "Suite.Case"
#
# One process per suite, not per case: a test process's start (loading a binary of tens of
# megabytes, and a sanitizer's shadow memory and leak scan at exit) cost more than most cases
# themselves, over half of the sanitised test phases' CPU. A suite whose every case is disabled is
# added as a disabled test, so the run still names it.
if(NOT EXISTS "${QD_SUITE_BINARY}")
  add_test("${QD_SUITE_TARGET}_NOT_BUILT" "${QD_SUITE_TARGET}_NOT_BUILT")
  return()
endif()
execute_process(COMMAND "${QD_SUITE_BINARY}" --gtest_list_tests
  WORKING_DIRECTORY "${QD_SUITE_WORKDIR}"
  TIMEOUT 60
  OUTPUT_VARIABLE listing
  ERROR_VARIABLE listing_errors
  RESULT_VARIABLE listed)
if(NOT listed EQUAL 0)
  message(FATAL_ERROR "cannot list the cases of ${QD_SUITE_BINARY} (${listed}):\n${listing}${listing_errors}")
endif()

# The listing: a suite line "Suite." (a typed suite adds "  # TypeParam = ..."), then its cases
# indented by two spaces ("  Case", a parameterised one "  Case/0  # GetParam() = ...").
string(REPLACE ";" "\\;" listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")
set(suites "")
set(suite "")
foreach(line IN LISTS lines)
  if(line MATCHES "^  ([^ ]+)")
    set(case "${CMAKE_MATCH_1}")  # before the next MATCHES clears it
    if(suite STREQUAL "")
      continue()
    endif()
    if(NOT case MATCHES "^DISABLED_" AND NOT suite MATCHES "^DISABLED_")
      set("enabled_${suite}" TRUE)
      list(APPEND "cases_${suite}" "${case}")
    endif()
  elseif(line MATCHES "^([^ #]+)\\.")
    set(suite "${CMAKE_MATCH_1}")
    list(APPEND suites "${suite}")
  endif()
endforeach()

function(qd_suite_test name filter)
  add_test("${name}" "${QD_SUITE_BINARY}" "--gtest_filter=${filter}")
  set_tests_properties("${name}" PROPERTIES
    LABELS "${QD_SUITE_LABEL}"
    WORKING_DIRECTORY "${QD_SUITE_WORKDIR}")
  if(NOT "${QD_SUITE_FIXTURES}" STREQUAL "")
    set_tests_properties("${name}" PROPERTIES FIXTURES_REQUIRED "${QD_SUITE_FIXTURES}")
  endif()
endfunction()

foreach(suite IN LISTS suites)
  list(FIND QD_SUITE_PER_CASE "${suite}" per_case)
  if(NOT enabled_${suite})
    qd_suite_test("${suite}" "${suite}.*")
    set_tests_properties("${suite}" PROPERTIES DISABLED TRUE)
  elseif(per_case GREATER -1)
    foreach(case IN LISTS cases_${suite})
      qd_suite_test("${suite}.${case}" "${suite}.${case}")
    endforeach()
  else()
    qd_suite_test("${suite}" "${suite}.*")
  endif()
endforeach()
