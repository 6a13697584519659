# Run by CTest when it reads the test list (see helix_add_test): lists the cases of one group of a
# GoogleTest binary and adds them as tests that each run up to CASES_PER_PROCESS consecutive cases of one
# suite in one process. Starting a sanitizer build's program costs about as much CPU as a quick case
# itself, so one process per case spent half of the test run starting programs.
#
# The build lists the cases right after linking a binary (cmake -DHELIX_LIST_CASES_OF=exe -DLIST_FILE=...
# -DWORKING_DIRECTORY=... [-DFILTER=...] -P this file), so CTest need not start every binary before the
# first case; a list older than its binary is made again here.

# Writes the cases of EXE (those FILTER selects) to LIST_FILE and returns them in OUT; on failure OUT is
# left undefined and a warning says why.
function(_helix_list_cases exe list_file working_directory filter out)
  set(filter_arg "")
  if(filter)
    set(filter_arg "--gtest_filter=${filter}")
  endif()
  execute_process(COMMAND "${exe}" --gtest_list_tests ${filter_arg}
    WORKING_DIRECTORY "${working_directory}" TIMEOUT 60
    OUTPUT_VARIABLE listing ERROR_VARIABLE listing_errors RESULT_VARIABLE listed)
  if(NOT listed EQUAL 0)
    message(WARNING "could not list the cases of ${exe} (${listed}):\n${listing}${listing_errors}")
    file(REMOVE "${list_file}")
    return()
  endif()
  file(WRITE "${list_file}" "${listing}")
  set(${out} "${listing}" PARENT_SCOPE)
endfunction()

# helix_add_case_chunks(EXE exe LIST_FILE file WORKING_DIRECTORY dir CASES_PER_PROCESS n TIMEOUT s
#                       [FILTER gtest-filter] [RESOURCE_LOCK lock] [RESOURCE_GROUPS spec] [COST cost]
#                       [LABELS label ...] [ENVIRONMENT VAR=value ...])
# A chunk of one case keeps the case's full name; a longer one is named "Suite.{CaseA, CaseB, ...}".
function(helix_add_case_chunks)
  cmake_parse_arguments(C ""
    "EXE;LIST_FILE;WORKING_DIRECTORY;CASES_PER_PROCESS;TIMEOUT;FILTER;RESOURCE_LOCK;RESOURCE_GROUPS;COST"
    "LABELS;ENVIRONMENT" ${ARGN})

  if(NOT EXISTS "${C_EXE}")
    # Not built (yet): one test that says so rather than a silently shorter list.
    add_test("${C_EXE}_NOT_BUILT" "${C_EXE}")
    return()
  endif()

  # The list is made again only when the binary changed.
  if(EXISTS "${C_LIST_FILE}" AND "${C_LIST_FILE}" IS_NEWER_THAN "${C_EXE}")
    file(READ "${C_LIST_FILE}" listing)
  else()
    _helix_list_cases("${C_EXE}" "${C_LIST_FILE}" "${C_WORKING_DIRECTORY}" "${C_FILTER}" listing)
    if(NOT DEFINED listing)
      add_test("${C_EXE}_NOT_LISTED" "${C_EXE}" --gtest_list_tests)
      return()
    endif()
  endif()

  # Lines are "Suite." (typed suites add "  # TypeParam = ...") and "  Case" (parameterised cases add
  # "  # GetParam() = ...").
  string(REPLACE ";" "\\;" listing "${listing}")
  string(REPLACE "\n" ";" lines "${listing}")
  set(suite "")
  set(chunk_cases "")
  set(count 0)
  macro(_flush_chunk)
    if(chunk_cases)
      math(EXPR count "${count} + 1")
      set(chunk_${count}_suite "${suite}")
      set(chunk_${count}_cases "${chunk_cases}")
      set(chunk_cases "")
    endif()
  endmacro()
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "  #.*$" "" line "${line}")
    if(line MATCHES "^  ([^ ]+)")
      list(APPEND chunk_cases "${CMAKE_MATCH_1}")
      list(LENGTH chunk_cases size)
      if(size GREATER_EQUAL C_CASES_PER_PROCESS)
        _flush_chunk()
      endif()
    elseif(line MATCHES "^([^ ]+)\\.$")
      _flush_chunk()
      set(suite "${CMAKE_MATCH_1}")
    endif()
  endforeach()
  _flush_chunk()

  if(count EQUAL 0)
    return()
  endif()
  foreach(i RANGE 1 ${count})
    set(cases ${chunk_${i}_cases})
    set(full "")
    foreach(case IN LISTS cases)
      list(APPEND full "${chunk_${i}_suite}.${case}")
    endforeach()
    list(LENGTH cases size)
    if(size EQUAL 1)
      set(name "${full}")
    else()
      list(JOIN cases ", " joined)
      set(name "${chunk_${i}_suite}.{${joined}}")
    endif()
    list(JOIN full ":" filter)
    add_test("${name}" "${C_EXE}" "--gtest_filter=${filter}")
    set_tests_properties("${name}" PROPERTIES WORKING_DIRECTORY "${C_WORKING_DIRECTORY}"
      SKIP_RETURN_CODE 77 TIMEOUT "${C_TIMEOUT}")
    foreach(property RESOURCE_LOCK RESOURCE_GROUPS COST LABELS ENVIRONMENT)
      if(C_${property})
        set_tests_properties("${name}" PROPERTIES ${property} "${C_${property}}")
      endif()
    endforeach()
    if(size EQUAL 1)
      # gtest exits with 0 for a skipped case; for a chunk, a skip beside a failure must not hide it.
      set_tests_properties("${name}" PROPERTIES SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]")
    endif()
  endforeach()
endfunction()

if(DEFINED HELIX_LIST_CASES_OF)
  # From the build: a failure here is only a warning, and CTest tries again and reports it.
  _helix_list_cases("${HELIX_LIST_CASES_OF}" "${LIST_FILE}" "${WORKING_DIRECTORY}" "${FILTER}" listing)
endif()
