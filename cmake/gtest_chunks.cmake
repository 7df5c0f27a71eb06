# Registers the GoogleTest binary's cases with ctest in chunks: every test process of the sanitizer build spends
# a few seconds of CPU starting (registering the instrumented globals) and checking for leaks at exit, whatever it
# runs, so one process per case or per small suite spends more time on that than on many of the tests.
#   - a suite of more than CHUNK_SIZE cases is split into as few chunks as hold it, of even sizes ("Suite/1",
#     "Suite/2", ...), so ctest still spreads a long suite over its jobs;
#   - smaller suites that follow one another in the listing share a chunk while their cases together fit in
#     CHUNK_SIZE, named after all of them ("SuiteA+SuiteB"; one suite alone keeps its own name), so
#     `ctest -R SuiteB` still finds it.
#
# Run by ctest before the tests (TEST_INCLUDE_FILES), like gtest_discover_tests' PRE_TEST mode:
#   TEST_EXECUTABLE, WORKING_DIR, CHUNK_SIZE, TIMEOUT, OUTPUT and ENVIRONMENT_MODIFICATION (for every chunk, may be
#   empty) are set by the including file.

execute_process(COMMAND "${TEST_EXECUTABLE}" --gtest_list_tests
                WORKING_DIRECTORY "${WORKING_DIR}"
                OUTPUT_VARIABLE listing RESULT_VARIABLE listed ERROR_VARIABLE listing_errors)
if(NOT listed EQUAL 0)
  message(FATAL_ERROR "Listing the tests of ${TEST_EXECUTABLE} failed (${listed}):\n${listing}${listing_errors}")
endif()

set(script "")
set(pending_names "")
set(pending_cases "")
set(pending_count 0)

function(add_chunk name filters)
  list(JOIN filters ":" filter)
  string(APPEND script "add_test([==[${name}]==] [==[${TEST_EXECUTABLE}]==] [==[--gtest_filter=${filter}]==])\n")
  string(APPEND script "set_tests_properties([==[${name}]==] PROPERTIES TIMEOUT ${TIMEOUT} WORKING_DIRECTORY [==[${WORKING_DIR}]==]")
  if(NOT ENVIRONMENT_MODIFICATION STREQUAL "")
    string(APPEND script " ENVIRONMENT_MODIFICATION [==[${ENVIRONMENT_MODIFICATION}]==]")
  endif()
  string(APPEND script ")\n")
  set(script "${script}" PARENT_SCOPE)
endfunction()

# The small suites gathered so far as one chunk.
macro(flush_pending)
  if(pending_count GREATER 0)
    list(JOIN pending_names "+" pending_name)
    add_chunk("${pending_name}" "${pending_cases}")
  endif()
  set(pending_names "")
  set(pending_cases "")
  set(pending_count 0)
endmacro()

# One suite's cases ("Suite.Case" each): gathered with its neighbours, or split on its own.
macro(take_suite suite_name suite_cases)
  list(LENGTH ${suite_cases} count)
  if(count GREATER 0)
    if(count GREATER CHUNK_SIZE)
      flush_pending()
      math(EXPR chunks "(${count} + ${CHUNK_SIZE} - 1) / ${CHUNK_SIZE}")
      math(EXPR base "${count} / ${chunks}")
      math(EXPR longer "${count} % ${chunks}")
      set(position 0)
      foreach(index RANGE 1 ${chunks})
        set(size ${base})
        if(index LESS_EQUAL longer)
          math(EXPR size "${base} + 1")
        endif()
        list(SUBLIST ${suite_cases} ${position} ${size} part)
        add_chunk("${suite_name}/${index}" "${part}")
        math(EXPR position "${position} + ${size}")
      endforeach()
    else()
      math(EXPR together "${pending_count} + ${count}")
      if(together GREATER CHUNK_SIZE)
        flush_pending()
      endif()
      list(APPEND pending_names "${suite_name}")
      list(APPEND pending_cases ${${suite_cases}})
      math(EXPR pending_count "${pending_count} + ${count}")
    endif()
  endif()
endmacro()

string(REPLACE ";" "\\;" listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")
set(suite "")
set(cases "")
foreach(line IN LISTS lines)
  string(REGEX REPLACE " *#.*$" "" line "${line}")  # "  # GetParam() = ..." notes of parameterised cases
  if(line STREQUAL "")
    continue()
  endif()
  if(line MATCHES "^  ")
    string(STRIP "${line}" case)
    if(NOT case MATCHES "^DISABLED_" AND NOT suite MATCHES "^DISABLED_")
      list(APPEND cases "${suite}.${case}")
    endif()
  else()
    take_suite("${suite}" cases)
    string(REGEX REPLACE "\\.$" "" suite "${line}")
    set(cases "")
  endif()
endforeach()
take_suite("${suite}" cases)
flush_pending()

file(WRITE "${OUTPUT}" "${script}")
include("${OUTPUT}")
