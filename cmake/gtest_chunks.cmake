# Registers the GoogleTest binary's cases with ctest in chunks: every test process of the sanitizer build spends
# about a second starting and checking for leaks at exit, so one process per case spends more time on that than
# on the tests. A suite of up to CHUNK_SIZE cases is one ctest test named after the suite; a larger one is split
# into chunks of CHUNK_SIZE cases ("Suite/1", "Suite/2", ...), so ctest still spreads a long suite over its jobs.
#
# Run by ctest before the tests (TEST_INCLUDE_FILES), like gtest_discover_tests' PRE_TEST mode:
#   TEST_EXECUTABLE, WORKING_DIR, CHUNK_SIZE, TIMEOUT and OUTPUT are set by the including file.

execute_process(COMMAND "${TEST_EXECUTABLE}" --gtest_list_tests
                WORKING_DIRECTORY "${WORKING_DIR}"
                OUTPUT_VARIABLE listing RESULT_VARIABLE listed ERROR_VARIABLE listing_errors)
if(NOT listed EQUAL 0)
  message(FATAL_ERROR "Listing the tests of ${TEST_EXECUTABLE} failed (${listed}):\n${listing}${listing_errors}")
endif()

set(script "")
set(suite "")
set(cases "")

function(flush_suite)
  list(LENGTH cases count)
  if(count EQUAL 0)
    return()
  endif()
  set(chunk "")
  set(chunk_count 0)
  set(chunk_index 0)
  set(out "${script}")
  foreach(case IN LISTS cases)
    list(APPEND chunk "${suite}.${case}")
    math(EXPR chunk_count "${chunk_count} + 1")
    if(chunk_count EQUAL CHUNK_SIZE)
      math(EXPR chunk_index "${chunk_index} + 1")
      list(JOIN chunk ":" filter)
      string(APPEND out "add_test([==[${suite}/${chunk_index}]==] [==[${TEST_EXECUTABLE}]==] [==[--gtest_filter=${filter}]==])\n")
      string(APPEND out "set_tests_properties([==[${suite}/${chunk_index}]==] PROPERTIES TIMEOUT ${TIMEOUT} WORKING_DIRECTORY [==[${WORKING_DIR}]==])\n")
      set(chunk "")
      set(chunk_count 0)
    endif()
  endforeach()
  if(chunk_count GREATER 0)
    list(JOIN chunk ":" filter)
    if(chunk_index EQUAL 0)
      set(name "${suite}")
    else()
      math(EXPR chunk_index "${chunk_index} + 1")
      set(name "${suite}/${chunk_index}")
    endif()
    string(APPEND out "add_test([==[${name}]==] [==[${TEST_EXECUTABLE}]==] [==[--gtest_filter=${filter}]==])\n")
    string(APPEND out "set_tests_properties([==[${name}]==] PROPERTIES TIMEOUT ${TIMEOUT} WORKING_DIRECTORY [==[${WORKING_DIR}]==])\n")
  endif()
  set(script "${out}" PARENT_SCOPE)
endfunction()

string(REPLACE ";" "\\;" listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")
foreach(line IN LISTS lines)
  string(REGEX REPLACE " *#.*$" "" line "${line}")  # "  # GetParam() = ..." notes of parameterised cases
  if(line STREQUAL "")
    continue()
  endif()
  if(line MATCHES "^  ")
    string(STRIP "${line}" case)
    if(NOT case MATCHES "^DISABLED_" AND NOT suite MATCHES "^DISABLED_")
      list(APPEND cases "${case}")
    endif()
  else()
    flush_suite()
    string(REGEX REPLACE "\\.$" "" suite "${line}")
    set(cases "")
  endif()
endforeach()
flush_suite()

file(WRITE "${OUTPUT}" "${script}")
include("${OUTPUT}")
